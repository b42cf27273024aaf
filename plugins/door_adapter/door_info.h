// door_info: one door of the door adapter, behind a digital I/O module
// reached over Modbus TCP (unit 1): the input coil `_di` tells whether the
// door is in place, the output coil `_do` opens (on) or closes (off) it.
// Each door has its own Modbus client. The adapter's lock guards every
// field and every exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modbus/modbustcp.h"

struct door_info {
  door_info();

  uint32_t _do = 0;  // coil address of the output (property "DO")
  uint32_t _di = 0;  // coil address of the input (property "DI")
  std::string name;
  bool doorstatus = false;   // a copy of doorinplace
  bool doorinplace = false;  // last value read from the input coil
  int index = 0;             // the door's entry in the published status
  bool retired = false;      // the door's list was replaced by a scene change
  modbustcp client;          // ip and port (property "ip", "port") live here

  bool connected() const { return client.connected.load(); }
};
