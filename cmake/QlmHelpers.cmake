# Small helpers so every module declares its targets the same way.

# Flags for our own code (never for generated code).
function(qlm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# qlm_add_library(name [SHARED|STATIC] SOURCES ... [PLUGIN_NAME text])
# PLUGIN_NAME is the value of the log attribute Plugin in this module
# ("Quelmar" for the framework's own libraries and the host).
function(qlm_add_library name)
  cmake_parse_arguments(A "SHARED;STATIC" "PLUGIN_NAME" "SOURCES" ${ARGN})
  set(kind SHARED)
  if(A_STATIC)
    set(kind STATIC)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  qlm_warnings(${name})
  if(NOT A_PLUGIN_NAME)
    set(A_PLUGIN_NAME "Quelmar")
  endif()
  target_compile_definitions(${name} PRIVATE QLM_PLUGIN_NAME="${A_PLUGIN_NAME}")
endfunction()

# A plug-in library exports plugin_connect and nothing else: hidden
# visibility alone still exports template instances and type information,
# so a linker version script keeps everything else local.
# qlm_plugin_exports_only(target [map]): a plug-in that exports more names
# gives its own version script.
set(QLM_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map)
function(qlm_plugin_exports_only target)
  set(map ${QLM_PLUGIN_EXPORTS_MAP})
  if(ARGC GREATER 1)
    set(map ${ARGV1})
  endif()
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# qlm_add_to_demo(target ...): the targets scripts/run-demo builds (the
# umbrella target `demo`, made at the end of the top-level CMakeLists.txt):
# the host, every plug-in and the default assets, no tests or benchmarks.
function(qlm_add_to_demo)
  set_property(GLOBAL APPEND PROPERTY QLM_DEMO_TARGETS ${ARGN})
endfunction()

# qlm_add_plugin(Name SOURCES ... [EXPORTS_MAP file]): a plug-in library
# build/bin/plugins/Name.so. It exports only plugin_connect, or what its own
# version script EXPORTS_MAP names; a dependency placed in plugins/Name/ is
# found through RUNPATH $ORIGIN/Name, the shared libraries through $ORIGIN/..
function(qlm_add_plugin name)
  cmake_parse_arguments(A "" "EXPORTS_MAP" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  qlm_warnings(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QLM_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN/${name};$ORIGIN/..;$ORIGIN")
  target_compile_definitions(${name} PRIVATE QLM_PLUGIN_NAME="${name}")
  qlm_plugin_exports_only(${name} ${A_EXPORTS_MAP})
  qlm_add_to_demo(${name})
endfunction()

# qlm_add_test(name SOURCES ... LIBS ...): one gtest executable, registered
# with ctest; it runs with the build's run-time tree as working directory.
function(qlm_add_test name)
  if(NOT QLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qlm_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${QLM_RUNTIME_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QLM_PLUGIN_NAME="Quelmar"
    QLM_TEST_BIN_DIR="${QLM_RUNTIME_DIR}"
    QLM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QLM_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${QLM_RUNTIME_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# qlm_add_bench(name SOURCES ... LIBS ...): a Google Benchmark program in
# build/bench. Benchmarks are left out of the default build and of the tests:
# `ninja -C build bench` builds them all.
if(NOT TARGET bench)
  add_custom_target(bench)
endif()
function(qlm_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  add_dependencies(bench ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
    BUILD_RPATH "${QLM_RUNTIME_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE QLM_PLUGIN_NAME="Quelmar" QLM_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
endfunction()
