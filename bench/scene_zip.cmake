# The scene archive reader: the demo scene loaded whole, and hostile archives
# (a gigabyte claimed, one gigabyte deflate stream under four directory
# records) refused; time per archive and the peak memory it adds.
if(TARGET scene)
  qlm_add_bench(scene_zip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_zip_bench.cpp LIBS scene ZLIB::ZLIB)
  target_compile_definitions(scene_zip_bench PRIVATE QLM_BENCH_BIN_DIR="${QLM_RUNTIME_DIR}")
  add_dependencies(scene_zip_bench demo_scene)
endif()
