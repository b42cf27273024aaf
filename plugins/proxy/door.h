// door: the device proxy's record of one automatic door of the scene, read
// from the group "proxy" of the door's property "type": the Modbus items
// that open it, close it and report it open, and the device it is wired
// to. `commands` and `forbidden` are run-time state of the door service.
//
// "CallDoor" only queues the open or close value; each status pass reads
// the door's status item, sends at most the oldest queued value (to the
// close output while the door reads open, to the open output otherwise)
// and publishes the door's state. A queued value is tried once.
#pragma once

#include <cstdint>
#include <queue>
#include <string>

class VyrProxy;
class device;

class door {
 public:
  // The door's step of the status pass (the door lock and the device's
  // mutex held by the caller): reads the status item, sends at most one
  // queued command and publishes one door. A read that gives no value
  // (failed, or answered by an exception) sends nothing and keeps the
  // queue. A door with an invalid status function code raises 59001 and
  // is never published.
  void DoorInfo(VyrProxy& plugin, device& dev);

  uint32_t index = 0;  // position in the scene's door list
  uint32_t openValue = 0;
  uint32_t openAddress = 0;
  uint32_t openFuncode = 0;
  uint32_t closeValue = 0;
  uint32_t closeAddress = 0;
  uint32_t closeFuncode = 0;
  uint32_t statusValue = 0;
  uint32_t statusAddress = 0;
  uint32_t statusFuncode = 0;
  bool forbidden = false;
  std::string name;
  std::string proxyName;
  std::queue<uint32_t> commands;  // pending openValue / closeValue writes, oldest first
  bool loadFailed = false;        // its scene object could not be read: never bound
};
