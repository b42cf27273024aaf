# Every outside dependency comes from Debian 12 packages (see scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Boost.Log must be linked dynamically: the host and every plug-in share the
# one logging core that lives in libboost_log.so.
set(Boost_USE_STATIC_LIBS OFF)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup program_options thread filesystem system date_time)
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.1)
# HTTP server (the order interface) and client (the dispatcher's notifications).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
find_package(ZLIB REQUIRED)

if(QLM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark REQUIRED)
