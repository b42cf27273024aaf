// Reading a bin monitor's items into the bin table (see bin_monitor.h).
#include "bin_monitor.h"

#include "device.h"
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

bool binMonitor::readItem(device& dev, uint32_t funCode, uint16_t address, const char* item, int32_t& value) {
  int result = modbustcp::kBadConnection;
  if (funCode == kCoils || funCode == kInputBits) {
    uint8_t bit = 0;
    result = funCode == kCoils ? dev.modbus_read_coils(address, 1, &bit) : dev.modbus_read_input_bits(address, 1, &bit);
    value = bit;
  } else {
    uint16_t word = 0;
    result = funCode == kHoldingRegisters ? dev.modbus_read_holding_registers(address, 1, &word)
                                          : dev.modbus_read_input_registers(address, 1, &word);
    value = word;
  }
  // An exception reply carries no value: it is a failed read, not a 0.
  if (result == modbustcp::kOk) return true;
  QLM_LOG_RAW(info, std::string(tableText(funCode)) + " read " + item + " error");
  return false;
}

bool binMonitor::updateBinInfo(device& dev, uint32_t funCode, uint16_t binAddress, uint16_t binHolderAddress,
                               std::string binName, uint32_t connectionStatus) {
  if (funCode < kCoils || funCode > kInputRegisters) {
    QLM_LOG_RAW(error, "funcode error in update bindata");
    return false;
  }
  auto& storage = qlm::utils::db::binStorage();
  int32_t value = 0;
  // The holder is read whatever became of the status read.
  const bool statusRead = readItem(dev, funCode, binAddress, kStatusItem, value);
  if (statusRead) {
    storage.updateBinstatus(binName, value);
    storage.updateConnectionStatus(binName, connectionStatus);
  }
  const bool holderRead = readItem(dev, funCode, binHolderAddress, kHolderItem, value);
  if (holderRead) {
    storage.updateHolder(binName, value);
    storage.updateConnectionStatus(binName, connectionStatus);
  }
  return statusRead && holderRead;
}

void binMonitor::updateConnectionStatus(std::string binName, uint32_t connectionStatus) {
  qlm::utils::db::binStorage().updateConnectionStatus(binName, connectionStatus);
}
