// SimRobot: one simulated robot. It takes the dispatcher's robot requests
// (move-task lists, cancel, lock, errors, container goods), turns move tasks
// into tasks of its RobotUpdater with the curve of the site map they drive
// along, runs one simulation step per cycle and reports its status as a
// real robot would.
//
// A SimRobot has no lock: the plug-in calls one robot from one thread at a
// time.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "planning/cubic_bezier.h"
#include "robot/robot_state.pb.h"
#include "robot_updater.h"
#include "vyr/robot_status.pb.h"

class SimRobot {
 public:
  // Robot request numbers the simulation acts on.
  enum RequestCode : int32_t {
    MOVE_TASK_LIST = 3066,
    CLEAR_TASK_LIST = 3067,
    LOCK = 4005,
    UNLOCK = 4006,
    CLEAR_ERRORS = 4009,
    CLEAR_GOODS_BY_GOODS_ID = 6801,
    CLEAR_GOODS_BY_CONTAINER = 6802,
    CLEAR_ALL_GOODS = 6803,
    SET_CONTAINER_GOODS = 6804,
  };
  // Entries of finished or dropped tasks kept in the task status list beside
  // those of queued tasks; older ones go when a task is accepted.
  static constexpr int KEPT_TASK_STATUS_ENTRIES = 100;

  SimRobot(const RobotUpdater& updater, const qlm::protocol::Message_RobotShape& shape);
  SimRobot(const SimRobot&) = delete;
  SimRobot& operator=(const SimRobot&) = delete;

  // Carries out one request. A body that is not JSON, a move task with a
  // missing or wrong-typed key, and a missing map or bin table throw; the
  // tasks of the list before the failing item stay queued.
  void executeRobotCMD(const qlm::protocol::vyr::Message_RobotCMD& command);
  void executeMoveTaskList(const nlohmann::json& body);
  bool findSameTaskID(const std::string& taskId) const;
  // The sampled map curve from the source station to the target station (or
  // the station that serves a target bin); an empty curve when a station or
  // the curve is missing. Throws when the robot's map is not in the map
  // holder.
  qlm::algorithm::CubicBezier getCurve4Task(const std::string& sourceId, const std::string& targetId) const;

  // One simulation step.
  void runCycle();
  // Fills a fresh status message; changes nothing in the robot.
  void getRobotStatus(qlm::protocol::vyr::Message_RobotStatus& status) const;
  // Puts the robot on the station of that instance name, or far outside the
  // site at (99999, 99999) when there is none.
  void setRobotPositionByInstanceName(const std::string& instanceName);
  bool setTaskStatus(const std::string& taskId, int32_t type, int32_t status);

  RobotUpdater& updater() { return m_updater; }
  const RobotUpdater& updater() const { return m_updater; }

  const std::string name;

 private:
  void executeMoveTask(const nlohmann::json& item);
  // The move task a bin item stands for: the bin's task template with the
  // item merged on top, its "id" the station that serves the bin.
  nlohmann::json resolveBinTask(const nlohmann::json& item) const;
  void acceptTask(const nlohmann::json& task, const std::string& taskId, const qlm::algorithm::CubicBezier& curve,
                  const std::string& sourceId, const std::string& targetId, double percentage);
  void pruneTaskStatusList();

  qlm::protocol::Message_RobotShape m_shape;
  int32_t m_task_status = 0;
  qlm::protocol::Message_TaskStatusPackage m_task_status_package;
  bool m_cancel_request = false;
  RobotUpdater m_updater;
};
