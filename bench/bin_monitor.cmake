# The bin monitor's pass over 500 bins: the Modbus reads against a libmodbus
# slave on 127.0.0.1, the SQLite updates of binonmonitor, and both together.
if(TARGET bin_monitor_core AND TARGET qlm_device_test_support)
  qlm_add_bench(bin_monitor_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bin_monitor_bench.cpp
    LIBS bin_monitor_core qlm_device_test_support qlm_test_support)
endif()
