// The door adapter's life cycle, scene reading, service and polling worker
// (see vyr_door_adapter.h).
#include "vyr_door_adapter.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "scene/scene.h"
#include "utils/logger/logger.h"
#include "utils/properties.h"

using qlm::protocol::vyr::Message_DoorsStatus;

namespace {

// Polls a list of doors one after another over Modbus TCP and publishes their joint status, while
// queued service calls write outputs of the same doors. get_door_info builds a new list and a
// matching status message and swaps both in under one lock, so a current door's index is valid in
// dst. The worker runs pass, which walks a copy of the list and gives each door to pollDoor; that
// connects when needed, reads through DoorInfo and publishes a copy of dst after unlocking.
// CallDoor only queues, and switchDoor does the write later under the same mutex_.
constexpr const char* kCallError = "The mode is not equal to 0 or 1, or the automatic door name is not equal";
// Modbus coil addresses have 16 bits, but the scene's DI and DO are uint32. They are compared with
// this limit before the narrowing cast, because 65536 would otherwise wrap to coil 0 and address
// another input or output.
constexpr uint32_t kMaxCoilAddress = 0xFFFF;

nlohmann::json property(const std::string& type, nlohmann::json value, const std::string& zh, const std::string& en) {
  return {{"type", type}, {"value", std::move(value)}, {"required", true}, {"tip", {{"zh", zh}, {"en", en}}}};
}

nlohmann::json ranged(nlohmann::json p, int low, int high) {
  p["ranges"] = nlohmann::json::array({low, high});
  return p;
}

// The scene-object template of a door as this plug-in reads it.
void registerTemplate() {
  // A braced list in which every element is a pair starting with a string becomes a JSON object,
  // so each row here is a key and its property description.
  const nlohmann::json properties = {
      {"ip", property("string", "127.0.0.1", "自动门 ip", "ip address of a door")},
      {"port", ranged(property("uint32", 502, "自动门 Modbus 端口", "Modbus port of a door"), 1, 65535)},
      {"DI", ranged(property("uint32", 0, "WISE-4050 DI", "DI0-DI3"), 0, 65535)},
      {"DO", ranged(property("uint32", 16, "WISE-4050 DO", "DO0-DO3"), 0, 65535)}};
  std::string error;
  // A failed merge is only logged; the constructor goes on and the adapter still reads whatever
  // doors the scene holds.
  if (!qlm::utils::Properties::Instance()->merge({{"Message_Door", {{"properties", properties}}}}, error)) {
    QLM_LOG_RAW(error, "the door template could not be registered: " + error);
  }
}


// A property stored with another value type, such as a text, reads as 0. For the port this makes
// modbus_connect refuse the door; for DI and DO it is the ordinary coil 0.
uint32_t uint32Of(const qlm::protocol::Message_MapProperty& p) {
  return p.oneof_value_case() == qlm::protocol::Message_MapProperty::kUint32Value ? p.uint32_value() : 0;
}

}  // namespace

VyrDoorAdapter::VyrDoorAdapter(const DoorTiming& timing)
    : timing_(timing),
      worker_(timing.idleWait, [](const std::string& why) { QLM_LOG_RAW(error, "door polling pass failed: " + why); }),
      calls_(timing.maxWaitingCalls, [](const std::string& why) { QLM_LOG_RAW(error, "CallDoor failed: " + why); }) {
  registerTemplate();
}

VyrDoorAdapter::~VyrDoorAdapter() {
  // The sources of work end before the sockets close. A worker still running after modbus_close
  // could connect a door again, and a waiting call could still write to one.
  sceneConnection_.disconnect();
  calls_.stop();
  worker_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  modbus_close();
}

void VyrDoorAdapter::loadFromConfigFile() { QLM_LOG_RAW(info, "VyrDoorAdapter::loadFromConfigFile()"); }

void VyrDoorAdapter::setSubscriberCallBack() {
  QLM_LOG_RAW(info, "VyrDoorAdapter::setSubscriberCallBack()");
  createPublisher<Message_DoorsStatus>();
  setServiceCallBack(kService, &VyrDoorAdapter::CallDoor);
  // The slot captures this, so the connection is kept in a member that the destructor cuts before
  // anything the slot uses is gone.
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](const qlm::protocol::vyr::Message_Scene_Changes& notice) { sceneChangeCallback(notice); });
}

void VyrDoorAdapter::run() {
  // The list is filled before the worker starts, so its first pass already finds the scene's
  // doors.
  get_door_info();
  // Always started: doors that a later scene brings are polled as well.
  worker_.start([this] { pass(); });
}

void VyrDoorAdapter::sceneChangeCallback(const qlm::protocol::vyr::Message_Scene_Changes&) {
  QLM_LOG_RAW(info, "VyrDoorAdapter::sceneChangeCallback()");
  get_door_info();
  // Set only after the new list is in place: the pass that consumes the flag then closes sockets
  // of current doors.
  _sceneChanged = true;
  worker_.wake();
}

