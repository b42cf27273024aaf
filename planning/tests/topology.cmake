# Tests of the curve geometry, the topology graph and the topological A*.
qlm_add_test(planning_curve_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cubic_bezier_test.cpp
  LIBS planning)
qlm_add_test(planning_topology_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/topology_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/astar_topology_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/astar_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_length_front_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/topology_oracle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_costs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replan_reuse_test.cpp
  LIBS planning qlm_test_support)
