// lift: the device proxy's record of one lift of the scene. A lift of the
// group "proxy" of its property "type" is driven through Modbus registers
// of its device (`isModbus`); one of the group "verIr" through the lift
// controller's own protocol on the device's link. `areaFloorTable` maps a
// scene area to the floor text the lift understands. `currentFloor`,
// `doorStatus`, `_liftPack` and `forbidden` are run-time state of the lift
// service.
//
// A Modbus lift is called at once ("CallLift" writes the target floor) and
// read by the status pass as a block of seven registers from
// `currFloorAddress`:
//   0-1 floor (signed, low word first)   2-3 run state (0: standing)
//   4-5 door state (4: open)             6   urgent state (0: normal)
// A controller lift gets its calls queued in `_liftPack`; each status pass
// sends a status query and then at most one queued target.
#pragma once

#include <cstdint>
#include <map>
#include <queue>
#include <string>

class VyrProxy;
class device;

class lift {
 public:
  // Request types of sendMsg.
  static constexpr int kGoToFloorRequest = 1;
  static constexpr int kCloseDoorRequest = 2;
  static constexpr int kStatusRequest = 3;
  // The pseudo-target of "CallLift" that closes the door.
  static constexpr const char* kCloseDoorTarget = "CLOSEDOOR";

  // The lift's step of the status pass (the lift lock and the device's
  // mutex held by the caller): reads the lift's state and publishes one
  // lift; for a controller lift then sends at most one queued target.
  void LiftInfo(VyrProxy& plugin, device& dev);

  // By area (`byFloor` false): the floor text of `area`. By floor: the
  // area of `floor`, the first by name when several share it. Empty when
  // the table has none.
  std::string areaMapFloor(const std::string& area, const std::string& floor, bool byFloor) const;

  // Sends one controller request of `type` on the device's link: for a
  // go-to-floor request the floor of the area `target`. The number of
  // bytes sent, or -1 (nothing sent for a bad request; a failed send
  // closes the link). `liftName` is not put into the frame.
  int sendMsg(const std::string& liftName, const std::string& target, int type, device& dev);
  // Reads one controller reply; a status reply sets `currentFloor` and
  // `doorStatus`. The number of bytes read, or -1: a failed read or a body
  // of 100 bytes or more closes the link; a body that is no status reply
  // and no acknowledgement leaves the texts as they were.
  int recvMsg(device& dev);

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
  std::queue<std::string> _liftPack;  // targets queued for a controller lift, oldest first
  std::map<std::string, std::string> areaFloorTable;
  bool loadFailed = false;  // its scene object could not be read: never bound
};
