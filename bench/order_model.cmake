# The order model as the dispatch pass uses it: orders built and driven
# through their state changes on a real orders.sqlite.
if(TARGET dispatcher_orders)
  qlm_add_bench(order_model_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_model_bench.cpp LIBS dispatcher_orders)
endif()
