# The plug-in's link to the robot model store.
if(TARGET chasis)
  qlm_add_test(core_model_store_test SOURCES model_store_test.cpp LIBS core chasis)
  if(TARGET core_model_store_test)
    target_include_directories(core_model_store_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endif()
