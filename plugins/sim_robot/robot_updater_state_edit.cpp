// RobotUpdater: the operator's state edit of one simulated robot and the
// template that describes its fields. The order interface forwards both over
// HTTP; every text here is compact JSON with members in name order.
#include <sstream>
#include <string>
#include <vector>

#include "map_holder.h"
#include "robot_updater.h"
#include "sim_util.h"
#include "utils/logger/logger.h"

using nlohmann::json;

namespace {

// Applies one member of the command when present: reads it as T (a value of
// another JSON type throws the JSON library's type error), remembers the
// value before, sets the new one and records the change.
template <typename T, typename Get, typename Set>
void edit(const json& command, const char* key, const char* field, Get get, Set set, json& entries) {
  // find also gives end for a command that is not a JSON object, so such a command changes
  // nothing.
  const auto it = command.find(key);
  if (it == command.end()) return;
  // Both reads come before the set: a type error thrown here leaves the field unchanged, and the
  // old value must be taken before it is overwritten.
  const T value = it->template get<T>();
  const T before = get();
  set(value);
  entries.push_back(json{{"field", field}, {"new_value", value}, {"old_value", before}});
}

// The same for a plain member of the updater, recorded under the key.
template <typename T>
void editMember(const json& command, const char* key, T& member, json& entries) {
  edit<T>(
      command, key, key, [&] { return member; }, [&](const T& value) { member = value; }, entries);
}

json rangedField(const char* type, json ranges, json value) {
  return json{{"type", type}, {"ranges", std::move(ranges)}, {"value", std::move(value)}};
}

json plainField(const char* type, json value) { return json{{"type", type}, {"value", std::move(value)}}; }

}  // namespace

const std::string& RobotUpdater::updateStateCommandTemplate() {
  // Built once, also when two callers ask at the same time.
  static const std::string text = [] {
    json properties;
    // {0, 1} turns into the JSON array [0,1]. The properties come out sorted by name, whatever the
    // order of these lines.
    properties["battery_percentage"] = rangedField("double", {0, 1}, 0.99);
    properties["position"] = plainField("json", json{{"x", 0}, {"y", 0}});
    properties["blocked"] = plainField("bool", false);
    properties["speed"] = rangedField("double", {0, 100}, 2.0);
    properties["rotate_speed"] = rangedField("double", {0, 100}, 1.57);
    properties["emergency"] = plainField("bool", false);
    properties["connection_status"] = rangedField("uint32", {0, 1}, 1);
    properties["error"] = plainField("json", json::array({"54001"}));
    properties["fail_current_task"] = plainField("bool", false);
    properties["position_by_name"] = plainField("string", "AP1111");
    properties["charging"] = plainField("bool", false);
    properties["charge_speed"] = plainField("double", 0.0001);
    properties["angle"] = plainField("double", 0.0);
    properties["locked"] = plainField("bool", false);
    properties["task_battery_consumption"] = plainField("double", 0.0001);
    properties["no_task_battery_consumption"] = plainField("double", 0.0);
    properties["enable_battery_consumption"] = plainField("bool", false);
    properties["pause_upon_operation"] = plainField("bool", false);
    properties["pause_respect_wait"] = plainField("bool", false);
    properties["nickname"] = plainField("string", "systemV");
    return json{{"sim_robot_state", {{"properties", std::move(properties)}}}}.dump();
  }();
  return text;
}

