# The scheduler cycle (VyrSchedule::run) on generated grids.
if(TARGET dispatcher_test_support)
  qlm_add_bench(scheduler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_bench.cpp LIBS dispatcher_test_support)
endif()
