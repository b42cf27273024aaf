# The dispatcher's output step for 100 robots with orders, and the order
# queries selectOrder and selectOrderByExternalId with 10,000 and 100,000
# orders held, each with the time it holds the dispatcher lock.
if(TARGET dispatcher_test_support)
  qlm_add_bench(dispatcher_status_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_status_bench.cpp
                LIBS dispatcher_test_support)
endif()
