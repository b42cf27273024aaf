// The robot's executor step (the name is spelled so): keeps the robot's
// remaining driving steps, cuts this pass's window at doors, lifts, other
// robots and block groups, leaves the new steps in the robot's request and
// follows the robot's reports of them. One per robot, a value member of it;
// no lock (dispatcher lock).
//
// The bodies are placeholders until the executor is built: they change
// nothing and give the "none" results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "traffic/robot_move_task.h"

class Robot;

class TaskExcutor {
 public:
  enum ExcutorState : int32_t {
    None = 0,
    WAITING = 1,
    RUNNING = 2,
    SUSPENDED = 3,
    FINISHED = 4,
    FAILED = 5,
    BLOCKED = 6,
    PLAN = 7,
    Error = 8,
    CANCEL = 9,
  };

  // Drops every task and asks the robot to clear its own list.
  void reset();
  // Takes this pass's new tasks of block `blockId` and does the whole pass.
  void run(const std::vector<RobotMoveTask>& newTasks, const std::string& blockId);
  void runDetailTask();
  // Follows the robot's progress only.
  void updateStatus();
  void runCollision();
  void updateRobotDetailTask(const std::vector<RobotMoveTask>& newTasks);
  // The robot drives something the executor did not send.
  bool inRunningExternalTask();
  // Nothing beyond what the robot was sent remains.
  void keepSentTasks();
  bool hasTasks() const;

  Robot* m_robot = nullptr;  // the owning robot, set by Robot::bindComponents
  int32_t m_state = None;
  std::vector<RobotMoveTask> m_excutor_list;
  RobotMoveTask m_last_failed_task;
  std::vector<RobotMoveTask> m_out_list;       // this pass's window
  std::vector<RobotMoveTask> m_last_out_list;  // the window of the previous pass
  std::string m_block_id;
  std::vector<RobotMoveTask> m_path_list;
};
