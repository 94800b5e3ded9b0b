# Per-environment endpoints and keys are settings of the build, set by the packager
# (cmake -D TRV_PROD_DUMP_HOST=... and so on). The defaults here are neutral placeholders that
# resolve nowhere; no host or key is ever a literal in source, and the agent never logs a key.
#
# What they make (the agent composes the addresses from these parts):
#   default control address   https://<TRV_PRERELEASE_CONTROL_HOST>/control
#   default base address      https://<TRV_PRERELEASE_CONTROL_HOST>
#   crash-report address      http://<TRV_PROD_DUMP_HOST>/dump_service/api/3/minidump/ (production)
#                             http(s)://<TRV_PRERELEASE_DUMP_HOST>/dump_service/api/11/minidump/
#   Sentry DSN                http://<public>:<secret>@<dump host>/3 (production), .../11
#   crash-report key          the environment's public key
set(TRV_PRERELEASE_CONTROL_HOST "control.prerelease.invalid" CACHE STRING
    "Host (optionally host:port) of the pre-release control service")
set(TRV_PROD_DUMP_HOST "dump.production.invalid" CACHE STRING
    "Host (optionally host:port) of the production crash-report service")
set(TRV_PRERELEASE_DUMP_HOST "dump.prerelease.invalid" CACHE STRING
    "Host (optionally host:port) of the pre-release crash-report service")
set(TRV_PROD_SENTRY_PUBLIC_KEY "00000000000000000000000000000000" CACHE STRING
    "Production Sentry public key, also the production crash-report key (32 hex digits)")
set(TRV_PROD_SENTRY_SECRET_KEY "00000000000000000000000000000000" CACHE STRING
    "Production Sentry secret key (32 hex digits)")
set(TRV_PRERELEASE_SENTRY_PUBLIC_KEY "00000000000000000000000000000000" CACHE STRING
    "Pre-release Sentry public key, also the pre-release crash-report key (32 hex digits)")
set(TRV_PRERELEASE_SENTRY_SECRET_KEY "00000000000000000000000000000000" CACHE STRING
    "Pre-release Sentry secret key (32 hex digits)")

# The values end up inside C string literals and URLs: refuse anything that could break out of
# either (quotes, backslashes, "/", "@", blanks) rather than build an agent with a wrong address.
foreach(var TRV_PRERELEASE_CONTROL_HOST TRV_PROD_DUMP_HOST TRV_PRERELEASE_DUMP_HOST)
  if(NOT "${${var}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${var} must be a host name, optionally with \":port\"")
  endif()
endforeach()
foreach(var TRV_PROD_SENTRY_PUBLIC_KEY TRV_PROD_SENTRY_SECRET_KEY
            TRV_PRERELEASE_SENTRY_PUBLIC_KEY TRV_PRERELEASE_SENTRY_SECRET_KEY)
  # The value itself is never echoed, so a configure log does not carry it.
  string(LENGTH "${${var}}" key_length)
  if(NOT key_length EQUAL 32 OR NOT "${${var}}" MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${var} must be 32 hexadecimal digits")
  endif()
endforeach()

set(TRV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/buildsettings.h.in" "${TRV_GENERATED_DIR}/buildsettings.h" @ONLY)
