# Topological A* and robot location on generated grids.
qlm_add_bench(astar_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/astar_bench.cpp LIBS planning)
