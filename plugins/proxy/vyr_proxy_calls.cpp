// The services of the doors, lifts and call terminals: "CallDoor",
// "CallLift" and "CallTerminal", on the caller's thread.
//
// Each takes _globalMutex first, so a reload never replaces the records it
// reads, then the lock of its kind and, to talk to a device, the device's
// mutex. Error codes are raised once every lock is released: the error
// table's listeners are other components' code.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "modbus_item.h"
#include "time_logger.h"
#include "utils/error_codes.h"
#include "vyr_proxy.h"

namespace {

constexpr int kOpenCommand = 1;
constexpr int kCloseCommand = 0;
constexpr int kReadMode = 1;
constexpr int kWriteMode = 2;
constexpr uint32_t kWriteRegister = 6;
constexpr uint32_t kWriteCoil = 15;  // asked for as 15, sent as a single-coil write
constexpr int kFailed = -1;

using Raised = std::optional<std::pair<uint16_t, std::string>>;

void raise(const Raised& raised) {
  if (raised) qlm::ErrorCodes::Instance()->setError(raised->first, raised->second);
}

// The decimal floor number at the start of `text` (blanks and a sign may
// lead; the number ends at the first other character). False, with the
// reason, when there is none or it does not fit 32 bits.
bool parseFloor(const std::string& text, int32_t& floor, std::string& why) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start) {
    why = "no floor number";
    return false;
  }
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    why = "floor out of range";
    return false;
  }
  floor = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void VyrProxy::CallDoor(std::string doorName, int cmd) {
  proxy::TimeLogger logger("CallDoor");
  QLM_LOG_RAW(info, "doorName = " + doorName + " cmd = " + std::to_string(cmd));
  Raised raised;
  {
    std::lock_guard<std::mutex> global(_globalMutex);
    logger.step("GlobalMutex");
    std::lock_guard<std::mutex> kind(_doorMutex);
    logger.step("DoorMutex");
    door* found = nullptr;
    for (const auto& binding : _doorBindings) {
      if (binding.first->name == doorName) {
        found = binding.first;
        break;
      }
    }
    if (found == nullptr) {
      QLM_LOG(error, "CallDoor", "NotConnected", doorName, cmd);
      raised.emplace(kNotConnectedError, "Door not connected: " + doorName);
    } else if (found->forbidden) {
      QLM_LOG(error, "CallDoor", "Forbidden", doorName);
      raised.emplace(kForbiddenError, "Calling forbidden door: " + doorName);
    } else if (cmd == kOpenCommand) {
      QLM_LOG_RAW(info, "openValue = " + std::to_string(found->openValue));
      found->commands.push(found->openValue);
    } else if (cmd == kCloseCommand) {
      QLM_LOG_RAW(info, "closeValue = " + std::to_string(found->closeValue));
      found->commands.push(found->closeValue);
    } else {
      QLM_LOG(error, "CallDoor", "InvalidCommand", cmd);
    }
    logger.step("LoopDevice");
    logger.log();
  }
  raise(raised);
}

