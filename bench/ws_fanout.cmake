# The status push under load: 100 robots fed at 10 Hz, the document rebuilt
# every 50 ms, 20 WebSocket clients at the default 100 ms, for 30 s.
if(TARGET order_adapter_test_support)
  qlm_add_bench(ws_fanout_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_fanout_bench.cpp
    LIBS order_adapter_test_support GTest::gtest)
  if(TARGET ws_fanout_bench)
    target_compile_definitions(ws_fanout_bench PRIVATE QLM_TEST_BIN_DIR="${QLM_RUNTIME_DIR}")
    add_dependencies(ws_fanout_bench demo_scene)
  endif()
endif()
