# The plug-in's link to the robot model store.
if(TARGET chasis)
  qlm_add_test(core_model_store_test SOURCES model_store_test.cpp LIBS core chasis qlm_core_test_support)
endif()
