// lift: the device proxy's record of one lift of the scene. A lift of the
// group "proxy" of its property "type" is driven through Modbus registers
// of its device (`isModbus`); one of the group "verIr" through the lift
// controller's own protocol on the device's link. `areaFloorTable` maps a
// scene area to the floor text the lift understands. `currentFloor`,
// `doorStatus`, `_liftPack` and `forbidden` are run-time state of the lift
// service.
#pragma once

#include <cstdint>
#include <map>
#include <queue>
#include <string>

class VyrProxy;
class device;

class lift {
 public:
  // One status poll of the lift on its device (the device's mutex held by
  // the caller). Polling and the lift service come with the lift support;
  // until then a bound lift is walked by the status pass and left as it is.
  void LiftInfo(VyrProxy& proxy, device& dev);

  uint32_t index = 0;  // position in the scene's lift list
  bool _isDoor = false;
  bool isModbus = false;
  uint32_t doorStatusAddress = 0;
  uint32_t doorStatusAddressType = 0;
  uint32_t statusAddress = 0;
  uint32_t statusAddressType = 0;
  std::string proxyName;
  uint32_t currFloorAddress = 0;
  uint32_t currFloorAddressType = 0;
  uint32_t targetFloorAddress = 0;
  uint32_t targetFloorAddressType = 0;
  uint32_t urgentStatusAddress = 0;
  uint32_t urgentStatusAddressType = 0;
  bool forbidden = false;
  std::string name;
  std::string currentFloor;
  std::string doorStatus;
  std::queue<std::string> _liftPack;  // pending calls
  std::map<std::string, std::string> areaFloorTable;
  bool loadFailed = false;  // its scene object could not be read: never bound
};
