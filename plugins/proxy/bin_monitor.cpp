// Reading a bin monitor's items into the bin table (see bin_monitor.h).
#include "bin_monitor.h"

#include "device.h"
#include "modbus_item.h"
#include "storekeep/bin_monitor_storage.h"
#include "utils/logger/logger.h"

namespace {

constexpr const char* kStatusItem = "binstatus";
constexpr const char* kHolderItem = "binholder";

// The table's name in the read failure lines ("coil read binstatus error").
const char* tableText(uint32_t funCode) {
  switch (funCode) {
    case binMonitor::kCoils:
      return "coil";
    case binMonitor::kInputBits:
      return "inputbin";
    case binMonitor::kHoldingRegisters:
      return "regs";
    default:
      return "input regs";
  }
}

}  // namespace

int binMonitor::readItem(device& dev, uint32_t funCode, uint16_t address, const char* item, int32_t& value) {
  uint16_t word = 0;
  const int result = proxy::readItem(dev, funCode, address, word);
  if (result == modbustcp::kOk) {
    value = word;
  } else {
    QLM_LOG_RAW(info, std::string(tableText(funCode)) + " read " + item + " error");
  }
  return result;
}

binMonitor::Reads binMonitor::updateBinInfo(device& dev, uint32_t funCode, uint16_t binAddress,
                                            uint16_t binHolderAddress, std::string binName,
                                            uint32_t connectionStatus) {
  if (funCode < kCoils || funCode > kInputRegisters) {
    // A setting of the scene, the same on every pass: said once.
    if (!funCodeReported_) QLM_LOG_RAW(error, "funcode error in update bindata");
    funCodeReported_ = true;
    return Reads::NotTried;
  }
  auto& storage = qlm::utils::db::binStorage();
  int32_t value = 0;
  // The holder is read whatever became of the status read.
  const int status = readItem(dev, funCode, binAddress, kStatusItem, value);
  if (status == modbustcp::kOk) {
    storage.updateBinstatus(binName, value);
    storage.updateConnectionStatus(binName, connectionStatus);
  }
  const int holder = readItem(dev, funCode, binHolderAddress, kHolderItem, value);
  if (holder == modbustcp::kOk) {
    storage.updateHolder(binName, value);
    storage.updateConnectionStatus(binName, connectionStatus);
  }
  const bool failed = status == modbustcp::kBadConnection || holder == modbustcp::kBadConnection;
  return failed ? Reads::Failed : Reads::Done;
}

void binMonitor::updateConnectionStatus(std::string binName, uint32_t connectionStatus) {
  qlm::utils::db::binStorage().updateConnectionStatus(binName, connectionStatus);
}
