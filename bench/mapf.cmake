# Genetic multi-agent path optimiser on generated warehouse grids.
qlm_add_bench(mapf_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mapf_bench.cpp LIBS planning)
