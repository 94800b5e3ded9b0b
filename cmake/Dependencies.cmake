# Every external library comes from a Debian package (scripts/install-deps.sh) and is found
# through pkg-config. trv_deps carries them all to each folder library.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(NL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
# Stand-in servers of tests, tools and benchmarks (Debian builds cpp-httplib as a library).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(trv_deps INTERFACE)
target_include_directories(trv_deps INTERFACE
  "${CMAKE_SOURCE_DIR}" "${TRV_GENERATED_DIR}" "${CMAKE_BINARY_DIR}/trevassel/entity")
target_link_libraries(trv_deps INTERFACE
  protobuf::libprotobuf PkgConfig::ZMQ PkgConfig::LOG4CPLUS PkgConfig::CURL PkgConfig::SQLITE
  PkgConfig::JSONCPP PkgConfig::ZLIB PkgConfig::MINIZIP PkgConfig::NL PkgConfig::NLOHMANN
  Threads::Threads ${CMAKE_DL_LIBS})