// Applies the members in the fixed order of the code, not in the order of the command, and
// collects an entry for each recorded change. Where two members touch the same state, this order
// decides the result.
std::string RobotUpdater::executeUpdateStateCommand(const json& command) {
  json reply{{"message", ""}, {"status", "ok"}};
  json entries = json::array();
  try {
    edit<double>(
        command, "battery_percentage", "battery_percentage", [&] { return m_battery.percetage(); },
        [&](double v) { m_battery.set_percetage(v); }, entries);

    const auto position = command.find("position");
    if (position != command.end()) {
      // Both coordinates are read before the position is set, so a missing y does not move the
      // robot halfway.
      const double x = position->at("x").get<double>();
      const double y = position->at("y").get<double>();
      json before{{"x", m_localization.x()}, {"y", m_localization.y()}};
      setNewPosition(x, y);
      entries.push_back(json{{"field", "position"}, {"new_value", {{"x", x}, {"y", y}}}, {"old_value", before}});
    }

    // Radians, as headingAtSample gives them. While the robot travels a curve, the next motion
    // step overwrites the value.
    edit<double>(
        command, "angle", "angle", [&] { return m_localization.angle(); },
        [&](double v) { m_localization.set_angle(v); }, entries);
    editMember(command, "blocked", m_blocked, entries);
    editMember(command, "speed", m_speed, entries);
    editMember(command, "rotate_speed", m_rotate_speed, entries);
    editMember(command, "emergency", m_emergency, entries);
    // "conntion_status" is the field name the operators' tools read.
    edit<uint32_t>(
        command, "connection_status", "conntion_status", [&] { return static_cast<uint32_t>(m_connection_status); },
        [&](uint32_t v) { m_connection_status = static_cast<int>(v); }, entries);

    const auto errorList = command.find("error");
    if (errorList != command.end()) {
      std::vector<std::string> codes;
      // The member is text that itself holds a JSON array, such as ["54001"], hence the second
      // parse. The codes are all read before setErrors, so a bad element leaves the old list in
      // place.
      for (const auto& code : json::parse(errorList->get<std::string>())) codes.push_back(code.get<std::string>());
      const std::vector<std::string> before = m_errors;
      setErrors(codes);
      std::ostringstream list;
      formatErrorList(list, codes);
      QLM_LOG_RAW(error, "new error code list: " + list.str());
      entries.push_back(json{{"field", "error"}, {"new_value", codes}, {"old_value", before}});
    }

    const auto fail = command.find("fail_current_task");
    // Comes after the error edit, which replaces the whole list and would wipe out the code added
    // here. With an empty error list, this member true and an unfinished task at the front,
    // m_errors ends up holding just 80000. No entry is added to the reply.
    if (fail != command.end() && fail->get<bool>()) failCurrentTask();

    const auto byName = command.find("position_by_name");
    if (byName != command.end()) {
      const std::string pointName = byName->get<std::string>();
      // Looks on the map the robot is on now, which a map switch may have changed. An empty name,
      // or a map or point that is not found, leaves the pose alone.
      const auto* map = pointName.empty() ? nullptr : simutil::MapHolder::instance()->getMap(m_map_name, m_group_name);
      if (map) {
        const auto* point = simutil::findPointByInstanceName(*map, pointName);
        if (point) {
          // Runs after the position member, so a point that is found wins when a command has both.
          // This change is not listed in updated_field_list.
          setNewPosition(point->pos().x(), point->pos().y());
        } else {
          QLM_LOG(debug, m_name, "UpdateSimRobotState", "NoPoint", pointName);
        }
      }
      QLM_LOG(debug, "SimUpdateState.position_by_name", pointName);
    }

    // Sets only the flag; the level changes in chargeBattery, which switches the flag off again
    // when the battery is full.
    edit<bool>(
        command, "charging", "charging", [&] { return m_battery.is_charging(); },
        [&](bool v) { m_battery.set_is_charging(v); }, entries);
    editMember(command, "charge_speed", m_charge_speed, entries);
    edit<bool>(
        command, "locked", "locked", [&] { return m_lock.locked(); }, [&](bool v) { m_lock.set_locked(v); },
        entries);
    edit<std::string>(
        command, "nickname", "nickname", [&] { return m_lock.nick_name(); },
        [&](const std::string& v) { m_lock.set_nick_name(v); }, entries);
    editMember(command, "enable_battery_consumption", m_consumption_enabled, entries);
    // update reads this flag on each step that reaches an operation, so a change also takes effect
    // in the middle of a running one.
    editMember(command, "pause_upon_operation", m_pause_upon_operation, entries);
    editMember(command, "pause_respect_wait", m_pause_respect_wait, entries);
  } catch (const std::exception& e) {
    // The entries gathered before the exception are not part of this reply.
    return json{{"error", e.what()}}.dump();
  }
  // The list is absent when no entry was recorded, which is also the case when only
  // fail_current_task or position_by_name was given.
  if (!entries.empty()) reply["updated_field_list"] = std::move(entries);
  return reply.dump();
}
