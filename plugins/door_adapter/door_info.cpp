// One door of the door adapter (see door_info.h).
#include "door_info.h"

namespace {

modbustcp::Options clientOptions() {
  modbustcp::Options options;
  options.plugin = "VyrDoorAdapter";
  options.logLines = false;
  return options;
}

}  // namespace

door_info::door_info() : client(clientOptions()) { client.slave_id = 1; }
