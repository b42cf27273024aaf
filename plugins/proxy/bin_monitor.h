// binMonitor: the device proxy's record of one bin monitor of the scene, a
// Modbus device that holds, per storage bin, one item telling whether the
// bin is occupied (its status) and one telling whether it is held (its
// holder). `funCode` names the Modbus table of every item of the monitor:
//
//   1 coils             read and written (by "CallBin")
//   2 discrete inputs   read only
//   3 holding registers read and written (by "CallBin")
//   4 input registers   read only
//
// The proxy's bin thread reads each bin's two items and keeps the bin's
// row of the bin table (binStorage()) in step with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class device;

// One bin of a monitor, from one element of the monitor's "binJson".
struct bin {
  std::string binName;            // key of the bin's row and of "CallBin"
  std::string areaName;           // the bin area the bin belongs to
  uint16_t binAddress = 0;        // address of the status item
  uint16_t binHolderAddress = 0;  // address of the holder item
};

class binMonitor {
 public:
  static constexpr uint32_t kCoils = 1;
  static constexpr uint32_t kInputBits = 2;
  static constexpr uint32_t kHoldingRegisters = 3;
  static constexpr uint32_t kInputRegisters = 4;

  // What became of the reads of one bin.
  enum class Reads {
    Done,      // both items answered (an exception reply counts as an answer)
    Failed,    // a read found no connection or no reply
    NotTried,  // the function code names no readable table: nothing was read
  };

  // Reads one bin's status item and then its holder item from `dev` (its
  // mutex held by the caller) and stores each value read, with
  // `connectionStatus`, in the bin's row. A read that fails or is answered
  // by a Modbus exception stores nothing for its item. A function code
  // outside 1 to 4 gets one error line for the monitor, not one per pass.
  Reads updateBinInfo(device& dev, uint32_t funCode, uint16_t binAddress, uint16_t binHolderAddress,
                      std::string binName, uint32_t connectionStatus);
  // Stores the connection status of a bin (1: its monitor's device is not
  // connected).
  void updateConnectionStatus(std::string binName, uint32_t connectionStatus);

  std::vector<bin> bins;
  uint32_t binCount = 0;  // number of entries of `bins`
  uint32_t index = 0;     // position in the scene's bin monitor list
  uint32_t funCode = 0;
  std::string name;
  std::string proxyName;
  bool loadFailed = false;  // its scene object could not be read: never bound
  // A read of its bins failed and none has worked since (its device may be
  // down meanwhile): the bin thread raises 54004 while any monitor is so.
  bool readFailing = false;

 private:
  // One item into `value`: the client's result; a log line naming `item`
  // unless the value came.
  int readItem(device& dev, uint32_t funCode, uint16_t address, const char* item, int32_t& value);

  bool funCodeReported_ = false;  // the error line for a function code outside 1 to 4 was written
};
