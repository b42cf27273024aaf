# Tests of the parameter store (robot.param in a temporary folder).
qlm_add_test(params_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/params_store_test.cpp LIBS core qlm_core_test_support)
qlm_add_test(params_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/params_load_test.cpp LIBS core qlm_core_test_support)

# A module built like a plug-in (hidden symbols) that declares parameters.
if(TARGET params_load_test)
  add_library(params_fixture_module MODULE ${CMAKE_CURRENT_LIST_DIR}/params_fixture_module.cpp)
  qlm_warnings(params_fixture_module)
  target_link_libraries(params_fixture_module PRIVATE core)
  target_compile_definitions(params_fixture_module PRIVATE QLM_PLUGIN_NAME="ParamsFixture")
  set_target_properties(params_fixture_module PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/params_fixture
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "${QLM_RUNTIME_DIR}")
  add_dependencies(params_load_test params_fixture_module)
  target_link_libraries(params_load_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(params_load_test PRIVATE
    QLM_PARAMS_FIXTURE_MODULE="${CMAKE_BINARY_DIR}/tests/params_fixture/params_fixture_module.so")
endif()
