# The harnesses, one line each: name, source, what it links. The name is
# also the folder of its seed corpus (corpus/<name>) and of the inputs kept
# from what it found (regressions/<name>).
qlm_fuzz_harness(paged_query SOURCES paged_query_fuzz.cpp LIBS storekeep qlm_test_support)
qlm_fuzz_harness(scene_archive SOURCES scene_archive_fuzz.cpp LIBS scene)
qlm_fuzz_harness(json_map SOURCES json_map_fuzz.cpp LIBS chart_reader_core)
qlm_fuzz_harness(text_map SOURCES text_map_fuzz.cpp LIBS chart_reader_core)
qlm_fuzz_harness(topology SOURCES topology_fuzz.cpp LIBS planning)
qlm_fuzz_harness(robot_model SOURCES robot_model_fuzz.cpp LIBS chasis)
qlm_fuzz_harness(calibration SOURCES calibration_fuzz.cpp LIBS chasis)
qlm_fuzz_harness(framed_stream SOURCES framed_stream_fuzz.cpp LIBS utils qlm_test_support)
qlm_fuzz_harness(robot_answer SOURCES robot_answer_fuzz.cpp LIBS robot_adapter_core)
qlm_fuzz_harness(robot_push SOURCES robot_push_fuzz.cpp LIBS robot_adapter_core qlm_test_support LOCK robot_ports)
qlm_fuzz_harness(modbus_reply SOURCES modbus_reply_fuzz.cpp LIBS qlm_modbus)
qlm_fuzz_harness(modbus_slave SOURCES modbus_slave_fuzz.cpp LIBS modbus_slave_core qlm_core_test_support)
qlm_fuzz_harness(lift_reply SOURCES lift_reply_fuzz.cpp LIBS lift_adapter_core)
qlm_fuzz_harness(order_tcp SOURCES order_tcp_fuzz.cpp LIBS order_adapter_test_support GTest::gtest
  DEPENDS demo_scene)
qlm_fuzz_harness(http_api SOURCES http_api_fuzz.cpp LIBS order_adapter_test_support GTest::gtest
  DEPENDS demo_scene)
qlm_fuzz_harness(json_ports SOURCES json_ports_fuzz.cpp LIBS order_adapter_test_support GTest::gtest
  DEPENDS demo_scene)
qlm_fuzz_harness(ws_messages SOURCES ws_messages_fuzz.cpp LIBS order_adapter_test_support GTest::gtest
  DEPENDS demo_scene)
qlm_fuzz_harness(dispatcher_commands SOURCES dispatcher_commands_fuzz.cpp LIBS dispatcher_test_support)
