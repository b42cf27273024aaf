// The robot's task step: plans the current block into a path over the
// group's road network and turns the path into move tasks (one per edge,
// the block's operation on the last); keeps the path up to date as the
// robot advances and as other robots' costs change; times a blocked robot
// for avoidance; follows the block's progress into its order state, which
// the block dispatcher reads. One per robot, a value member of it; no lock
// (dispatcher lock).
//
// Robot errors found here hold for one pass (Robot::setErrorMsg, marked
// cleared with Robot::addErrorCode): 52105 when a block cannot be planned,
// 60005 when the block's location cannot be resolved while driving. Order
// errors go into the current order's list: 60005, 60009 (no path), 60010
// (the multi-agent path cannot be driven), 60011 (a task failed and cannot
// be re-planned); 60009 to 60011 are removed again in every pass in which
// the block is not FAILED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orders/block.h"
#include "orders/order_state.h"
#include "planning/topo_types.h"
#include "traffic/robot_move_task.h"

class Robot;
class DispatchSite;

class TaskDispatcher {
 public:
  enum TaskStep : int32_t {
    PLAN_BLOCK = 0,    // the block still has to be planned
    FOLLOW_PATH = 1,   // tasks were made; the robot drives
    WAIT_BLOCKED = 2,  // the robot reports that it is blocked; the wait is timed
    AVOIDING = 3,      // an avoidance task was handed to the executor
  };

  // One cycle of the step machine for `block`: plans it once the robot
  // stands still, times a blocked robot and tries avoidance after
  // BlockToAvoidTime seconds, plans afresh after an avoidance move, and
  // re-plans the rest of the path in every step but AVOIDING.
  void run(const Block& block);
  // Turns the path the multi-agent planner handed over into tasks.
  void mapf(const Block& block);
  // The block's order state from the step and the executor's state.
  void updateOrderState();
  // Forgets the block and its paths; the next run plans a new block.
  void reset();
  // Plans `block` from the robot's position and makes its tasks; false with
  // the reason in `msg` (empty when the robot has no position).
  bool planPath(std::string& msg, Block block);
  // Length of the cheapest path from any of the robot's positions to
  // `target`, the path in `path` (-1.0 and an empty path: none).
  double planMinPath(std::vector<int32_t>& path, int32_t target);
  // Smallest straight-line distance from the robot's positions to `target`
  // (-1.0: none).
  double getEuclideanDistEstimation(int32_t target);
  // The robot's route for the multi-agent planner: what it was sent
  // (constPath) and what the executor holds unsent (floatPath).
  void getPath(std::vector<int32_t>& constPath, std::vector<int32_t>& floatPath);
  // Stores the planner's path for the next mapf().
  void setPath(const std::vector<int32_t>& path);
  // Moves the points the robot has left behind from m_next_path to
  // m_passed_path.
  void updatePassedPath();
  // After the executor kept the route it drives instead of the one just
  // planned: m_next_path becomes that route again, so that the next
  // re-planning starts where the robot is.
  void followKeptRoute();
  void LogDebugAllPath();

  // ---- task generation ----
  // One task per edge of `path` into m_task_list (replacing it); false
  // after an error line when a point has no name or an edge is missing.
  bool initTask(const std::vector<int32_t>& path);
  // The single task of a self-position block.
  void initSelfPositionTask(const std::string& requestedLocation);
  // Empties m_task_list at the end of a pass, keeping its tasks for the
  // next initTask to refill (their strings' and JSON buffers).
  void recycleTasks();

  // ---- re-planning ----
  // Re-plans from the end of the edge being driven; false when the block's
  // location cannot be resolved or the new tasks cannot all be made.
  bool planPathBasedonTaskList();
  // The start and target planPathBasedonTaskList would search from and to
  // in this cycle when the step stays as it is (driving, the block taken,
  // no new block); false when it would not search. Changes nothing and
  // writes no log line.
  bool replanSearchAhead(int32_t& start, int32_t& target) const;
  // After a failed charge or recognition task: drives its edge again; true
  // when it re-planned.
  bool rePlanBlock();
  void planRecFailTask(const RobotMoveTask& failed);
  void planMidRecFailTask(const RobotMoveTask& failed);

