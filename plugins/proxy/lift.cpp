// The lift record: its step of the status pass, its area-floor table and
// its requests to a lift controller (see lift.h). The controller frame is
// the shared one of lift_controller/lift_frame.h.
#include "lift.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "device.h"
#include "lift_controller/lift_frame.h"
#include "proxy_log.h"
#include "status_json.h"
#include "utils/sleep.h"
#include "vyr/device_status.pb.h"
#include "vyr_proxy.h"

namespace lc = qlm::liftctl;
using nlohmann::json;
using qlm::protocol::vyr::Message_LiftStatus;

namespace {

constexpr const char* kInfoFn = "lift::LiftInfo";
constexpr const char* kSendFn = "lift::sendMsg";
constexpr const char* kRecvFn = "lift::recvMsg";
constexpr const char* kMapFn = "lift::areaMapFloor";

// A reply body must stay below 100 bytes.
constexpr uint32_t kMaxReplyBody = 99;
// Pause before a queued target is sent and before the registers are read.
constexpr uint64_t kLiftPauseMs = 200;

constexpr uint16_t kBlockRegisters = 7;
constexpr uint32_t kReadHoldingRegisters = 3;
constexpr uint32_t kReadInputRegisters = 4;
constexpr uint32_t kDoorOpenState = 4;
constexpr const char* kOpen = "OPEN";
constexpr const char* kClose = "CLOSE";
constexpr uint32_t kReady = 2;  // `lift_state` of a lift standing ready at a floor

void infoLog(const std::string& text) { PROXY_LOG(info, kInfoFn, text); }
void sendLog(const std::string& text) { PROXY_LOG(info, kSendFn, text); }
void recvLog(const std::string& text) { PROXY_LOG(info, kRecvFn, text); }

// The area the lift stands at: that of its floor, or the floor text itself
// when no area has it.
std::string currentArea(const lift& l) {
  const std::string area = l.areaMapFloor(std::string(), l.currentFloor, true);
  return area.empty() ? l.currentFloor : area;
}

// A controller lift: the status query and its reply, then at most one
// queued target. A failed query or reply leaves the entry unavailable and
// the queue as it is.
void pollController(lift& l, device& dev, Message_LiftStatus& entry) {
  if (l.sendMsg(l.name, std::string(), lift::kStatusRequest, dev) < 0) return;
  if (l.recvMsg(dev) < 0) return;
  entry.set_available(true);
  entry.set_lift_current_area(currentArea(l));
  entry.set_doorstatus(l.doorStatus);
  entry.set_lift_state(l.doorStatus == kOpen ? kReady : 0);
  if (l._liftPack.empty()) return;

  qlm::utils::sleep(kLiftPauseMs);
  const std::string target = l._liftPack.front();
  infoLog("order = " + target + " _liftPack.size = " + std::to_string(l._liftPack.size()));
  // Sent once: a target whose sending fails is not tried again.
  l._liftPack.pop();
  const bool closeDoor = target == lift::kCloseDoorTarget;
  const std::string what = closeDoor ? "closedoor" : "go targetfloor";
  if (l.sendMsg(l.name, closeDoor ? std::string() : target,
                closeDoor ? lift::kCloseDoorRequest : lift::kGoToFloorRequest, dev) < 0) {
    return;
  }
  infoLog("send lift " + what + " order ok");
  if (l.recvMsg(dev) < 0) return;
  infoLog("recv lift " + what + " order ok");
}

// A Modbus lift: the seven registers of its state in one read. A read that
// fails, is answered by an exception or has no read code gives no state.
void pollRegisters(lift& l, device& dev, Message_LiftStatus& entry) {
  qlm::utils::sleep(kLiftPauseMs);
  uint16_t r[kBlockRegisters] = {};
  const auto address = static_cast<uint16_t>(l.currFloorAddress);
  int result = modbustcp::kBadInput;
  if (l.currFloorAddressType == kReadInputRegisters) {
    result = dev.modbus_read_input_registers(address, kBlockRegisters, r);
  } else if (l.currFloorAddressType == kReadHoldingRegisters) {
    result = dev.modbus_read_holding_registers(address, kBlockRegisters, r);
  } else {
    PROXY_LOG(error, kInfoFn, qlm::formatLogArgs("LiftInfo", "WrongFunctionCode", l.name, l.currFloorAddressType));
    return;
  }
  if (result != modbustcp::kOk) {
    PROXY_LOG(error, kInfoFn, qlm::formatLogArgs("LiftInfo", "ReadFailed", l.name, dev.error_message));
    return;
  }
  const auto floor = static_cast<int32_t>((static_cast<uint32_t>(r[1]) << 16) | r[0]);
  const uint32_t run = (static_cast<uint32_t>(r[3]) << 16) | r[2];
  const uint32_t doorState = (static_cast<uint32_t>(r[5]) << 16) | r[4];
  const uint16_t urgent = r[6];
  l.currentFloor = std::to_string(floor);
  entry.set_available(true);
  entry.set_lift_current_area(currentArea(l));
  entry.set_lift_state(run == 0 && urgent == 0 ? kReady : 0);
  if (l._isDoor) entry.set_doorstatus(doorState == kDoorOpenState ? kOpen : kClose);
  PROXY_LOG(debug, kInfoFn,
            "liftFloor = " + l.currentFloor + " write_regs_L = " + std::to_string(r[0]) +
                " write_regs_H = " + std::to_string(r[1]) + " liftRunStatus = " + std::to_string(run) +
                " write_regs_L = " + std::to_string(r[2]) + " write_regs_H = " + std::to_string(r[3]) +
                " liftDoorStatus = " + std::to_string(doorState) + " write_regs_L = " + std::to_string(r[4]) +
                " write_regs_H = " + std::to_string(r[5]) + " liftIsUrgent = " + std::to_string(urgent));
}

void serializationError(const std::string& body) {
  recvLog("Serialization enclosure error pkg_info.PkgBdy = " + body);
}

}  // namespace