// The scene is read and logged into locals without the lock, so polling and calls are held up only
// for the final swap.
void VyrDoorAdapter::get_door_info() {
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  std::vector<std::shared_ptr<door_info>> doors;
  Message_DoorsStatus status;
  for (const auto& d : scene.doors()) {
    auto door = std::make_shared<door_info>();
    door->name = d.name();
    // The door and its status entry are both appended once per iteration, so the index fits both
    // lists: the third door has index 2 in _doors and in dst.
    door->index = static_cast<int>(doors.size());
    for (const auto& p : d.property()) {
      if (p.key() == "ip") {
        door->client.ip = p.string_value();
      } else if (p.key() == "port") {
        door->client.port = static_cast<uint16_t>(uint32Of(p));
      } else if (p.key() == "DO") {
        door->_do = uint32Of(p);
      } else if (p.key() == "DI") {
        door->_di = uint32Of(p);
      }
    }
    QLM_LOG_RAW(info, "ip = " + door->client.ip);
    QLM_LOG_RAW(info, "port = " + std::to_string(door->client.port));
    QLM_LOG_RAW(info, "name = " + door->name);
    QLM_LOG_RAW(info, "DO = " + std::to_string(door->_do));
    QLM_LOG_RAW(info, "DI = " + std::to_string(door->_di));
    auto* entry = status.add_doors();
    entry->set_name(door->name);
    doors.push_back(std::move(door));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The replaced doors' sockets close now; the worker may still hold them
  // but never uses a retired door.
  for (const auto& old : _doors) {
    // A worker that was waiting for the lock or in a pause sees this flag when it gets the lock
    // and leaves the door alone. That also protects dst, since an old index may point to a
    // different entry of the new message or past its end.
    old->retired = true;
    old->client.closeSocket();
  }
  // After the swap the local vector owns the old doors. They are destroyed when it goes out of
  // scope, or later if the worker's copy of the list still shares them.
  _doors.swap(doors);
  dst.Swap(&status);
  door_number = static_cast<int>(_doors.size());
  QLM_LOG_RAW(info, "door_number = " + std::to_string(door_number.load()));
}

std::vector<std::shared_ptr<door_info>> VyrDoorAdapter::doors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _doors;
}

bool VyrDoorAdapter::modbus_connect(door_info& door) {
  // A door that is already connected is refused like one without an address, so this is to be
  // called for a closed link only.
  if (door.client.port == 0 || door.client.ip.empty() || door.connected()) {
    QLM_LOG_RAW(warning, "Socket ip or port error = " + std::to_string(door.index));
    return false;
  }
  if (!door.client.modbus_connect()) {
    QLM_LOG_RAW(warning, "Connection Error = " + std::to_string(door.index));
    return false;
  }
  QLM_LOG_RAW(info, "Connected ok = " + std::to_string(door.index));
  return true;
}

// Only the links are closed; the doors stay in the list, and the next polling of each finds it
// unconnected and connects it again.
void VyrDoorAdapter::modbus_close() {
  for (const auto& door : _doors) door->client.closeSocket();
  QLM_LOG_RAW(info, "all Socket Closed");
}

template <typename Exchange>
int VyrDoorAdapter::numbered(door_info& door, Exchange exchange) {
  // The counter is lent to the door's client and taken back afterwards, whatever the exchange
  // returned. If door A starts at 7 and its exchange leaves 8, door B's next request starts at 8.
  door.client.transaction_id = transaction_id_;
  const int rc = exchange(door.client);
  transaction_id_ = door.client.transaction_id;
  return rc;
}

void VyrDoorAdapter::message_debug(const uint8_t* reply, size_t length) {
  if (length < 7) {
    QLM_LOG_RAW(info, "recv error = " + std::to_string(reply[7]));
    return;
  }
  // The header's two-byte fields are big-endian: bytes 0x01 and 0x2C give 300.
  QLM_LOG_RAW(info, "transmission id = " + std::to_string((reply[0] << 8) | reply[1]));
  QLM_LOG_RAW(info, "protocol = " + std::to_string((reply[2] << 8) | reply[3]));
  QLM_LOG_RAW(info, "Message length = " + std::to_string((reply[4] << 8) | reply[5]));
  QLM_LOG_RAW(info, "slaverid = " + std::to_string(reply[6]));
  QLM_LOG_RAW(info, "funcode = " + std::to_string(reply[7]));
}