  // ---- avoidance ----
  bool generateAvoidTask();

  // ---- giving way ----
  // The robot is to give way to `other` (YieldRule's choice in a circular
  // wait): in its next step, if it stands still and follows its path (or an
  // avoidance move of its own), it drives to the nearest point off the other
  // robot's way (AVOIDING) and waits there until the other's remaining way
  // no longer comes near the way it had; then it plans its block afresh.
  // With no place to go it passes the turn to the other robot. A request
  // the robot cannot take in its next step is dropped.
  void requestYield(const std::string& other);
  // Giving way now (a request taken, the move under way).
  bool yielding() const { return !m_yield_to.empty(); }
  // The move off the way is stopped in a circular wait itself: in its next
  // step, standing still, the robot gives the move up, passes the turn to
  // the robot it gave way to and plans its block afresh.
  void yieldStopped() { m_yield_stopped = yielding(); }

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
  std::string m_yield_to;                             // the robot it gives way to; empty: none
  std::string m_yield_request;                        // asked to give way to it in the next step
  bool m_yield_stopped = false;                       // the move off the way is stopped (yieldStopped)
  std::vector<qlm::algorithm::Point> m_yield_route;  // samples of the way it had when it gave way
  // The tasks of an earlier m_task_list (recycleTasks), refilled by initTask.
  std::vector<RobotMoveTask> m_spare_tasks;
  // The path m_abs_path was last worked out from, with the topology's
  // generation then: while both stay, it is not worked out again.
  std::vector<int32_t> m_abs_source;
  uint64_t m_abs_generation = 0;
  const DispatchSite* m_abs_owner = nullptr;  // null: m_abs_path is not known to fit m_abs_source

 private:
  DispatchSite* dispatcher() const;
  const std::string& robotName() const;
  // Steps of run.
  bool planBlockStep(const Block& block);
  void waitBlockedStep(bool blocked);
  // The approaches of planPath to a dead-end charge or recognition point.
  void approachCharge(std::vector<int32_t>& path);
  void approachRecognition(std::vector<int32_t>& path);
  // m_next_path becomes `path` and its abstract form is recomputed.
  void setNextPath(const std::vector<int32_t>& path);
  void refreshAbstractPath();
  // Steps of initTask.
  bool pointName(int32_t id, std::string& out) const;
  void copyBlockOperation(RobotMoveTask& task) const;
  // `nextCurve` is the curve of (via, next), null when there is none;
  // `previous` the task before `task` in the list, null for the first.
  void markStopAtEnd(RobotMoveTask& task, RobotMoveTask* previous, double endHeading,
                     const qlm::algorithm::CubicBezier* nextCurve, int32_t next);
  // The order state for FOLLOW_PATH and WAIT_BLOCKED from the executor's.
  ORDERSTATE followingState();
  // The executor ran out of steps for this block with the robot still
  // short of the path's end (the last edge never sent, the robot away from
  // the target point).
  bool moveEndedShort() const;
  ORDERSTATE avoidingState() const;
  // The re-planned path of a failed task, made into tasks.
  void planFailedTaskPath(const std::vector<int32_t>& path, const char* what);
  // Steps of giving way (task_yield.cpp): the move to the nearest point off
  // the other robot's way; whether the other has passed.
  bool planYieldMove();
  // This robot found no place off the way of the robot it was to give way
  // to: that robot is asked instead (YieldRule::cannotYield).
  void passYieldTurn();
  bool yieldOver() const;
  // Standing at its place off the way, the robot waits for the robot it
  // gives way to: a wait of this pass, so that a ring that closes through
  // it (a third robot stopped behind it on the other's way) is found and
  // the robot gives the wait up instead of keeping the ring for good.
  void noteYieldWait();
};
