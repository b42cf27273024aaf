# Lock order between the Lua lock and the plug-in, publisher and service locks.
qlm_add_test(core_lock_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lock_order_test.cpp LIBS core qlm_core_test_support)
