# Services, events and the shared Lua state under concurrent use.
qlm_add_test(core_stress_test SOURCES stress_test.cpp LIBS core qlm_core_test_support TIMEOUT 600)
