# The robot link with a fleet of fake robots in a child process (100, or
# --robots=N): command relay latency (one message, one message per robot)
# and the status collection's CPU, thread count, publication rate and status
# age over 30 s.
if(TARGET robot_adapter_core AND TARGET qlm_core_test_support)
  qlm_add_bench(robot_link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/robot_link_bench.cpp
    LIBS robot_adapter_core qlm_core_test_support qlm_test_support GTest::gtest)
  if(TARGET robot_link_bench)
    target_include_directories(robot_link_bench PRIVATE ${CMAKE_SOURCE_DIR}/plugins/robot_adapter/tests)
  endif()
endif()
