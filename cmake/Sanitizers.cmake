# Sanitizer builds for CI: "address" gives AddressSanitizer with UndefinedBehaviorSanitizer,
# "thread" gives ThreadSanitizer.
#
# TREVASSEL_FUZZ builds libFuzzer targets (fuzz/). libFuzzer comes with clang only, and the
# coverage it steers by must come from every library a target links, so the whole tree is then
# compiled by clang with fuzzer instrumentation plus ASan and UBSan; only the fuzz targets link
# libFuzzer's main (fuzz/CMakeLists.txt).
if(TREVASSEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TREVASSEL_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT TREVASSEL_SANITIZE STREQUAL "" AND NOT TREVASSEL_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "TREVASSEL_FUZZ already implies ASan+UBSan; it cannot be combined with TREVASSEL_SANITIZE=${TREVASSEL_SANITIZE}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Sanitizer and fuzzing builds compile at -O1 with line tables only: reports keep their file and line (and
# -O1 hides fewer faults than -O2), at two thirds of the compile time of -O2 with full debug
# information.
if(TREVASSEL_FUZZ OR TREVASSEL_SANITIZE STREQUAL "address" OR TREVASSEL_SANITIZE STREQUAL "thread")
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  # GCC's flow analysis is confused by sanitizer instrumentation (its manual says so) and
  # warns of uninitialised values inside the standard library.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(TREVASSEL_FUZZ)
elseif(TREVASSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TREVASSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TREVASSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TREVASSEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
