# Actions and the action registry.
qlm_add_test(core_action_test SOURCES action_test.cpp LIBS core qlm_core_test_support)
