# Tests of the parameter store (robot.param in a temporary folder).
qlm_add_test(params_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/params_store_test.cpp LIBS core)
qlm_add_test(params_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/params_load_test.cpp LIBS core)
foreach(t params_store_test params_load_test)
  if(TARGET ${t})
    # Shared test helpers (temporary folder, log capture).
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/utils/tests)
  endif()
endforeach()
