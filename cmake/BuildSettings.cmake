# Per-environment endpoints and keys are settings of the build, set by the packager.
# The defaults here are neutral placeholders; no key is ever a literal in source.
set(TRV_PRERELEASE_CONTROL_HOST "control.prerelease.invalid" CACHE STRING "Host of the pre-release control service")
set(TRV_PROD_DUMP_HOST "dump.production.invalid" CACHE STRING "Host of the production crash-report service")
set(TRV_PRERELEASE_DUMP_HOST "dump.prerelease.invalid" CACHE STRING "Host of the pre-release crash-report service")
set(TRV_PROD_SENTRY_PUBLIC_KEY "00000000000000000000000000000000" CACHE STRING "Production Sentry public key (32 hex digits)")
set(TRV_PROD_SENTRY_SECRET_KEY "00000000000000000000000000000000" CACHE STRING "Production Sentry secret key (32 hex digits)")
set(TRV_PRERELEASE_SENTRY_PUBLIC_KEY "00000000000000000000000000000000" CACHE STRING "Pre-release Sentry public key (32 hex digits)")
set(TRV_PRERELEASE_SENTRY_SECRET_KEY "00000000000000000000000000000000" CACHE STRING "Pre-release Sentry secret key (32 hex digits)")

set(TRV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/buildsettings.h.in" "${TRV_GENERATED_DIR}/buildsettings.h" @ONLY)
