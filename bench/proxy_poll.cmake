# The device proxy polling 50 libmodbus devices (a door and a 4-bin monitor
# each, one device vanished): worker periods, CPU share, call latencies.
if(TARGET vyr_proxy_core AND TARGET qlm_device_test_support AND TARGET storekeep_test_support)
  qlm_add_bench(proxy_poll_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_poll_bench.cpp
    LIBS vyr_proxy_core qlm_device_test_support storekeep_test_support GTest::gtest)
  target_include_directories(proxy_poll_bench PRIVATE ${CMAKE_SOURCE_DIR}/plugins/proxy/tests)
endif()
