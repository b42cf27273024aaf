// door: the device proxy's record of one automatic door of the scene, read
// from the group "proxy" of the door's property "type": the Modbus items
// that open it, close it and report it in place, and the device it is
// wired to. `commands` and `forbidden` are run-time state of the door
// service.
#pragma once

#include <cstdint>
#include <queue>
#include <string>

class VyrProxy;
class device;

class door {
 public:
  // One status poll of the door on its device (the device's mutex held by
  // the caller). Polling and the door service come with the door support;
  // until then a bound door is walked by the status pass and left as it is.
  void DoorInfo(VyrProxy& proxy, device& dev);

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
  std::queue<uint32_t> commands;  // pending open (1) / close (0) commands
  bool loadFailed = false;        // its scene object could not be read: never bound
};
