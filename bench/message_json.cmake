# Messages as JSON for the robots-status document: the direct walk against
# the protobuf printer and JSON parser it stands in for.
if(TARGET order_adapter_core)
  qlm_add_bench(message_json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_json_bench.cpp LIBS order_adapter_core)
endif()
