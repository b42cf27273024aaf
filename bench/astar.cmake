# Topological A* and robot location on generated grids and the demo site,
# against reference searches; memory of the topology.
qlm_add_bench(astar_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/astar_bench.cpp LIBS planning)
target_include_directories(astar_bench PRIVATE ${CMAKE_SOURCE_DIR}/planning/tests)
