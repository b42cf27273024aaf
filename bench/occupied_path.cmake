# Rebuilding the occupied paths of 100 robots on a generated grid, with
# reservations that stay or move on.
if(TARGET dispatcher_test_support)
  qlm_add_bench(occupied_path_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/occupied_path_bench.cpp LIBS dispatcher_test_support)
endif()
