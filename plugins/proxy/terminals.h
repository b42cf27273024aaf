// terminals: the device proxy's record of one call terminal of the scene:
// the Modbus item the order interface reads (`readAddress`) and the one it
// writes (`writeAddress`), each with its function code, and the device it
// is wired to. A terminal of the group "slave" has no device.
//
// The terminal's items are read and written only on request ("CallTerminal");
// the status pass only reports whether the terminal's device is connected.
#pragma once

#include <cstdint>
#include <string>

class VyrProxy;
class device;

class terminals {
 public:
  // The terminal's step of the status pass (the terminal lock and the
  // device's mutex held by the caller): waits 200 ms, then publishes one
  // terminal with its device's connection state. No Modbus traffic.
  void terminalsInfo(VyrProxy& plugin, device& dev);

  uint32_t index = 0;  // position in the scene's terminal list
  uint16_t readAddress = 0;
  uint16_t readAddressType = 0;
  uint16_t writeAddress = 0;
  uint16_t writeAddressType = 0;
  std::string proxyName;
  std::string name;
  bool loadFailed = false;  // its scene object could not be read: never bound
};
