// The lift adapter's life cycle, scene reading, service and polling worker
// (see vyr_lift_adapter.h).
#include "vyr_lift_adapter.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "scene/scene.h"
#include "utils/logger/logger.h"
#include "utils/properties.h"

using qlm::protocol::vyr::Message_LiftsStatus;

namespace {

constexpr const char* kCloseDoorTarget = "CLOSEDOOR";
// Calls by area use this run mode both for the check of the layer and for the queued run, so the
// two must stay the same value.
constexpr int kHoistRunMode = 0;

// Each inner pair that starts with a string becomes a key and its value, so the nested braces give
// one JSON object, with "tip" as an object inside it.
nlohmann::json property(const std::string& type, nlohmann::json value, const std::string& zh, const std::string& en) {
  return {{"type", type}, {"value", std::move(value)}, {"required", true}, {"tip", {{"zh", zh}, {"en", en}}}};
}

// The scene-object template of a lift as this plug-in reads it.
void registerTemplate() {
  // Built apart from the other properties because it alone carries "ranges". The bounds match what
  // get_hoist_info accepts: port 0 is skipped there, and 65535 is the largest 16-bit port.
  nlohmann::json port = property("uint32", 502, "提升机 Modbus 端口", "Modbus port of a lift");
  port["ranges"] = nlohmann::json::array({1, 65535});
  // The default of areaFloorTable is dumped to text because the property is a string that holds
  // JSON, not a nested object. get_hoist_info hands that text to AreaFloorTable::parse.
  const nlohmann::json properties = {
      {"ip", property("string", "127.0.0.1", "提升机 ip", "ip address of a lift")},
      {"port", port},
      {"protocolname", property("string", "modbus", "提升机所用的协议", "modbus")},
      {"areaFloorTable", property("string", nlohmann::json{{"area", "floor num"}}.dump(), "提升机对应楼层表(json)", "")}};
  std::string error;
  // A failed merge is only logged; the adapter is still built and reads its lifts from the scene
  // as usual.
  if (!qlm::utils::Properties::Instance()->merge({{"Message_Lift", {{"properties", properties}}}}, error)) {
    QLM_LOG_RAW(error, "the lift template could not be registered: " + error);
  }
}

}  // namespace

// The worker is only set up here, with the handler for a failing pass; run() starts it once the
// lists are filled.
VyrLiftAdapter::VyrLiftAdapter(const LiftTiming& timing)
    : timing_(timing), worker_(timing.idleWait, [](const std::string& why) {
        QLM_LOG_RAW(error, "lift polling pass failed: " + why);
      }) {
  registerTemplate();
}

// The scene slot is disconnected first, so that a later scene change does not fill the lists with
// new drivers while the old ones are being retired.
VyrLiftAdapter::~VyrLiftAdapter() {
  sceneConnection_.disconnect();
  std::vector<std::shared_ptr<Hoist>> hoists;
  std::vector<std::shared_ptr<JBO>> jbos;
  {
    // Emptying the lists under the lock means that a pass starting after this finds no driver and
    // idles. A pass already under way holds its own shared pointers, so its drivers stay alive
    // until it ends.
    std::lock_guard<std::mutex> lock(listMutex_);
    hoists.swap(_hoists);
    jbos.swap(_jbos);
  }
  // Retired first, so that a worker in a connect or a run lets go soon.
  for (const auto& h : hoists) h->retire();
  for (const auto& j : jbos) j->retire();
  // The pass uses this object's members, so the worker must be stopped before they are destroyed.
  worker_.stop();
}

void VyrLiftAdapter::loadFromConfigFile() { QLM_LOG_RAW(warning, "VyrLiftAdapter::loadFromConfigFile()"); }

// Must come before run(), whose worker publishes from its first pass on. Assigning to the scoped
// connection drops an earlier one, so a repeated call still leaves a single scene slot.
void VyrLiftAdapter::setSubscriberCallBack() {
  createPublisher<Message_LiftsStatus>();
  setServiceCallBack(kService, &VyrLiftAdapter::CallLiftService);
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](const qlm::protocol::vyr::Message_Scene_Changes& notice) { sceneChangeCallback(notice); });
}

// The lists are filled before the worker starts, so the first pass already finds the lifts instead
// of idling.
void VyrLiftAdapter::run() {
  QLM_LOG_RAW(warning, "VyrLiftAdapter::run()");
  get_hoist_info();
  worker_.start([this] { pass(); });
}

// The notice's content is not looked at: any change rereads the whole scene. The flag makes the
// next pass close links that are still open.
void VyrLiftAdapter::sceneChangeCallback(const qlm::protocol::vyr::Message_Scene_Changes&) {
  get_hoist_info();
  _sceneChanged = true;
  worker_.wake();
}

