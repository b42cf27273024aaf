# The executor's collision check (runCollision) with a full candidate list
# among 10, 50 and 100 other robots on a generated grid.
if(TARGET dispatcher_test_support)
  qlm_add_bench(collision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/collision_bench.cpp LIBS dispatcher_test_support)
endif()
