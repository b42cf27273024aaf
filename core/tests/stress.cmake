# Services, events and the shared Lua state under concurrent use.
qlm_add_test(core_stress_test SOURCES stress_test.cpp LIBS core TIMEOUT 600)
if(TARGET core_stress_test)
  target_include_directories(core_stress_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
