# The whole server under a steady order stream: the real qlm with simulated
# robots on a generated warehouse of 10 to 1000 robots (dispatch pass time,
# orders finished per minute, POST /setOrder latency, memory). Not a Google
# Benchmark: a driver with its own options (see the file's header).
if(TARGET qlm AND TARGET qlm_scene_pack AND TARGET order_adapter_test_support)
  qlm_add_bench(fleet_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.cpp
    LIBS order_adapter_test_support SQLiteCpp SQLite::SQLite3 nlohmann_json::nlohmann_json PkgConfig::HTTPLIB stdc++fs)
  target_compile_definitions(fleet_bench PRIVATE
    QLM_BENCH_BIN_DIR="${QLM_RUNTIME_DIR}"
    QLM_BENCH_SCENE_PACK="$<TARGET_FILE:qlm_scene_pack>")
  # What it runs: the host, the packing tool, the plug-ins the default start
  # scripts load with simulation on, and the demo assets.
  add_dependencies(fleet_bench qlm qlm_scene_pack)
  foreach(dep VyrDispatcher VyrOrderAdapter VyrSimRobot VyrRobotAdapter ChartReader VyrProxy VyrSimLift VyrSimDoor
              demo_scene)
    if(TARGET ${dep})
      add_dependencies(fleet_bench ${dep})
    endif()
  endforeach()
endif()
