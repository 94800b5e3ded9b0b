# Every external library comes from a Debian package (scripts/install-deps.sh) and is found
# through pkg-config. trv_deps carries them all to each folder library.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)

# pkg_check_modules with an imported target that every configure builds alike. FindPkgConfig
# moves "-isystem <dir>" (libzmq's flags carry one) from <prefix>_CFLAGS_OTHER into
# <prefix>_INCLUDE_DIRS only when it runs pkg-config, on the first configure of a build folder,
# and caches the values from before the move; every later configure makes the target from the
# cache, so the flag changes place on each compile line and ninja recompiles the whole tree
# once. Caching the moved values makes the second configure repeat the first.
macro(trv_pkg_modules prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(${prefix}_INCLUDE_DIRS "${${prefix}_INCLUDE_DIRS}" CACHE INTERNAL "")
  set(${prefix}_CFLAGS_OTHER "${${prefix}_CFLAGS_OTHER}" CACHE INTERNAL "")
endmacro()

trv_pkg_modules(ZMQ libzmq)
trv_pkg_modules(LOG4CPLUS log4cplus)
trv_pkg_modules(CURL libcurl)
trv_pkg_modules(SQLITE sqlite3)
trv_pkg_modules(JSONCPP jsoncpp)
trv_pkg_modules(ZLIB zlib)
trv_pkg_modules(MINIZIP minizip)
trv_pkg_modules(NL libnl-3.0 libnl-genl-3.0)
trv_pkg_modules(NLOHMANN nlohmann_json)
# Stand-in servers of tests, tools and benchmarks (Debian builds cpp-httplib as a library);
# a build of the programs alone (TREVASSEL_TESTS=OFF) does without it.
if(TREVASSEL_TESTS)
  trv_pkg_modules(HTTPLIB cpp-httplib)
endif()

add_library(trv_deps INTERFACE)
target_include_directories(trv_deps INTERFACE
  "${CMAKE_SOURCE_DIR}" "${TRV_GENERATED_DIR}" "${CMAKE_BINARY_DIR}/trevassel/entity")
target_link_libraries(trv_deps INTERFACE
  protobuf::libprotobuf PkgConfig::ZMQ PkgConfig::LOG4CPLUS PkgConfig::CURL PkgConfig::SQLITE
  PkgConfig::JSONCPP PkgConfig::ZLIB PkgConfig::MINIZIP PkgConfig::NL PkgConfig::NLOHMANN
  Threads::Threads ${CMAKE_DL_LIBS})
