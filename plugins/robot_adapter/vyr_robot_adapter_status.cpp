// VyrRobotAdapter: the fleet status. The collector gathers every real
// robot's status, the publisher publishes them followed by the simulated
// robots' status received on the same topic, the status log writes a short
// record of each, and the error watch raises 53200 while any robot reports
// another vehicle id than its own.
#include <algorithm>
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
  for (;;) {
    if (!pause(std::chrono::milliseconds(robotPushDataInterval.get()))) return;
    Message_RobotsStatus gathered;
    logFailure("collectRealRobotsStatus", [&] {
      // Read through copies of the records: no lock of ours while they are.
      for (const auto& entry : robots()) {
        auto* status = gathered.add_robots_status();
        *status = entry.second->getRobotStatus();
        auto* delay = status->add_params();
        delay->set_key("network_delay");
        delay->set_string_value(std::to_string(std::max<int32_t>(0, entry.second->getNetworkDelay())));
      }
    });
    std::unique_lock<std::shared_mutex> lock(realStatusMutex);
    realRobotsStatus.Swap(&gathered);
  }
}

void VyrRobotAdapter::publishRobotsStatus() {
  for (;;) {
    if (!pause(std::chrono::milliseconds(robotPushDataInterval.get()))) return;
    Message_RobotsStatus fleet;
    {
      std::shared_lock<std::shared_mutex> lock(realStatusMutex);
      fleet = realRobotsStatus;
    }
    {
      std::shared_lock<std::shared_mutex> lock(simStatusMutex);
      for (const auto& status : simRobotsStatus.robots_status()) *fleet.add_robots_status() = status;
    }
    logFailure("publishRobotsStatus", [&] { publishTopic(fleet); });
  }
}

void VyrRobotAdapter::logRobotsStatus() {
  const auto period = ownTimings.statusLog;
  for (;;) {
    if (!pause(period)) return;
    Message_RobotsStatus real;
    {
      std::shared_lock<std::shared_mutex> lock(realStatusMutex);
      real = realRobotsStatus;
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