void VyrDoorAdapter::DoorInfo(door_info& door) {
  // A bad address skips only the exchange. The status entry below is still filled, with the last
  // known input.
  if (door._di > kMaxCoilAddress) {
    QLM_LOG_RAW(error, "door " + door.name + ": DI " + std::to_string(door._di) + " is no coil address");
  } else {
    uint8_t value = 0;
    const int rc = numbered(door, [&](modbustcp& client) {
      return client.modbus_read_coils(static_cast<uint16_t>(door._di), 1, &value);
    });
    // A failed read or an exception reply stores nothing; a failed read has
    // closed the link.
    if (rc == modbustcp::kOk) {
      door.doorinplace = value != 0;
    } else {
      QLM_LOG_RAW(info, "door " + door.name + " read failed: " + door.client.error_message);
      if (rc == modbustcp::kBadConnection) message_debug(door.client.reply_head, door.client.reply_length);
    }
  }
  // Both published fields come from the single input. After a failed read they repeat the last
  // good value, and set_connected is what tells subscribers that the link is gone.
  door.doorstatus = door.doorinplace;
  QLM_LOG_RAW(info, "door._di = " + std::to_string(door._di));
  QLM_LOG_RAW(info, "index = " + std::to_string(door.index));
  QLM_LOG_RAW(info, "doorinplace = " + std::to_string(door.doorinplace));
  QLM_LOG_RAW(info, "doorstatus = " + std::to_string(door.doorstatus));
  QLM_LOG_RAW(info, "doorname = " + door.name);
  auto* entry = dst.mutable_doors(door.index);
  entry->set_door_status(door.doorstatus);
  entry->set_in_place(door.doorinplace);
  entry->set_connected(door.connected());
  entry->set_name(door.name);
}

void VyrDoorAdapter::CallDoor(const std::string& doorName, int mode) {
  QLM_LOG_RAW(info, "CallDoor");
  // The name is captured by value because the call runs after the caller has returned. The caller
  // gets no result; a refused call shows only in the log.
  if (!calls_.post([this, doorName, mode] { switchDoor(doorName, mode); })) {
    QLM_LOG_RAW(warning, "CallDoor: too many calls wait, the call for " + doorName + " is dropped");
  }
}

void VyrDoorAdapter::switchDoor(const std::string& doorName, int mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool switched = false;
  // The loop doesn't stop at the first match, so doors sharing a name are all switched. A mode
  // such as 2 matches no door and ends in the error below.
  for (const auto& door : _doors) {
    if (door->name != doorName || (mode != 0 && mode != 1)) continue;
    QLM_LOG_RAW(info, mode == 1 ? "open door" : "close door");
    QLM_LOG_RAW(info, "index = " + std::to_string(door->index));
    QLM_LOG_RAW(info, "doorinfo._do = " + std::to_string(door->_do));
    if (door->_do > kMaxCoilAddress) {
      QLM_LOG_RAW(error, "door " + door->name + ": DO " + std::to_string(door->_do) + " is no coil address");
    } else {
      const uint16_t address = static_cast<uint16_t>(door->_do);
      numbered(*door, [&](modbustcp& client) { return client.modbus_write_coil(address, mode == 1); });
    }
    // Means that name and mode matched a door, not that its output changed.
    switched = true;
  }
  if (!switched) QLM_LOG_RAW(error, kCallError);
}

void VyrDoorAdapter::pass() {
  const auto list = doors();
  if (list.empty()) {
    worker_.pause(timing_.idleWait, true);
    return;
  }
  for (const auto& door : list) {
    // The exchange consumes the flag once, and testing it before each door lets a scene change
    // take effect in the middle of a walk. Doors of the older copy are then skipped by pollDoor as
    // retired.
    if (_sceneChanged.exchange(false)) {
      std::lock_guard<std::mutex> lock(mutex_);
      modbus_close();
    }
    pollDoor(door);
    // Checked between doors, so that stopping doesn't have to wait for the rest of the list.
    if (worker_.stopping()) return;
  }
}

// The lock is taken in short sections with the waits and publishing between them, so a queued call
// can use the doors meanwhile. The door may be replaced in each gap, hence the retired check
// whenever the lock is taken again.
void VyrDoorAdapter::pollDoor(const std::shared_ptr<door_info>& door) {
  Message_DoorsStatus status;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (door->retired) return;
    connected = door->connected();
    if (!connected) {
      auto* entry = dst.mutable_doors(door->index);
      entry->set_connected(false);
      entry->set_name(door->name);
      QLM_LOG_RAW(info, "not connect");
      status = dst;
    }
  }
  if (!connected) {
    // The lost link is published before the wait and the connection attempt, so subscribers
    // needn't wait for their outcome.
    publishCopy(status);
    if (!worker_.pause(timing_.reconnectWait)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (door->retired) return;
    connected = modbus_connect(*door);
  }
  if (!connected) return;
  if (!worker_.pause(timing_.readWait)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (door->retired) return;
    DoorInfo(*door);
    status = dst;
  }
  publishCopy(status);
}

void VyrDoorAdapter::publishCopy(const Message_DoorsStatus& status) { publishTopic(status); }
