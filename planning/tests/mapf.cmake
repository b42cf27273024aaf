# Tests of the multi-agent point graph and the genetic optimiser.
qlm_add_test(mapf_point_graph_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mapf_point_graph_test.cpp
  LIBS planning)
qlm_add_test(mapf_optimiser_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mapf_optimiser_test.cpp
  LIBS planning)
