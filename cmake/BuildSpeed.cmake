# Build-time settings that change how fast the tree builds, never what it does.
#
# TREVASSEL_TEST_PCH: test programs share one precompiled header of GoogleTest, JSON and the
# standard library (tests/CMakeLists.txt).
# TREVASSEL_TEST_DEBUG_LINES: test programs and their support library carry line tables only
# (-g1), enough for every stack trace and sanitizer report; full debug information costs them
# about a quarter of their compile time. The shipped programs keep the build type's.
# ccache is used when it is installed (CCACHE=OFF to not).
option(TREVASSEL_TEST_PCH "Precompiled header for the test programs" ON)
option(TREVASSEL_TEST_DEBUG_LINES "Line tables only (-g1) for the test programs" ON)
option(CCACHE "Compile through ccache when it is installed" ON)

if(CCACHE)
  find_program(TRV_CCACHE ccache)
  if(TRV_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER "${TRV_CCACHE}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${TRV_CCACHE}")
  endif()
endif()

# Options for targets that only tests use (test programs, their support library).
function(trv_test_only_target target)
  if(TREVASSEL_TEST_DEBUG_LINES AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()
