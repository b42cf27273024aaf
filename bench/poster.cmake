# The poster's pass step with 1,000 notifications under way to a local HTTP
# server that answers after 2 s.
if(TARGET dispatcher_orders_test_support)
  qlm_add_bench(poster_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/poster_bench.cpp LIBS dispatcher_orders_test_support)
endif()
