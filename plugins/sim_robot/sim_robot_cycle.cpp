// SimRobot: the simulation step, the published status and the start
// station.
#include <chrono>
#include <cstdint>

#include "map_holder.h"
#include "planning/numeric.h"
#include "sim_robot.h"
#include "sim_util.h"
#include "utils/logger/logger.h"

using nlohmann::json;
using qlm::protocol::Message_MoveStatus;

namespace {

// Advances the robot by one step per call, publishes its state and places it on a start station.
// runCycle lets the updater move, derives one task status from the updater's flags and writes it
// to the list entry with the current task id. getRobotStatus then copies that package and the
// updater's state into a message, so it shows the outcome of the last step that ran. Placing the
// robot falls back to kNowhere for both coordinates when the station is unknown.
const double kNowhere = 99999.;

// The steady clock does not jump when the system time is set, but its values are no calendar time
// and cannot be compared with wallClockMilliseconds.
uint64_t monotonicNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t wallClockMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void addParam(qlm::protocol::vyr::Message_RobotStatus& status, const std::string& key, const std::string& value) {
  auto* param = status.add_params();
  param->set_key(key);
  param->set_string_value(value);
}

}  // namespace

// The checks run in order of precedence: a blocked robot does not charge, and a charging robot
// does not drive. Each early return leaves the task status and the list entries as the last full
// step set them.
void SimRobot::runCycle() {
  RobotUpdater& u = m_updater;
  if (u.m_blocked) {
    QLM_LOG_RAW(debug, name + " blocked");
    return;
  }
  if (u.m_emergency) {
    QLM_LOG_RAW(debug, name + " emergency stop");
    return;
  }
  if (u.m_battery.is_charging()) {
    u.chargeBattery();
    return;
  }
  if (u.m_tasks.empty()) {
    QLM_LOG_RAW(debug, name + " is idle");
    // A cancel that finds no task is dropped here, otherwise it would hit the next task to be
    // queued.
    m_cancel_request = false;
    return;
  }
  QLM_LOG(debug, name, "SimRobotBeforeUpdate", u.m_localization.x(), u.m_localization.y(), u.m_localization.angle(),
          u.m_task_finished);
  u.update(u.m_speed, u.m_rotate_speed, u.m_update_interval_ms);
  // Later assignments win: cancelled over completed, completed over failed, failed over running. A
  // step that finishes the task while a cancel is pending is therefore reported as CANCELED.
  m_task_status = Message_MoveStatus::RUNNING;
  if (u.m_task_failed) {
    QLM_LOG(info, "SimMoveTaskFailed", name, u.m_task_id);
    m_task_status = Message_MoveStatus::FAILED;
  }
  if (u.m_task_finished) m_task_status = Message_MoveStatus::COMPLETED;
  if (m_cancel_request) {
    QLM_LOG_RAW(error, "Cancelling task");
    m_task_status = Message_MoveStatus::CANCELED;
    u.cancel();
    m_cancel_request = false;
  }
  // False means that the list holds no entry with this id; the step is only logged as an error and
  // goes on.
  if (!setTaskStatus(u.m_task_id, 0, m_task_status)) {
    QLM_LOG_RAW(error, "internal error: update task status list error");
  }
  // These replace the names executeMoveTask wrote for the task it took last, which may still be
  // waiting in the queue. The labels are not touched here.
  m_task_status_package.set_source_name(u.m_source_id);
  m_task_status_package.set_target_name(u.m_target_id);
  m_task_status_package.set_percentage(u.m_progress);
  m_task_status_package.set_closest_target(u.m_closest_target);
  QLM_LOG(debug, name, "runCycle", m_task_status_package.source_name(), m_task_status_package.target_name(),
          m_task_status_package.percentage());
}

// Changes the first entry with the id; executeMoveTask refuses ids already listed, so there is no
// second one.
bool SimRobot::setTaskStatus(const std::string& taskId, int32_t type, int32_t status) {
  for (auto& entry : *m_task_status_package.mutable_task_status_list()) {
    if (entry.task_id() != taskId) continue;
    entry.set_type(type);
    entry.set_status(static_cast<Message_MoveStatus::TaskStatus>(status));
    return true;
  }
  return false;
}

