// VyrRobotAdapter: the fleet status. Each period the publisher gathers every
// real robot's status (copying only those that changed since the last
// period, straight from the records' shared snapshots) and publishes them
// followed by the simulated robots' status received on the same topic; the
// status log writes a short record of each, and the error watch raises
// 53200 while any robot reports another vehicle id than its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "log_failure.h"
#include "utils/error_codes.h"
#include "vyr_robot_adapter.h"

using qlm::protocol::vyr::Message_RobotsStatus;
using qlm::protocol::vyr::Message_RobotStatus;
using vyr::logFailure;

namespace {

// Half away from zero, to 4 decimal places.
double round4(double value) {
  const double scaled = value * 10000.0;
  return (scaled >= 0 ? std::floor(scaled + 0.5) : std::ceil(scaled - 0.5)) / 10000.0;
}

// The status log's record of one status.
nlohmann::ordered_json statusRecord(const Message_RobotStatus& status, nlohmann::ordered_json& lockInfo) {
  std::string lockText;
  (void)google::protobuf::util::MessageToJsonString(status.lock_info(), &lockText);
  lockInfo = nlohmann::ordered_json::parse(lockText, nullptr, false);
  if (lockInfo.is_discarded()) lockInfo = nlohmann::ordered_json::object();

  nlohmann::ordered_json record;
  record["uuid"] = status.uuid();
  record["connection_status"] = status.connection_status();
  record["lock_info"] = lockInfo;
  record["reloc_status"] = status.reloc_status();
  for (const char* key : {"ip", "vehicle_id"}) {
    nlohmann::json value;
    if (vyr::real_robot::statusParamToJson(status, key, value)) record[key] = value[key];
  }
  const auto& localization = status.localization();
  record["x"] = round4(localization.x());
  record["y"] = round4(localization.y());
  record["angle"] = round4(localization.angle());
  record["current_station"] = status.moves_status().closest_target();
  record["last_station"] = status.moves_status().task_status_package().source_name();
  record["confidence"] = round4(localization.confidence());
  return record;
}

}  // namespace

void VyrRobotAdapter::messageRobotsStatusCallback(google::protobuf::Message* message) {
  const auto* statuses = dynamic_cast<const Message_RobotsStatus*>(message);
  if (!statuses) {
    QLM_LOG_TEXT(error, "messageRobotsStatusCallback: not a Message_RobotsStatus");
    return;
  }
  Message_RobotsStatus copy = *statuses;
  std::unique_lock<std::shared_mutex> lock(simStatusMutex);
  simRobotsStatus.Swap(&copy);
}

void VyrRobotAdapter::collectRealRobotsStatus() {
  // Read through copies of the records: no lock of ours while they are.
  const auto records = robots();
  Collected& c = collected;
  bool sameRobots = c.ids.size() == records.size();
  if (sameRobots) {
    size_t i = 0;
    for (const auto& entry : records) {
      if (c.ids[i++] != entry.first) {
        sameRobots = false;
        break;
      }
    }
  }
  std::unique_lock<std::shared_mutex> lock(realStatusMutex);
  if (!sameRobots) {
    realRobotsStatus.Clear();
    c = Collected();
    for (const auto& entry : records) {
      c.ids.push_back(entry.first);
      c.versions.push_back(0);
      c.delays.push_back(-1);
      realRobotsStatus.add_robots_status();
    }
  }
  // What follows the real robots is the last publication's simulated tail.
  const int real = static_cast<int>(records.size());
  if (realRobotsStatus.robots_status_size() > real)
    realRobotsStatus.mutable_robots_status()->DeleteSubrange(real, realRobotsStatus.robots_status_size() - real);
  size_t i = 0;
  for (const auto& entry : records) {
    uint64_t version = 0;
    const auto status = entry.second->statusSnapshot(version);
    const int32_t delay = std::max<int32_t>(0, entry.second->getNetworkDelay());
    if (!sameRobots || version != c.versions[i] || delay != c.delays[i]) {
      auto* out = realRobotsStatus.mutable_robots_status(static_cast<int>(i));
      *out = *status;
      auto* param = out->add_params();
      param->set_key("network_delay");
      param->set_string_value(std::to_string(delay));
      c.versions[i] = version;
      c.delays[i] = delay;
    }
    ++i;
  }
}

void VyrRobotAdapter::publishRobotsStatus() {
  // Publications are an interval apart from start to start: the time a
  // cycle takes comes off the pause before the next one. A cycle that ends
  // late starts the count again from its end rather than hurrying the next.
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::milliseconds(robotPushDataInterval.get());
    const auto now = Clock::now();
    if (next < now) next = now;
    if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
    logFailure("collectRealRobotsStatus", [&] { collectRealRobotsStatus(); });
    {
      // The simulated robots' status goes behind the real ones, in the same
      // message: the fleet is published without another copy of it.
      std::unique_lock<std::shared_mutex> fleetLock(realStatusMutex);
      std::shared_lock<std::shared_mutex> lock(simStatusMutex);
      for (const auto& status : simRobotsStatus.robots_status()) *realRobotsStatus.add_robots_status() = status;
    }
    // Published with no lock held: only this thread changes the message,
    // and the status log only reads it.
    logFailure("publishRobotsStatus", [&] { publishTopic(realRobotsStatus); });
  }
}

void VyrRobotAdapter::logRobotsStatus() {
  const auto period = ownTimings.statusLog;
  for (;;) {
    if (!pause(period)) return;
    Message_RobotsStatus real;
    {
      std::shared_lock<std::shared_mutex> lock(realStatusMutex);
      const int count = static_cast<int>(collected.ids.size());
      for (int i = 0; i < count && i < realRobotsStatus.robots_status_size(); ++i)
        *real.add_robots_status() = realRobotsStatus.robots_status(i);
    }
    logStatuses(real, "RealRobotStatus");
    Message_RobotsStatus simulated;
    {
      std::shared_lock<std::shared_mutex> lock(simStatusMutex);
      simulated = simRobotsStatus;
    }
    logStatuses(simulated, "SimRobotStatus");
  }
}

void VyrRobotAdapter::logStatuses(const Message_RobotsStatus& statuses, const char* kind) {
  for (const auto& status : statuses.robots_status()) {
    logFailure(kind, [&] {
      nlohmann::ordered_json lockInfo;
      const auto record = statusRecord(status, lockInfo);
      QLM_LOG(debug, status.uuid(), kind, status.connection_status(), lockInfo.dump(), record.dump());
    });
  }
}

void VyrRobotAdapter::watchRobotErrors() {
  const auto period = ownTimings.errorWatch;
  auto* errors = qlm::ErrorCodes::Instance();
  for (;;) {
    if (!pause(period)) return;
    std::map<std::string, std::string> byIp;
    for (const auto& entry : robots()) {
      const std::string text = entry.second->getErrorMsg();
      if (!text.empty()) byIp[entry.second->getIP()] = text;
    }
    if (byIp.empty()) {
      if (errors->errorExists(kVehicleIdError)) errors->clearError(kVehicleIdError);
      continue;
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::array();
    for (const auto& entry : byIp) record.push_back({{"error_msg", entry.second}, {"ip", entry.first}});
    if (errors->errorExists(kVehicleIdError)) {
      errors->updateError(kVehicleIdError, record.dump());
    } else {
      errors->setError(kVehicleIdError, record.dump());
    }
  }
}
