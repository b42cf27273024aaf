# Looking robot orders up by id: the order table against the ordered map it
# indexes, at the sizes the dispatcher holds after a while.
if(TARGET dispatcher_orders)
  qlm_add_bench(order_table_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_table_bench.cpp LIBS dispatcher_orders)
endif()