void lift::LiftInfo(VyrProxy& plugin, device& dev) {
  qlm::protocol::vyr::Message_LiftsStatus status;
  Message_LiftStatus* entry = status.add_lifts();
  const bool connected = dev.connected.load();
  entry->set_connection_status(connected ? 1 : 0);
  entry->set_name(name);
  entry->set_forbidden(forbidden);
  entry->set_available(false);
  if (connected) {
    if (isModbus) {
      pollRegisters(*this, dev, *entry);
    } else {
      pollController(*this, dev, *entry);
    }
  }
  plugin.statusOutbox().publish(status);
  PROXY_LOG(debug, kInfoFn, "liftDevice publishInfo = " + proxy::statusJson(status));
}

std::string lift::areaMapFloor(const std::string& area, const std::string& floor, bool byFloor) const {
  // The table is ordered by area name: of several areas on one floor the
  // first by name is found.
  for (const auto& entry : areaFloorTable) {
    if (byFloor && entry.second == floor) {
      PROXY_LOG(info, kMapFn, "find lift currArea success  area = " + entry.first);
      return entry.first;
    }
    if (!byFloor && entry.first == area) {
      PROXY_LOG(info, kMapFn, "find lift currFloor success  floor = " + entry.second);
      return entry.second;
    }
  }
  return std::string();
}

int lift::sendMsg(const std::string&, const std::string& target, int type, device& dev) {
  uint16_t instruction = 0;
  std::string body;
  switch (type) {
    case kGoToFloorRequest: {
      const std::string floor = areaMapFloor(target, std::string(), false);
      if (floor.empty()) {
        sendLog("Target floor is empty");
        return -1;
      }
      body = json{{"destFloor", floor}}.dump(-1, ' ', false, json::error_handler_t::replace);
      if (body.size() > lc::kMaxRequestBody) {
        sendLog("Inclusion length is too large pkgBodyLen = " + std::to_string(body.size()));
        return -1;
      }
      instruction = lc::kGoToFloor;
      break;
    }
    case kCloseDoorRequest:
      instruction = lc::kCloseDoor;
      break;
    case kStatusRequest:
      instruction = lc::kStatusQuery;
      break;
    default:
      PROXY_LOG(error, kSendFn, std::string("lift mode error"));
      return -1;
  }
  const std::vector<uint8_t> frame = lc::buildFrame(instruction, body);
  size_t sent = 0;
  if (dev.socket_handle.sendAll(frame.data(), frame.size(), &sent) < 0) {
    sendLog("send error =  pkgLen = " + std::to_string(frame.size()) + " sendSize = " + std::to_string(sent) +
            " ret = -1");
    dev.closeSocket();
    return -1;
  }
  return static_cast<int>(frame.size());
}

int lift::recvMsg(device& dev) {
  lc::Reply reply;
  const lc::Receive got = lc::receiveReply(dev.socket_handle, kMaxReplyBody, reply);
  if (got == lc::Receive::HeadFailed) {
    dev.closeSocket();
    recvLog("receive bodyhead error,recv bodyhead len = " + std::to_string(reply.received));
    return -1;
  }
  recvLog("receive header command = " + std::to_string(reply.head.instruction) +
          " receive header len = " + std::to_string(reply.head.length));
  if (got == lc::Receive::TooLong) {
    // Its body would be read as the start of every later reply: the link is
    // closed, and the connection pass opens it afresh.
    recvLog("pkgLen = " + std::to_string(reply.head.length));
    dev.closeSocket();
    return -1;
  }
  if (got == lc::Receive::BodyFailed) {
    dev.closeSocket();
    recvLog("receive packet error, recv packet len = " + std::to_string(reply.received));
    return -1;
  }
  const int size = static_cast<int>(lc::kHeadBytes + reply.head.length);
  const std::string text = reply.text();
  json body = json::object();
  try {
    body = json::parse(text);
  } catch (const std::exception& e) {
    // Read as an object without keys.
    recvLog(std::string("reply body is no JSON: ") + e.what());
  }
  if (!body.is_object()) {
    serializationError(text);
    return -1;
  }
  const auto present = [&body](const char* key) {
    const auto found = body.find(key);
    return found != body.end() && !found->is_null();
  };
  if (present("currentFloor") && present("doorStatus")) {
    const json& floor = body["currentFloor"];
    const json& door = body["doorStatus"];
    if (!floor.is_string() || !door.is_string()) {
      serializationError(text);
      return -1;
    }
    doorStatus = door.get<std::string>();
    currentFloor = floor.get<std::string>();
    recvLog("liftDoorStatus = " + doorStatus + " liftFloor = " + currentFloor);
    return size;
  }
  if (present("code") && present("msg")) {
    recvLog("code = " + body["code"].dump() + " msg = " + body["msg"].dump());
    return size;
  }
  serializationError(text);
  return -1;
}
