# The dispatcher's scene load (initScene) on a generated site.
if(TARGET dispatcher_test_support)
  qlm_add_bench(scene_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_load_bench.cpp LIBS dispatcher_test_support)
endif()
