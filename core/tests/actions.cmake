# Actions and the action registry.
qlm_add_test(core_action_test SOURCES action_test.cpp LIBS core)
if(TARGET core_action_test)
  target_include_directories(core_action_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/utils/tests/support)
endif()