// Builds both lists completely before taking the lock, then swaps them in. Each usable lift gets a
// new driver even if nothing about it changed, so calls made after the swap go to the new one.
void VyrLiftAdapter::get_hoist_info() {
  // A copy, so the loop reads one fixed state of the scene while other threads may change it.
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  QLM_LOG_RAW(info, "scene.lifts_size() = " + std::to_string(scene.lifts_size()));
  // Holds a plain `this`: the adapter must outlive every call a driver makes through it.
  const Hoist::Publish publish = [this](const Message_LiftsStatus& status) { publishLift(status); };
  std::vector<std::shared_ptr<Hoist>> hoists;
  std::vector<std::shared_ptr<JBO>> jbos;
  for (const auto& lift : scene.lifts()) {
    const std::string& name = lift.name();
    std::string ip;
    std::string protocol;
    std::string table;
    uint16_t port = 0;
    for (const auto& p : lift.property()) {
      if (p.key() == "ip") {
        ip = p.string_value();
      } else if (p.key() == "port") {
        // Another value type gives 0; used as a 16-bit port.
        port = p.oneof_value_case() == qlm::protocol::Message_MapProperty::kUint32Value
                   ? static_cast<uint16_t>(p.uint32_value())
                   : 0;
      } else if (p.key() == "protocolname") {
        protocol = p.string_value();
      } else if (p.key() == "areaFloorTable") {
        table = p.string_value();
      }
    }
    QLM_LOG_RAW(info, "_liftName = " + name + " _liftIP = " + ip + " _liftPort = " + std::to_string(port) +
                          " _protocolname = " + protocol);
    // Without an address, a port or a name there is nothing to connect to or to call, so no driver
    // is made. The line above is written first, so a skipped lift still shows in the log.
    if (ip.empty() || port == 0 || name.empty()) continue;
    AreaFloorTable floors;
    std::string why;
    // An absent table is no error. With a table that cannot be parsed the lift still gets its
    // driver, which is polled and takes calls that carry a mode.
    if (!table.empty() && !AreaFloorTable::parse(table, floors, why)) {
      QLM_LOG_RAW(error, "lift " + name + ": areaFloorTable is unusable (" + why +
                             "), calls to an area are refused");
    }
    // The match is exact. A lift with another protocol gets no driver, and callArea then refuses
    // it as not driven by this plug-in.
    if (protocol == "modbus") {
      QLM_LOG_RAW(info, "modbus new");
      hoists.push_back(std::make_shared<Hoist>(name, ip, port, publish, timing_, std::move(floors)));
    } else if (protocol == "tcp") {
      QLM_LOG_RAW(info, "tcp new");
      jbos.push_back(std::make_shared<JBO>(name, port, ip, publish, timing_, std::move(floors)));
    }
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    hoists.swap(_hoists);
    jbos.swap(_jbos);
  }
  // `hoists` and `jbos` now hold the replaced drivers: their links close
  // here; a worker or call still holding one finds it retired.
  for (const auto& h : hoists) h->retire();
  for (const auto& j : jbos) j->retire();
}

std::vector<std::shared_ptr<Hoist>> VyrLiftAdapter::hoists() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return _hoists;
}

std::vector<std::shared_ptr<JBO>> VyrLiftAdapter::jbos() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return _jbos;
}

void VyrLiftAdapter::CallLiftService(std::string liftName, std::string target, std::string mode) {
  if (mode.empty()) {
    callArea(liftName, target);
    return;
  }
  int value = 0;
  const char* end = mode.data() + mode.size();
  const auto parsed = std::from_chars(mode.data(), end, value);
  // Both tests are needed: "2x" parses as 2 but stops before the x, and a number too large for int
  // sets the error code. Neither is passed on.
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    QLM_LOG_RAW(error, "CallLift refused: the mode " + mode + " of the call for the lift " + liftName +
                           " is not a number");
    return;
  }
  CallLift(liftName, target, value);
}

