# The multi-agent planner's whole run in the dispatch pass (agent update,
# optimiser, acceptance, hand-over) with 5, 20 and 50 robots holding orders
# on a generated grid.
if(TARGET dispatcher_test_support)
  qlm_add_bench(mapf_pass_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapf_pass_bench.cpp LIBS dispatcher_test_support)
endif()
