# Topics, events and delegates, services and the Lua bridge.
foreach(area topics events services)
  qlm_add_test(core_${area}_test SOURCES ${area}_test.cpp LIBS core qlm_core_test_support)
endforeach()
