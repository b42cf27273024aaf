# The plug-in base object and its device-model builders.
qlm_add_test(core_plugin_test SOURCES plugin_test.cpp LIBS core qlm_core_test_support)
