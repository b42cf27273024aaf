# qlm's memory under hostile peers: four parallel oversized uploads and 100
# WebSocket clients that never read, against the real qlm (with the
# simulated fleet when QLM_BENCH_FLEET=1; build its plug-ins first).
if(TARGET order_adapter_test_support AND TARGET qlm_test_support)
  qlm_add_bench(hostile_peers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_peers_bench.cpp
    LIBS order_adapter_test_support qlm_test_support stdc++fs SQLiteCpp SQLite::SQLite3)
  if(TARGET hostile_peers_bench)
    target_include_directories(hostile_peers_bench PRIVATE ${CMAKE_SOURCE_DIR}/host/tests
      ${CMAKE_SOURCE_DIR}/plugins/order_adapter/tests)
    target_compile_definitions(hostile_peers_bench PRIVATE QLM_TEST_BIN_DIR="${QLM_RUNTIME_DIR}")
    add_dependencies(hostile_peers_bench qlm VyrOrderAdapter demo_scene)
  endif()
endif()
