# Topics, events and delegates, services and the Lua bridge.
foreach(area topics events services)
  qlm_add_test(core_${area}_test SOURCES ${area}_test.cpp LIBS core)
  if(TARGET core_${area}_test)
    target_include_directories(core_${area}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_SOURCE_DIR}/utils/tests/support)
  endif()
endforeach()
