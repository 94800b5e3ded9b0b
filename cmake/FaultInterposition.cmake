# The fault interposition (platform/faultthreads.h): the program's own pthread_create,
# pthread_sigmask and sigprocmask, which forward to the next definitions in the lookup order.
# Where those cannot be found (a static link; a runtime whose interceptors the forwarding
# cannot reach) every thread start would fail, so such a build is refused here, with the
# compiler, flags and sanitizer this build uses, before anything is built.
#
#   trv_link_fault_interposition(<target>)   for each program that installs the fault filter
function(trv_link_fault_interposition target)
  target_link_libraries(${target} PRIVATE trv_fault_interposition)
endfunction()

get_directory_property(_trv_probe_compile_options COMPILE_OPTIONS)
get_directory_property(_trv_probe_link_options LINK_OPTIONS)
try_run(_trv_probe_run _trv_probe_compile "${CMAKE_BINARY_DIR}/fault_interposition_probe"
  SOURCES "${CMAKE_SOURCE_DIR}/cmake/faultinterposition_probe.cpp"
          "${CMAKE_SOURCE_DIR}/platform/faultinterposition.cpp"
          "${CMAKE_SOURCE_DIR}/platform/faultthreads.cpp"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}"
  COMPILE_DEFINITIONS ${_trv_probe_compile_options}
  LINK_OPTIONS ${_trv_probe_link_options}
  LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS}
  CXX_STANDARD 17
  COMPILE_OUTPUT_VARIABLE _trv_probe_compile_output
  RUN_OUTPUT_VARIABLE _trv_probe_run_output)
if(NOT _trv_probe_compile OR NOT _trv_probe_run EQUAL 0)
  message(FATAL_ERROR
    "The fault interposition does not work in this build: with its own pthread_create, "
    "pthread_sigmask and sigprocmask a program cannot find the C library's (or the "
    "sanitizer's) behind them, so no thread of the agent would start. Link dynamically "
    "(no -static), and use the sanitizers through TREVASSEL_SANITIZE or TREVASSEL_FUZZ.\n"
    "probe compiled: ${_trv_probe_compile}, ran with: ${_trv_probe_run}\n"
    "${_trv_probe_run_output}\n${_trv_probe_compile_output}")
endif()
