// The door record's step of the status pass (see door.h).
#include "door.h"

#include "device.h"
#include "modbus_item.h"
#include "proxy_log.h"
#include "status_json.h"
#include "vyr/device_status.pb.h"
#include "vyr_proxy.h"

namespace {

constexpr const char* kFn = "door::DoorInfo";
constexpr uint32_t kWriteCoil = 5;
constexpr uint32_t kWriteRegister = 6;

// Every line of the door step carries its name, also those written by the
// helpers below.
#define DOOR_LOG(lvl, ...) PROXY_LOG(lvl, kFn, ::qlm::formatLogArgs(__VA_ARGS__))
#define DOOR_LOG_TEXT(lvl, text) PROXY_LOG(lvl, kFn, std::string(text))

// One write of an open or close output: a coil (on for any value but 0) or
// a register (the value's low 16 bits). False for another function code.
bool writeOutput(device& dev, uint32_t funcode, uint32_t address, uint32_t value, int& result) {
  if (funcode == kWriteCoil) {
    result = dev.modbus_write_coil(static_cast<uint16_t>(address), value != 0);
  } else if (funcode == kWriteRegister) {
    result = dev.modbus_write_register(static_cast<uint16_t>(address), static_cast<uint16_t>(value));
  } else {
    return false;
  }
  return true;
}

// Takes the door's oldest command and writes it to the output that fits
// the door's state (`open`, read as `state`), or refuses it when it does
// not fit: an open command for an open door, a close command for a closed
// one.
void sendCommand(door& d, device& dev, bool open, uint16_t state, proxy::StatusOutbox& outbox) {
  const uint32_t command = d.commands.front();
  // Removed whatever becomes of it: a command is tried once.
  d.commands.pop();
  if (command != (open ? d.closeValue : d.openValue)) {
    DOOR_LOG(error, "DoorCommandError", d.name, state, command);
    DOOR_LOG_TEXT(error, "The command to open or close the door is not satisfied and cannot be send");
    return;
  }
  const char* tag = open ? "CloseDoor" : "OpenDoor";
  const uint32_t funcode = open ? d.closeFuncode : d.openFuncode;
  int result = modbustcp::kBadConnection;
  if (!writeOutput(dev, funcode, open ? d.closeAddress : d.openAddress, command, result)) {
    outbox.raise(
        VyrProxy::kInvalidFunctionCodeError,
        d.name + (open ? " Invalid closeDoor function code: " : " Invalid openDoor function code: ") +
            std::to_string(funcode));
    DOOR_LOG(error, tag, "Error", d.name, d.statusValue, funcode);
  } else if (result == modbustcp::kOk) {
    DOOR_LOG(info, tag, "Ok", d.name);
  } else if (result == modbustcp::kExceptionReply) {
    // The device refused the write: it is not reported done.
    DOOR_LOG(error, tag, "Refused", d.name, dev.error_message);
  }
  // A failed write (-1) is logged by the client.
}

}  // namespace

void door::DoorInfo(VyrProxy& plugin, device& dev) {
  qlm::protocol::vyr::Message_DoorsStatus status;
  qlm::protocol::vyr::Message_DoorStatus* entry = status.add_doors();
  entry->set_name(name);
  entry->set_connected(dev.connected.load());
  entry->set_forbidden(forbidden);
  entry->set_door_status(false);

  if (dev.connected.load()) {
    if (!proxy::isReadCode(statusFuncode)) {
      DOOR_LOG_TEXT(info, "funcode load error");
      plugin.statusOutbox().raise(VyrProxy::kInvalidFunctionCodeError,
                                  name + " Invalid status function code: " + std::to_string(statusFuncode));
      return;
    }
    uint16_t state = 0;
    if (proxy::readItem(dev, statusFuncode, static_cast<uint16_t>(statusAddress), state) == modbustcp::kOk) {
      DOOR_LOG(info, "DoorInfo", "ReadDone", name, statusValue);
      const bool open = state == statusValue;
      entry->set_door_status(open);
      if (!commands.empty()) sendCommand(*this, dev, open, state, plugin.statusOutbox());
    } else {
      // Without the door's state no output can be chosen: the command waits
      // for a pass that reads it.
      DOOR_LOG(error, "DoorInfo", "ReadFailed", name, dev.error_message);
    }
  }

  plugin.statusOutbox().publish(status);
  DOOR_LOG_TEXT(debug, "doorDevice publishInfo = " + proxy::statusJson(status));
}