void VyrProxy::CallLift(std::string liftName, std::string areaName) {
  QLM_LOG_RAW(info, "CallLift  liftName = " + liftName + " areaName = " + areaName);
  Raised raised;
  {
    std::lock_guard<std::mutex> global(_globalMutex);
    std::lock_guard<std::mutex> kind(_liftMutex);
    bool found = false;
    for (const auto& binding : _liftBindings) {
      lift& l = *binding.first;
      device& dev = *binding.second;
      if (l.name != liftName) continue;
      found = true;
      if (l.forbidden) {
        QLM_LOG(error, "CallLift", "Forbidden", liftName);
        raised.emplace(kForbiddenError, "Calling forbidden lift: " + liftName);
        break;
      }
      if (!l.isModbus) {
        // The status pass sends it.
        l._liftPack.push(areaName);
        QLM_LOG_RAW(info, "push areaName = " + areaName);
        break;
      }
      if (areaName == lift::kCloseDoorTarget) continue;  // a Modbus lift closes its door itself
      int32_t floor = 0;
      std::string why;
      if (!parseFloor(l.areaMapFloor(areaName, std::string(), false), floor, why)) {
        QLM_LOG(error, "CallLift", liftName, areaName, why);
        break;
      }
      const auto bits = static_cast<uint32_t>(floor);
      const uint16_t words[2] = {static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>(bits >> 16)};
      QLM_LOG_RAW(info, "floor = " + std::to_string(floor) + " lowByte = " + std::to_string(words[0]) +
                            " highByte = " + std::to_string(words[1]));
      int result = modbustcp::kBadConnection;
      {
        std::lock_guard<std::mutex> link(dev.mutex);
        result = dev.modbus_write_registers(static_cast<uint16_t>(l.targetFloorAddress), 2, words);
      }
      if (result == modbustcp::kOk) {
        QLM_LOG_RAW(info, "elevator control command send success");
        break;
      }
      if (result == modbustcp::kExceptionReply) QLM_LOG(error, "CallLift", "Refused", liftName, dev.error_message);
      // Not written: the next lift of that name, if any, is tried.
    }
    if (!found) {
      QLM_LOG(error, "CallLift", "NotConnected", liftName);
      raised.emplace(kNotConnectedError, "Lift not connected: " + liftName);
    }
  }
  raise(raised);
}

int VyrProxy::CallTerminal(std::string terminalName, int runMode, int value, int address, int addressType) {
  QLM_LOG_RAW(info, "CallTerminal terminalName = " + terminalName + " runMode = " + std::to_string(runMode) +
                        " value = " + std::to_string(value) + " address = " + std::to_string(address) +
                        " addressType = " + std::to_string(addressType));
  // The global lock first: a reload replaces the terminal records.
  std::lock_guard<std::mutex> global(_globalMutex);
  std::lock_guard<std::mutex> kind(_terminalMutex);
  terminals* found = nullptr;
  device* dev = nullptr;
  for (const auto& binding : _terminalBindings) {
    if (binding.first->name == terminalName) {
      found = binding.first;
      dev = binding.second;
      break;
    }
  }
  if (found == nullptr || (runMode != kReadMode && runMode != kWriteMode)) {
    QLM_LOG_RAW(info, "CallTerminal out");
    return kFailed;
  }
  std::lock_guard<std::mutex> link(dev->mutex);
  const bool configured = _isConfigParameter;
  const std::string& tag = found->name;
  if (runMode == kReadMode) {
    const uint16_t code = configured ? found->readAddressType : static_cast<uint16_t>(addressType);
    const uint16_t at = configured ? found->readAddress : static_cast<uint16_t>(address);
    if (!proxy::isReadCode(code)) {
      QLM_LOG(error, tag, "Read", "WrongFunctionCode", at, code);
      return kFailed;
    }
    uint16_t read = 0;
    if (proxy::readItem(*dev, code, at, read) != modbustcp::kOk) {
      QLM_LOG(error, tag, "Read", "err", at, code, read, dev->error_message);
      return kFailed;
    }
    QLM_LOG(info, tag, "Read", "ok", at, code, read);
    return read;
  }
  const uint16_t code = configured ? found->writeAddressType : static_cast<uint16_t>(addressType);
  const uint16_t at = configured ? found->writeAddress : static_cast<uint16_t>(address);
  int result = modbustcp::kBadConnection;
  if (code == kWriteRegister) {
    result = dev->modbus_write_register(at, static_cast<uint16_t>(value));
  } else if (code == kWriteCoil) {
    result = dev->modbus_write_coil(at, value != 0);
  } else {
    QLM_LOG(error, tag, "Write", "WrongFunctionCode", at, code, value);
    return kFailed;
  }
  if (result != modbustcp::kOk) {
    QLM_LOG(error, tag, "Write", "err", at, code, value, dev->error_message);
    return kFailed;
  }
  QLM_LOG(info, tag, "Write", "ok", at, code, value);
  return 1;
}