void SimRobot::getRobotStatus(qlm::protocol::vyr::Message_RobotStatus& status) const {
  const RobotUpdater& u = m_updater;
  status.set_uuid(name);
  // One reading serves both stamps, so data and publish time are equal.
  const uint64_t now = monotonicNanoseconds();
  status.mutable_header()->set_data_nsec(now);
  status.mutable_header()->set_pub_nsec(now);
  *status.mutable_lock_info() = u.m_lock;

  auto* move = status.mutable_moves_status();
  *move->mutable_task_status_package() = m_task_status_package;
  move->set_task_status(static_cast<Message_MoveStatus::TaskStatus>(m_task_status));
  *move->mutable_robot_shape() = m_shape;
  *move->mutable_goods_region() = u.m_goods_region;
  move->set_blocked(u.m_blocked);
  // Starting from an array makes a robot without containers report "trays":[] rather than null. A
  // tray's state is 0 with goods and 1 without.
  json trays = json::array();
  for (const auto& entry : u.m_containers) {
    const auto& container = entry.second;
    *move->add_containers() = container;
    json tray;
    tray["id"] = qlm::algorithm::stringToInt(container.container_name());
    tray["state"] = container.has_goods() ? 0 : 1;
    tray["goods"] = container.goods_id();
    trays.push_back(std::move(tray));
  }
  json info;
  info["pickingRobotInfo"]["trays"] = std::move(trays);
  // The info field is a string, so the nested object is stored as JSON text.
  move->set_info(info.dump());

  *status.mutable_battery() = u.m_battery;
  *status.mutable_localization() = u.m_localization;
  status.set_current_map(u.m_map_name);
  status.set_connection_status(static_cast<uint32_t>(u.m_connection_status));
  status.set_is_simulation(true);
  status.set_reloc_status(1);
  status.set_fatals("[]");
  json errors = json::array();
  const uint64_t raisedMs = wallClockMilliseconds();
  for (const auto& code : u.m_errors) {
    json error;
    // The error code is itself the key, and its value is the time of this call, the same for each
    // error in the message.
    error[code] = raisedMs;
    error["desc"] = "Sim Error";
    error["times"] = 1;
    errors.push_back(std::move(error));
  }
  status.set_errors(errors.dump());
  status.set_warnings("[]");
  status.set_notices("[]");
  addParam(status, "vehicle_id", name);
  addParam(status, "emergency", u.m_emergency ? "true" : "false");
  // A single key and value in double braces builds an object, not an array, so the parameter is an
  // object in text form.
  addParam(status, "jack", json{{"jack_height", u.m_jack_height}}.dump());
  addParam(status, "fork", json{{"fork_height", u.m_fork_height}}.dump());
  QLM_LOG(debug, name, "SimRobotStatus", u.m_localization.x(), u.m_localization.y(), u.m_localization.angle());
}

void SimRobot::setRobotPositionByInstanceName(const std::string& instanceName) {
  if (instanceName.empty()) {
    QLM_LOG_RAW(error, "Empty instance name, setting to (99999.,99999.)");
    m_updater.setNewPosition(kNowhere, kNowhere);
    return;
  }
  const qlm::protocol::Message_Map* map =
      simutil::MapHolder::instance()->getMap(m_updater.m_map_name, m_updater.m_group_name);
  // Without a map the robot stays where it is, unlike the unknown station below, which moves it to
  // kNowhere.
  if (!map) return;
  // Only instance names are searched here; a label, which a move task may use, does not match.
  const auto* point = simutil::findPointByInstanceName(*map, instanceName);
  if (!point) {
    QLM_LOG_RAW(error, "Could not find point with instance name: " + instanceName);
    m_updater.setNewPosition(kNowhere, kNowhere);
    return;
  }
  QLM_LOG_RAW(info, "Setting " + name + " position to " + point->pos().DebugString());
  m_updater.setDir(point->dir());
  m_updater.setNewPosition(point->pos().x(), point->pos().y());
}
