// The robots-status document: the fleet as the robots report it, the
// dispatcher's view of each robot, the site digest, the dynamic obstacles and
// the process's own conditions, rebuilt by robotsStatusLoop. The rebuild
// assembles a new document without the document's lock, taking the other
// caches' locks one at a time, and swaps it in under the exclusive lock, so
// readers wait for a swap, never for a rebuild. The compact text is written
// once per rebuild, before the swap, and shared by every reader
// (robotsStatusText).
#include "robots_status.h"

#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "message_json.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "vyr_order_adapter.h"

namespace vyr {

using json = nlohmann::json;
namespace pb = qlm::protocol::vyr;

// Each parameter's text is tried as JSON, so "12.5" becomes a number and "true" a boolean; text
// that does not parse is kept as a string. A later parameter with the same key replaces an earlier
// one.
void robotParamsToJson(const pb::Message_RobotStatus& status, json& out) {
  for (const auto& param : status.params()) {
    json parsed = json::parse(param.string_value(), nullptr, false);
    out[param.key()] = parsed.is_discarded() ? json(param.string_value()) : std::move(parsed);
  }
}

// The key is written to `to` in every case, as null when `from` is no object or lacks it, so the
// documents built with it keep a fixed set of keys.
void copyJsonKey(const json& from, const std::string& key, json& to) {
  if (from.is_object()) {
    auto it = from.find(key);
    if (it != from.end() && !it->is_null()) {
      to[key] = *it;
      return;
    }
  }
  to[key] = nullptr;
}

namespace {

// A code key: 1 to 18 decimal digits (fits a signed 64-bit integer).
bool decimalCode(const std::string& key, int64_t& code) {
  // With at most 18 digits the value stays below 10^18, so the multiplication below cannot
  // overflow. Leading zeros are accepted: "042" gives 42.
  if (key.empty() || key.size() > 18) return false;
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  code = value;
  return true;
}

uint64_t timesOf(const json& element) {
  auto it = element.find("times");
  if (it == element.end()) return 0;
  // Asked first because the library counts unsigned numbers as integers too; the signed branch is
  // then left with the rest, where negatives become 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The bound lies just under 2^64 (about 1.845e19), beyond which the cast would be undefined.
    // NaN fails the comparison and gives 0; 2.9 gives 2.
    return (v >= 0 && v < 1.8e19) ? static_cast<uint64_t>(v) : 0;
  }
  return 0;
}

std::string descOf(const json& element) {
  auto it = element.find("desc");
  return (it != element.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Writes records in the shape errorListToJson reads: the code is itself a key and its value the
// time in seconds, as in {"1001": 500, "desc": "...", "times": 3}. The map's order puts lower
// codes first. A template, so the maps may hold different record types.
template <typename Record>
json errorList(const std::map<uint16_t, Record>& records) {
  json list = json::array();
  for (const auto& entry : records) {
    const auto raised =
        std::chrono::duration_cast<std::chrono::seconds>(entry.second.getTimePoint().time_since_epoch()).count();
    json element = json::object();
    // A time before the clock's epoch is written as 0, since a negative number would wrap in the
    // unsigned cast.
    element[std::to_string(entry.first)] = static_cast<uint64_t>(std::max<int64_t>(0, raised));
    element["desc"] = entry.second.description();
    element["times"] = static_cast<uint64_t>(entry.second.count());
    list.push_back(std::move(element));
  }
  return list;
}

// The order matters: qlmReportOf pairs these names by index with the robot's four list texts.
const char* const kLists[] = {"fatals", "errors", "warnings", "notices"};

// A robot's error list text: the parsed JSON, or an empty array.
json parsedList(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  // Only malformed text becomes an empty array. Valid JSON of another kind passes through, which
  // is why errorListToJson and nonEmptyList check for an array themselves.
  return parsed.is_discarded() ? json::array() : parsed;
}

// Like parsedList, with an empty object for malformed text; valid JSON that is not an object is
// returned as it is.
json parsedObject(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

bool nonEmptyList(const json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_array() && !it->empty();
}

// Only a JSON boolean counts. The null that copyJsonKey writes for a missing parameter, the number
// 1 and a quoted text are all false.
bool isTrue(const json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void poseAndMotionToJson(const pb::Message_RobotStatus& s, const json& params, json& report) {
  const auto& where = s.localization();
  report["x"] = roundTo(where.x(), 4);
  report["y"] = roundTo(where.y(), 4);
  report["angle"] = roundTo(where.angle(), 4);
  const auto& moves = s.moves_status();
  report["current_station"] = moves.closest_target();
  report["last_station"] = moves.task_status_package().source_name();
  report["confidence"] = roundTo(where.confidence(), 4);
  // The motion values come from the robot's parameters and not from the message's own fields, so
  // they are copied unrounded.
  for (const char* key : {"vx", "vy", "w", "steer"}) copyJsonKey(params, key, report);
  report["battery_level"] = roundTo(s.battery().percetage(), 3);
}

json ioNodes(const google::protobuf::RepeatedPtrField<qlm::protocol::Message_IONode>& nodes) {
  json list = json::array();
  // Each inner pair starts with a string, so the library builds an object from the braces, not an
  // array of arrays.
  for (const auto& node : nodes) list.push_back({{"id", node.id()}, {"status", node.status()}});
  return list;
}

// Turns the code from a key into a value: {"1001": 500, "desc": "x", "times": 3} becomes {"code":
// 1001, "timestamp": 500, "desc": "x", "times": 3}. Anything but an array gives an empty list, and
// elements that are not objects are dropped.
json errorListToJson(const json& list) {
  json alarms = json::array();
  if (!list.is_array()) return alarms;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    json alarm = {{"desc", descOf(element)}, {"times", timesOf(element)}};
    for (auto it = element.begin(); it != element.end(); ++it) {
      int64_t code = 0;
      // Keys that are not decimal codes are ignored. Should an element hold several codes, the
      // last in key order stays; keys sort as text, so "9" comes after "10" and wins.
      if (it.key() == "desc" || it.key() == "times" || !decimalCode(it.key(), code)) continue;
      alarm["code"] = code;
      alarm["timestamp"] = it.value();
    }
    // An element without a code key is still listed, but without "code" and "timestamp".
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

// Writes the process's own conditions, not a robot's, under the same four names the robot reports
// use, so errorListToJson can flatten both.
void errorCodesToJson(json& target) {
  const qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  target["fatals"] = errorList(codes->fatals());
  target["errors"] = errorList(codes->errors());
  target["warnings"] = errorList(codes->warnings());
  target["notices"] = errorList(codes->notices());
}

double roundTo(double v, int decimals) {
  // Outside this range the value is returned unrounded. Negative decimals round to tens, hundreds
  // and so on: 1234 with -2 gives 1200.
  if (decimals < -37 || decimals > 37) return v;
  const double m = std::pow(10.0, decimals);
  const double scaled = v * m;
  // Halves go away from zero on both sides: 1.25 to one decimal scales to 12.5 and gives 1.3, and
  // -1.25 gives -1.3.
  const double rounded = (scaled > 0 ? std::floor(scaled + 0.5) : std::ceil(scaled - 0.5)) / m;
  // Zero and small negatives round to 0, written "0.0" rather than "-0.0".
  return rounded == 0.0 ? 0.0 : rounded;
}

json messageToJson(const google::protobuf::Message& message) {
  // The direct walk gives the same value without writing and parsing text;
  // what it declines is printed.
  json direct;
  if (messageToJsonDirect(message, direct)) return direct;
  return printedMessageJson(message);
}

json printedMessageJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // messageToJsonDirect reproduces the output of exactly these options. Changing one here alone
  // would make a message's JSON depend on which of the two ways handled it.
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = true;
  options.preserve_proto_field_names = true;
  std::string text;
  // A message that cannot be printed gives an empty object, as does text that cannot be parsed, so
  // callers need no error path.
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) return json::object();
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

std::string compactJson(const json& document) {
  // The indent of -1 puts everything on one line, and non-ASCII characters are written as they
  // are. Invalid UTF-8, which a robot's strings may contain, is replaced; the library's default
  // handler would throw and end the rebuild.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vyr

namespace {

using json = nlohmann::json;
namespace pb = qlm::protocol::vyr;
using vyr::kLists;
using vyr::parsedList;
using vyr::parsedObject;
using vyr::nonEmptyList;
using vyr::isTrue;
using vyr::ioNodes;

// Parameters copied into a robot's "basic_info"; one the robot does not report appears there as
// null.
const char* const kParamKeysOfInfo1[] = {"ip", "model", "version"};
const char* const kParamKeysOfInfo2[] = {"dsp_version", "robot_note", "controller_temp", "controller_humi",
                                         "controller_voltage"};

json chassisOf(const qlm::protocol::Message_MoveStatus& moves) {
  const auto& shape = moves.robot_shape();
  return {{"shape", shape.shape()},   {"head", shape.head()},     {"tail", shape.tail()},
          {"width", shape.width()},   {"radius", shape.radius()}, {"goods_region", vyr::messageToJson(moves.goods_region())}};
}

json undispatchableReasonOf(const pb::Message_DispatchableReason& reason) {
  // The enum is written as its number, the same form messageToJson gives enums.
  return {{"dispatchable_status", static_cast<int>(reason.dispatchable_status())},
          {"disconnect", reason.disconnect()},
          {"unlock", reason.unlock()},
          {"low_battery", reason.low_battery()},
          {"unconfirmed_reloc", reason.unconfirmed_reloc()},
          {"current_map_invalid", reason.cur_map_invalid()},
          {"suspended", reason.suspended()}};
}

// "qlm_report": the robot's own report.
json qlmReportOf(const pb::Message_RobotStatus& s, const json& params) {
  using vyr::copyJsonKey;
  using vyr::roundTo;
  json report = json::object();
  report["received_on"] = vyr::messageToJson(s.header());
  for (const char* key : {"emergency", "soft_emc", "brake"}) copyJsonKey(params, key, report);
  // Must stay in the order of kLists, because the loop below joins the two by index.
  const std::string* lists[] = {&s.fatals(), &s.errors(), &s.warnings(), &s.notices()};
  json alarms = json::object();
  for (size_t i = 0; i < 4; ++i) {
    // The list is kept as the robot sent it, and a flattened copy goes under "alarms" for readers
    // that want the code as a value.
    report[kLists[i]] = parsedList(*lists[i]);
    alarms[kLists[i]] = vyr::errorListToJson(report[kLists[i]]);
  }
  report["alarms"] = std::move(alarms);
  vyr::poseAndMotionToJson(s, params, report);
  const auto& moves = s.moves_status();
  const auto& battery = s.battery();
  for (const char* key : {"odo", "today_odo", "time", "total_time"}) copyJsonKey(params, key, report);
  report["blocked"] = moves.blocked();
  // "block_reason" exists only while the robot is blocked, so readers must check "blocked" or the
  // key's presence first.
  if (moves.blocked()) report["block_reason"] = moves.block_reason();
  report["voltage"] = roundTo(battery.charge_voltage(), 3);
  report["current"] = roundTo(battery.charge_current(), 3);
  report["info"] = parsedObject(moves.info());
  for (const char* key : {"arm_info", "fork", "roller", "jack"}) copyJsonKey(params, key, report);
  report["DO"] = ioNodes(s.do_());
  report["DI"] = ioNodes(s.di());
  report["requestVoltage"] = roundTo(battery.max_charge_voltage(), 3);
  report["requestCurrent"] = roundTo(battery.max_charge_current(), 3);
  report["charging"] = battery.is_charging();
  report["current_map"] = s.current_map();
  report["current_map_md5"] = s.current_map_md5();
  report["lock_info"] = vyr::messageToJson(s.lock_info());
  report["reloc_status"] = s.reloc_status();
  report["total_containers"] = moves.containers_size();
  json containers = json::array();
  int available = 0;
  for (const auto& container : moves.containers()) {
    containers.push_back(vyr::messageToJson(container));
    // Available means without goods: of 4 containers with 1 loaded, "total_containers" is 4 and
    // "available_containers" 3.
    if (!container.has_goods()) ++available;
  }
  report["containers"] = std::move(containers);
  report["available_containers"] = available;
  return report;
}

}  // namespace

// Only the pointer is copied under the lock. The text is never changed after it is published, so a
// reader may go on using it after a later swap.
std::shared_ptr<const std::string> VyrOrderAdapter::robotsStatusText() const {
  std::shared_lock<std::shared_mutex> lock(robotsStatusMutex_);
  return robotsStatusText_;
}

// Copies the whole document while holding the shared lock, so a swap has to wait for the copy;
// robotsStatusText() holds the lock far more briefly.
nlohmann::json VyrOrderAdapter::robotsStatus() const {
  std::shared_lock<std::shared_mutex> lock(robotsStatusMutex_);
  return robotsStatusCache_;
}

VyrOrderAdapter::RobotsStatusTimes VyrOrderAdapter::robotsStatusTimes() const {
  // The two values are loaded separately, so a call made while a rebuild stores them may get one
  // from each of two rebuilds.
  return {std::chrono::nanoseconds(robotsStatusBuildNs_.load()), std::chrono::nanoseconds(robotsStatusLockedNs_.load())};
}

nlohmann::json VyrOrderAdapter::robotEntry(const pb::Message_RobotStatus& s,
                                          const pb::Message_RobotdispatcherStauts* dispatcher) {
  using vyr::copyJsonKey;
  json params = json::object();
  // Parsed once up front, because the basic info, the report and the entry itself all read from
  // these parameters.
  vyr::robotParamsToJson(s, params);

  json info = json::object();
  for (const char* key : kParamKeysOfInfo1) copyJsonKey(params, key, info);
  info["current_map"] = s.current_map();
  for (const char* key : kParamKeysOfInfo2) copyJsonKey(params, key, info);
  {
    // This lock and the one for the groups each have their own block, so one is released before
    // the next is taken. A robot without an area gets null, one without a group an empty string.
    std::lock_guard<std::mutex> lock(currentAreasMutex_);
    auto it = currentAreas_.find(s.uuid());
    info["current_area"] = it != currentAreas_.end() ? it->second : json();
  }
  {
    std::lock_guard<std::mutex> lock(currentGroupsMutex_);
    auto it = currentGroups_.find(s.uuid());
    info["current_group"] = it != currentGroups_.end() ? it->second : std::string();
  }

  json report = qlmReportOf(s, params);
  json entry = json::object();
  copyJsonKey(params, "network_delay", entry);
  copyJsonKey(params, "vehicle_id", entry);
  entry["uuid"] = s.uuid();
  entry["basic_info"] = std::move(info);
  entry["lock_info"] = vyr::messageToJson(s.lock_info());
  // A robot the dispatcher does not list has none of these keys at all, rather than nulls or
  // defaults.
  if (dispatcher) {
    entry["dispatchable"] = dispatcher->is_under_control();
    entry["current_order"] = currentOrderOf(s.uuid(), dispatcher->cur_order());
    entry["undispatchable_reason"] = undispatchableReasonOf(dispatcher->undispatchable_reason());
    QLM_LOG(debug, s.uuid(), "dispatchableStatus", dispatcher->is_under_control(),
            vyr::compactJson(entry["undispatchable_reason"]));
    json occupied = json::array();
    for (const auto& area : dispatcher->area_resources_occupied()) occupied.push_back(vyr::messageToJson(area));
    entry["area_resources_occupied"] = std::move(occupied);
    entry["procBusiness"] = dispatcher->procbusiness();
  }
  entry["chassis"] = chassisOf(s.moves_status());
  entry["connection_status"] = s.connection_status();
  {
    std::shared_lock<std::shared_mutex> lock(changeRecordsMutex_);
    auto it = changeRecords_.find(s.uuid());
    entry["changes"] = it != changeRecords_.end() ? it->second : json::object();
  }
  // Has to be worked out before `report` is moved into the entry below, which leaves it without
  // its lists.
  bool isError = nonEmptyList(report, "fatals") || nonEmptyList(report, "errors");
  // With the setting on, a pressed emergency or soft stop also marks the robot as in error, even
  // when its fatal and error lists are empty.
  if (RegardEmergencyAsError.get()) isError = isError || isTrue(report, "emergency") || isTrue(report, "soft_emc");
  entry["qlm_report"] = std::move(report);
  entry["is_error"] = isError;
  return entry;
}

// Keeps the parsed order per robot, so unchanged text is not parsed again at each rebuild. The
// reference leads into parsedOrders_ and holds until the entry is erased; robotEntry copies the
// value at once.
const json& VyrOrderAdapter::currentOrderOf(const std::string& robot, const std::string& text) {
  auto found = parsedOrders_.try_emplace(robot);
  ParsedOrder& kept = found.first->second;
  // A newly inserted entry is parsed whatever the comparison says, so its value always comes from
  // parsedObject.
  if (found.second || kept.text != text) {
    kept.text = text;
    kept.value = parsedObject(text);
  }
  // Marks the entry as used in this rebuild; updateRobotsStatus erases the ones that lack the
  // current number.
  kept.rebuild = rebuilds_;
  return kept.value;
}

void VyrOrderAdapter::updateRobotsStatus() {
  // Lets one rebuild run at a time. The rebuild number and parsedOrders_ are changed under this
  // lock and have none of their own here.
  std::lock_guard<std::mutex> rebuilding(rebuildMutex_);
  const auto start = std::chrono::steady_clock::now();
  ++rebuilds_;
  // The last deliveries are read where the subscriptions keep them, not
  // copied: they stay as they are while held here, and go back to their
  // subscriptions when the entries are built.
  auto robots = peekSubscriberData<pb::Message_RobotsStatus>();
  auto dispatcher = peekSubscriberData<pb::Message_DispatcherStatus>();
  // Before any delivery the empty default message stands in, so the document is still built, with
  // an empty "report".
  const pb::Message_RobotsStatus& fleet = robots ? *robots : pb::Message_RobotsStatus::default_instance();
  // The dispatcher's first entry per robot.
  std::unordered_map<std::string, const pb::Message_RobotdispatcherStauts*> controlled;
  if (dispatcher) {
    for (const auto& robot : dispatcher->robots()) controlled.emplace(robot.uuid(), &robot);
  }

  json document = json::object();
  json report = json::array();
  for (const auto& s : fleet.robots_status()) {
    auto it = controlled.find(s.uuid());
    report.push_back(robotEntry(s, it != controlled.end() ? it->second : nullptr));
  }
  document["report"] = std::move(report);
  // The map's pointers lead into the dispatcher's message, so they are dropped before it is given
  // back. The report holds its own JSON values and does not need the message any more.
  controlled.clear();
  releaseSubscriberData(robots);
  releaseSubscriberData(dispatcher);
  // Drops orders not asked for in this rebuild, such as those of robots that have left the fleet
  // or the dispatcher's list, so the cache does not grow with every robot ever seen.
  for (auto it = parsedOrders_.begin(); it != parsedOrders_.end();) {
    it = it->second.rebuild == rebuilds_ ? std::next(it) : parsedOrders_.erase(it);
  }
  document["scene_md5"] = sceneMd5();
  json obstacles = json::object();
  {
    std::shared_lock<std::shared_mutex> lock(dynamicObstaclesMutex_);
    for (const auto& area : dynamicObstacles_) {
      QLM_LOG(info, "obstacles", area.first, vyr::compactJson(area.second));
      obstacles[area.first] = area.second;
    }
  }
  document["dynamic_obstacle"] = std::move(obstacles);
  // Must come before the alarms, which are derived from the four lists this writes.
  vyr::errorCodesToJson(document);
  json alarms = json::object();
  for (const char* list : kLists) alarms[list] = vyr::errorListToJson(document[list]);
  document["alarms"] = std::move(alarms);

  // Written once here, so readers only copy a pointer under the lock.
  auto text = std::make_shared<const std::string>(vyr::compactJson(document));
  // Taken before the lock is requested, so the locked time below includes waiting for readers to
  // finish as well as the swap itself.
  const auto built = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::shared_mutex> lock(robotsStatusMutex_);
    // Swapping takes constant time whatever the document's size and leaves the old one in the
    // local variable. Document and text change under the same lock, so they always belong to the
    // same rebuild.
    robotsStatusCache_.swap(document);
    robotsStatusText_.swap(text);
  }
  const auto swapped = std::chrono::steady_clock::now();
  robotsStatusBuildNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(built - start).count());
  robotsStatusLockedNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(swapped - built).count());
  // The old document goes here, outside the lock.
  document = json();
  // This total also covers freeing the old document, which neither of the two stored times
  // includes.
  QLM_LOG(debug, "UpdateRobotsStatus",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