// Walks both kinds of driver and queues the call on each one of that name. The first refusal ends
// the walk, but calls queued before it stay queued.
bool VyrLiftAdapter::callArea(const std::string& liftName, const std::string& area) {
  QLM_LOG_RAW(info, "CallLift liftName = " + liftName + " areaName = " + area);
  const auto refuse = [&](const std::string& why) {
    QLM_LOG_RAW(error, "CallLift refused: lift " + liftName + ", area " + area + ": " + why);
    return false;
  };
  bool found = false;
  for (const auto& jbo : jbos()) {
    if (jbo->name != liftName) continue;
    found = true;
    const bool close = area == kCloseDoorTarget;
    // With the table {"Floor2":"2"} the area "Floor2" gives floor "2" and a go-to-floor call.
    // Closing the door needs no floor, so the table is not asked and an empty text is passed.
    const std::string floor = close ? std::string() : jbo->floors.floorOf(area);
    if (!close && floor.empty()) return refuse("its areaFloorTable has no floor for the area");
    if (!jbo->postCall(floor, close ? JBO::kCloseDoor : JBO::kGoToFloor)) {
      return refuse("too many calls wait for the lift, this one is dropped");
    }
  }
  for (const auto& hoist : hoists()) {
    if (hoist->name() != liftName) continue;
    found = true;
    // The lift already counts as found, so the call returns true although nothing was queued.
    if (area == kCloseDoorTarget) continue;  // a hoist has no door to close
    const std::string layer = hoist->floors.floorOf(area);
    int32_t number = 0;
    uint32_t code = 0;
    // Checked before queueing, so that the caller learns of a bad layer at once. A table entry
    // "Roof":"x" gives layer "x", which is refused; an unmapped area gives an empty one. The
    // number and code serve only this check, since postRun takes the layer.
    if (!GLOBAL::hoistTargetCode(layer, kHoistRunMode, number, code)) {
      return refuse(layer.empty() ? "its areaFloorTable has no floor for the area"
                                  : "its floor " + layer + " is no layer of the hoist");
    }
    if (!hoist->postRun(layer, kHoistRunMode)) return refuse("too many calls wait for the lift, this one is dropped");
  }
  if (!found) return refuse("no lift of that name is driven by this plug-in");
  return true;
}

// Target and mode go to the driver as they are. The name is compared first, so only a matching
// driver is asked to queue; a name that matches none leaves just the "in" and "out" lines.
void VyrLiftAdapter::CallLift(const std::string& liftName, const std::string& target, int mode) {
  QLM_LOG_RAW(warning, "CallLift in");
  for (const auto& jbo : jbos()) {
    if (jbo->name == liftName && !jbo->postCall(target, mode)) {
      QLM_LOG_RAW(warning, "CallLift: too many calls wait for the lift " + liftName + ", this one is dropped");
    }
  }
  for (const auto& hoist : hoists()) {
    if (hoist->name() == liftName && !hoist->postRun(target, mode)) {
      QLM_LOG_RAW(warning, "CallLift: too many calls wait for the lift " + liftName + ", this one is dropped");
    }
  }
  QLM_LOG_RAW(warning, "CallLift out");
}

// One round over all lifts, with a pause for each. With waits of 20 ms connected and 30 ms
// unconnected, one lift of each kind makes a round of at least 50 ms, so more lifts mean a slower
// refresh of each.
void VyrLiftAdapter::pass() {
  const auto jbos = this->jbos();
  const auto hoists = this->hoists();
  // Reading and clearing in one step keeps a change that arrives during this pass for the next
  // one. A link closed here is seen as unconnected by the polls below, which report it and connect
  // again.
  if (_sceneChanged.exchange(false)) {
    for (const auto& j : jbos) {
      if (j->connected()) j->close();
    }
    for (const auto& h : hoists) {
      if (h->connected()) h->close();
    }
  }
  // Without this pause a scene with no lifts would make the worker spin.
  if (jbos.empty() && hoists.empty()) {
    worker_.pause(timing_.idleWait, true);
    return;
  }
  for (const auto& j : jbos) pollController(*j);
  for (const auto& h : hoists) pollHoist(*h);
}

// Either queries or connects in one pass, never both. A pause that returns false ends the poll
// before any traffic. A failed query is only logged; the next pass asks connected() again and
// decides from that.
void VyrLiftAdapter::pollController(JBO& jbo) {
  if (jbo.connected()) {
    if (!worker_.pause(timing_.connectedWait)) return;
    if (!jbo.exchange("", JBO::kStatusQuery)) QLM_LOG_RAW(info, "send data error");
    return;
  }
  publishUnconnected(jbo.name);
  if (!worker_.pause(timing_.unconnectedWait)) return;
  jbo.connect();
}

// Takes the same steps as pollController. The unconnected state is published before the wait and
// the attempt, so subscribers learn of it without waiting for connect() to return.
void VyrLiftAdapter::pollHoist(Hoist& hoist) {
  if (hoist.connected()) {
    if (!worker_.pause(timing_.connectedWait)) return;
    GLOBAL::Hoist_GetInfo(hoist);
    return;
  }
  publishUnconnected(hoist.name());
  if (!worker_.pause(timing_.unconnectedWait)) return;
  hoist.connect();
}

void VyrLiftAdapter::publishUnconnected(const std::string& name) {
  Message_LiftsStatus status;
  auto* lift = status.add_lifts();
  lift->set_name(name);
  lift->set_connection_status(0);
  lift->set_available(false);
  publishLift(status);
}

// The drivers' callbacks and publishUnconnected both end here, so it can be called from several
// threads.
void VyrLiftAdapter::publishLift(const Message_LiftsStatus& status) { publishTopic(status); }
