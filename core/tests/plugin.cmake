# The plug-in base object and its device-model builders.
qlm_add_test(core_plugin_test SOURCES plugin_test.cpp LIBS core)
if(TARGET core_plugin_test)
  target_include_directories(core_plugin_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/utils/tests/support)
endif()
