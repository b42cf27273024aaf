// terminals: the device proxy's record of one call terminal of the scene:
// the Modbus item the order interface reads (`readAddress`) and the one it
// writes (`writeAddress`), each with its function code, and the device it
// is wired to. A terminal of the group "slave" has no device.
#pragma once

#include <cstdint>
#include <string>

class VyrProxy;
class device;

class terminals {
 public:
  // One status poll of the terminal on its device (the device's mutex held
  // by the caller). Polling and the terminal service come with the terminal
  // support; until then a bound terminal is walked by the status pass and
  // left as it is.
  void terminalsInfo(VyrProxy& proxy, device& dev);

  uint32_t index = 0;  // position in the scene's terminal list
  uint16_t readAddress = 0;
  uint16_t readAddressType = 0;
  uint16_t writeAddress = 0;
  uint16_t writeAddressType = 0;
  std::string proxyName;
  std::string name;
  bool loadFailed = false;  // its scene object could not be read: never bound
};
