# The order interface's HTTP API under load on loopback: order hand-over
# to a fake dispatcher, and the order list route over a large orders.sqlite.
if(TARGET order_adapter_test_support)
  qlm_add_bench(http_orders_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_orders_bench.cpp
    LIBS order_adapter_test_support SQLiteCpp SQLite::SQLite3)
endif()
