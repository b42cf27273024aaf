// device: one field device of the device proxy, a Modbus TCP endpoint
// configured in the robot model as a device of type "proxy". Doors, lifts,
// call terminals and bin monitors of the scene name the device they are
// wired to by its `deviceName`.
//
// The device thread's connection pass is the only code that connects a
// device; it also keeps the times of the current unconnected spell, from
// which the connection time-out (error 54000) is judged. Everyone who talks
// to the device holds `mutex` for the whole exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "modbus/modbustcp.h"

class device : public modbustcp {
 public:
  device() = default;
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  // Wall-clock milliseconds since the epoch; both 0 while connected.
  int64_t lastConnectionTime = 0;   // latest pass that found it unconnected
  int64_t firstConnectionTime = 0;  // first pass of the current unconnected spell
  std::string deviceName;           // the device's name in the robot model
  uint32_t deviceTimeout = 0;       // seconds it may stay unconnected before 54000
  std::atomic<bool> hasFirstConnectionTime{false};
  std::mutex mutex;  // serialises every exchange on this device's link
};
