// The robot's task step: plans the current block into a path over the
// group's road network and turns the path into move tasks; follows the
// block's progress into its order state, which the block dispatcher reads.
// One per robot, a value member of it; no lock (dispatcher lock).
//
// The bodies are placeholders until the task dispatcher is built: they
// change nothing and give the "none" results (false, -1.0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orders/block.h"
#include "orders/order_state.h"
#include "traffic/robot_move_task.h"

class Robot;

class TaskDispatcher {
 public:
  enum TaskStep : int32_t {
    PLAN_BLOCK = 0,    // the block still has to be planned
    FOLLOW_PATH = 1,   // tasks were made; the robot drives
    WAIT_BLOCKED = 2,  // the robot reports that it is blocked; the wait is timed
    AVOIDING = 3,      // an avoidance task was handed to the executor
  };

  // One cycle of the step machine for `block`.
  void run(const Block& block);
  // Turns the path the multi-agent planner handed over into tasks.
  void mapf(const Block& block);
  void updateOrderState();
  // Forgets the block and its paths.
  void reset();
  bool planPath(std::string& msg, Block block);
  // Length of the cheapest path from the robot to `target` (-1.0: none).
  double planMinPath(std::vector<int32_t>& path, int32_t target);
  // Straight-line estimate of the distance to `target` (-1.0: none).
  double getEuclideanDistEstimation(int32_t target);
  // The robot's route: the fixed part and the changeable part.
  void getPath(std::vector<int32_t>& constPath, std::vector<int32_t>& floatPath);
  // Stores the planner's path for the next mapf().
  void setPath(const std::vector<int32_t>& path);
  void updatePassedPath();
  void LogDebugAllPath();
  // Task generation, re-planning and avoidance.
  bool initTask(const std::vector<int32_t>& path);
  void initSelfPositionTask(const std::string& requestedLocation);
  bool planPathBasedonTaskList();
  bool rePlanBlock();
  void planRecFailTask(const RobotMoveTask& failed);
  void planMidRecFailTask(const RobotMoveTask& failed);
  bool generateAvoidTask();

  Robot* m_robot = nullptr;  // the owning robot, set by Robot::bindComponents
  std::vector<RobotMoveTask> m_task_list;  // tasks made in this cycle
  Block m_block;
  TaskStep m_step = PLAN_BLOCK;
  ORDERSTATE m_order_state = ORDERSTATE::NONE;
  bool m_new_block = true;
  std::vector<int32_t> m_mapf_path;
  int64_t m_blocked_since = 0;  // steady-clock nanoseconds
  std::vector<int32_t> m_abs_path;
  std::vector<int32_t> m_passed_path;
  std::vector<int32_t> m_next_path;
};
