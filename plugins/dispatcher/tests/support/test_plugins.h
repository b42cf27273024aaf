// Plug-ins that stand around the dispatcher in its tests, wired to it over
// real topics and services:
//  - FakeFleet publishes robot, lift and door status, robots built with
//    RobotStatusBuilder;
//  - Capture keeps every Message_VyrCMD, Message_DispatcherStatus and
//    Message_BlockGroupStatusList the dispatcher publishes;
//  - CallRecorder answers the device services the dispatcher calls
//    ("CallDoor", "CallLift", "CallBin", the forbid and recover services)
//    and records each call; the harness registers one as "VyrProxy", one as
//    "VyrSimDoor" and one as "VyrSimLift".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/nplugin.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

namespace dispatcher_test {

// One robot's status, built field by field. A fresh builder is a robot that
// is not connected and reports nothing else.
class RobotStatusBuilder {
 public:
  explicit RobotStatusBuilder(const std::string& uuid);

  RobotStatusBuilder& connection(uint32_t status);
  RobotStatusBuilder& connected() { return connection(1); }
  RobotStatusBuilder& lockedBy(const std::string& owner);
  RobotStatusBuilder& unlocked();
  RobotStatusBuilder& relocalised(bool confirmed = true);
  RobotStatusBuilder& map(const std::string& currentMap);
  // Stands at a point (the move status's source and target, progress 1).
  RobotStatusBuilder& atPoint(const std::string& point);
  // Drives from `source` to `target`, `progress` of the way.
  RobotStatusBuilder& onPath(const std::string& source, const std::string& target, double progress);
  RobotStatusBuilder& pose(double x, double y, double angle);
  // The odometer's two linear speeds and its turning speed.
  RobotStatusBuilder& speeds(double vx, double vy, double w);
  // The move status's blocked and slowed flags.
  RobotStatusBuilder& hindered(bool blocked, bool slowed);
  // A task the robot knows, with its state (see taskStatus).
  RobotStatusBuilder& knownTask(const std::string& taskId, int32_t status);
  RobotStatusBuilder& battery(double level, bool charging = false);
  RobotStatusBuilder& container(const std::string& name, bool hasGoods, const std::string& goodsId = "");
  // The move status's own task status (2 running, 4 completed, ...).
  RobotStatusBuilder& taskStatus(int32_t status);
  RobotStatusBuilder& errors(const std::string& jsonText);
  // Connected, locked by `owner`, relocalised, on `currentMap`.
  RobotStatusBuilder& ready(const std::string& owner, const std::string& currentMap);

  const qlm::protocol::vyr::Message_RobotStatus& build() const { return status_; }

 private:
  qlm::protocol::vyr::Message_RobotStatus status_;
};

class FakeFleet : public qlm::NPluginInterface {
 public:
  FakeFleet();
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override;
  void run() override {}

  void publishRobots(const std::vector<RobotStatusBuilder>& robots);
  // (name, connection status) of each lift.
  void publishLifts(const std::vector<std::pair<std::string, uint32_t>>& lifts);
  // (name, connected) of each door.
  void publishDoors(const std::vector<std::pair<std::string, bool>>& doors);
  // Whole door and lift statuses, as the device plug-ins publish them.
  void publishDoorStatuses(const qlm::protocol::vyr::Message_DoorsStatus& doors);
  void publishLiftStatuses(const qlm::protocol::vyr::Message_LiftsStatus& lifts);
};

class Capture : public qlm::NPluginInterface {
 public:
  Capture();
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override;
  void run() override {}

  std::vector<qlm::protocol::vyr::Message_VyrCMD> commands() const;
  std::vector<qlm::protocol::vyr::Message_DispatcherStatus> statuses() const;
  std::vector<qlm::protocol::vyr::Message_BlockGroupStatusList> blockGroups() const;
  void clear();

 private:
  void onCommand(google::protobuf::Message* message);
  void onStatus(google::protobuf::Message* message);
  void onBlockGroups(google::protobuf::Message* message);

  mutable std::mutex mutex_;  // guards the three lists
  std::vector<qlm::protocol::vyr::Message_VyrCMD> commands_;
  std::vector<qlm::protocol::vyr::Message_DispatcherStatus> statuses_;
  std::vector<qlm::protocol::vyr::Message_BlockGroupStatusList> blockGroups_;
};

class CallRecorder : public qlm::NPluginInterface {
 public:
  explicit CallRecorder(const std::string& name);
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override;
  void run() override {}

  // Every call as "<service>(<arg>,<arg>...)", in call order.
  std::vector<std::string> calls() const;
  void clear();

  void CallDoor(std::string door, int32_t command);
  void CallLift(std::string lift, std::string area);
  void CallBin(std::string bin, int32_t status, int32_t holder);
  void forbiddenDoor(std::string door);
  void recoveryDoor(std::string door);
  void forbiddenLift(std::string lift);
  void recoveryLift(std::string lift);

 private:
  void record(const std::string& call);

  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

}  // namespace dispatcher_test
