# Paged order queries of the dispatcher storage over a large orders.sqlite.
if(TARGET storekeep)
  qlm_add_bench(order_query_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_query_bench.cpp
    LIBS storekeep SQLiteCpp SQLite::SQLite3)
  target_include_directories(order_query_bench PRIVATE ${CMAKE_SOURCE_DIR}/utils/tests)
endif()
