// The robot's executor step (the name is spelled so): keeps the robot's
// remaining driving steps, cuts this pass's window at doors, lifts, other
// robots and block groups, leaves the new steps in the robot's request and
// follows the robot's reports of them. One per robot, a value member of it;
// no lock (dispatcher lock).
//
// A pass (run): the new tasks of the task dispatcher are cut into steps of
// about PlanStep metres (updateRobotDetailTask, task_excutor_detail.cpp);
// the robot's reports move the list on (updateStatus); the window is the
// head of the list up to PlanDist, cut by doors and lifts (runDetailTask);
// then by other robots' occupied paths, avoid spaces and block groups
// (runCollision, task_excutor_collision.cpp and
// task_excutor_block_groups.cpp); the steps the robot does not report yet
// go into its move-task-list request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "planning/topo_types.h"
#include "traffic/robot_move_task.h"

class Robot;

namespace qlm {
namespace algorithm {
class AstarTopology;
class CubicBezier;
class TopoGraph;
}  // namespace algorithm
}  // namespace qlm

namespace motion_plan {
class BaseRobotShapeModel;
}

// What a step touches of a block group.
struct BlockHit {
  static constexpr int32_t LANDMARK = 0;
  static constexpr int32_t PATH = 1;
  static constexpr int32_t MUTEX_REGION = 2;
  static constexpr int32_t NOTHING = 3;

  bool found = false;
  int32_t kind = NOTHING;
  std::string name;  // the holder (logical check) or the mutex region (physical check)
};

// Where a robot must stop for a conflict.
struct StopResult {
  static constexpr int32_t NOT_CHOSEN = 10;
  static constexpr int32_t IN_STEP = 0;           // inside the conflicting step
  static constexpr int32_t END_OF_PREVIOUS = -1;  // at the end of the step before
  static constexpr int32_t BEFORE_FIRST = -2;     // before the first step

  bool blocked = false;
  int32_t level = NOT_CHOSEN;
  RobotMoveTask stopTask;  // the step to stop in, its percentage at the stop point
  uint64_t stopIndex = 0;  // index of that step among the candidates
  std::string text;        // the conflict as a sentence, for the robot's error
  std::string holder;      // who holds the block group that stops the robot
  std::string group;       // that block group
};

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

  // Drops every task and asks the robot to clear its own list; RUNNING.
  void reset();
  // Takes this pass's new tasks of block `blockId` and does the whole pass.
  void run(const std::vector<RobotMoveTask>& newTasks, const std::string& blockId);
  // Follows the reports, then builds the window (PlanDist, doors, lifts).
  void runDetailTask();
  // Follows the robot's progress only.
  void updateStatus();
  // Cuts the window at other robots and block groups, raises or clears the
  // blocked error 52106 and fills the robot's move-task-list request.
  void runCollision();
  // Merges the task dispatcher's new list into the driving steps.
  void updateRobotDetailTask(const std::vector<RobotMoveTask>& newTasks);
  // The robot drives something the executor did not send.
  bool inRunningExternalTask();
  // Nothing beyond what the robot was sent remains.
  void keepSentTasks();
  bool hasTasks() const;
  // The time the collision checks took since the last call, in
  // nanoseconds; the count starts again at zero.
  int64_t takeCollisionNs();

  // The lowest-level conflict of `task` (candidate `index`) with the
  // groups `groups` held by `holder` (empty: each group's holder from the
  // dispatcher's table).
  static StopResult checkLogicalblockGroupList(const std::string& holder, const std::vector<std::string>& groups,
                                               const RobotMoveTask& task, uint64_t index, Robot& robot,
                                               double curveLength, const qlm::algorithm::TopoGraph& topology,
                                               const std::vector<RobotMoveTask>& candidates);
  // The stop point for a block-group element that candidate `index` touches.
  static StopResult calculateStop(const BlockHit& hit, uint64_t index, double curveLength, const RobotMoveTask& task,
                                  const std::string& groupName, const std::string& holder, Robot& robot,
                                  const std::vector<RobotMoveTask>& candidates);
  // Whether the robot's footprint at `pose` overlaps a mutex region of the
  // group on the robot's current map.
  static BlockHit checkPhyBlockGroup(const std::string& groupName, const qlm::algorithm::Pose& pose,
                                     const Robot& robot);

  Robot* m_robot = nullptr;  // the owning robot, set by Robot::bindComponents
  int32_t m_state = None;
  std::vector<RobotMoveTask> m_excutor_list;
  RobotMoveTask m_last_failed_task;
  std::vector<RobotMoveTask> m_out_list;       // this pass's window
  std::vector<RobotMoveTask> m_last_out_list;  // the window of the previous pass
  std::string m_block_id;
  std::vector<RobotMoveTask> m_path_list;
  // Set when the list was cut back to what the robot was sent on purpose
  // (keepSentTasks): the robot stops short of the route's end and that
  // counts as the move being done. Cleared by reset.
  bool m_stops_short = false;
  // Set when the last route given could not be followed and the robot
  // keeps driving the one before (see leaveRoute); cleared by each route
  // given.
  bool m_route_kept = false;

 private:
  int64_t m_collision_ns = 0;  // summed by run, given out by takeCollisionNs

  // Steps of updateRobotDetailTask.
  // A new route that leaves the last one after its first `common` edges:
  // the steps on the common part stay and the new edges follow. False (and
  // nothing changed) when the robot holds steps past that point.
  bool leaveRoute(const std::vector<RobotMoveTask>& newTasks, size_t common);
  // Appends the `count` (at least one) route edges at `append` as steps
  // after the first `keep` steps of the list; the steps past those go
  // (their storage is written over by the new ones). mayBeSent: pieces the
  // robot was already sent (in m_out_list) are not appended again.
  void appendPieces(const RobotMoveTask* append, size_t count, bool mayBeSent, size_t keep);
  void markBlockGroupStops();
  void insertMapSwitches();
  void setDispatcherArgs(RobotMoveTask& task) const;
  // Steps of runCollision.
  // How many steps from the front the collision check walks.
  size_t collisionCandidateCount() const;
  void cutWindow(const RobotMoveTask& stop, bool& invalidStop);
  void writeRequest(size_t candidateCount);
  // The steps by task id, for following a long report list.
  struct StepsById {
    std::vector<std::pair<size_t, size_t>> entries;  // (key of the id, place when made), sorted
    size_t dropped = 0;                              // steps erased from the front since
  };
  // Applies one status report to the steps; `byId` indexes them.
  void applyReport(const std::string& taskId, int32_t status, StepsById& byId);
  void refreshProgress(RobotMoveTask& step) const;
};

// "None", "WAITING", ... "CANCEL"; "UNKNOW" for any other value.
std::string excutorStateText(int32_t state);

// The heading (radians) with which a robot starts driving `curve`.
double edgeStartHeading(const qlm::algorithm::CubicBezier& curve);
// The headings of a turn on the spot from `from` to `to`, `step` apart:
// clockwise, then anticlockwise; each ends with `to`.
std::pair<std::vector<double>, std::vector<double>> sampleRotation(double from, double to, double step);
// Whether a turn from `from` to `to` at `pose` meets the other footprint at
// `otherPose` going clockwise, and going anticlockwise.
std::pair<bool, bool> rotationBlocked(double from, double to, const qlm::algorithm::Pose& pose,
                                      const motion_plan::BaseRobotShapeModel& own,
                                      const qlm::algorithm::Pose& otherPose,
                                      const motion_plan::BaseRobotShapeModel& other);
// A turn from `from` to `to` at `pose` meets the other footprint at
// `otherPose` both ways round.
bool rotateAtPointCollides(double from, double to, const qlm::algorithm::Pose& pose,
                           const motion_plan::BaseRobotShapeModel& own, const qlm::algorithm::Pose& otherPose,
                           const motion_plan::BaseRobotShapeModel& other);
// Whether `task` touches the block-group element `element`: a path in its
// own direction, or a landmark it ends at.
BlockHit findBlockGroupElement(const std::string& element, const RobotMoveTask& task,
                               const qlm::algorithm::TopoGraph& topology, const std::string& holder);
// The lowest-level conflict of `task` with one group.
StopResult checkLogicalblockGroup(const std::string& holder, const std::vector<std::string>& blockNames,
                                  const qlm::algorithm::TopoGraph& topology, const RobotMoveTask& task,
                                  uint64_t index, Robot& robot, const std::string& groupName, double curveLength,
                                  const std::vector<RobotMoveTask>& candidates);
// The first of `groups` whose mutex regions the footprint at `pose` overlaps.
BlockHit checkPhyBlockGroupList(const std::vector<std::string>& groups, const qlm::algorithm::Pose& pose,
                                const Robot& robot);
// The groups held by someone who is not one of `robots` (in name order).
std::vector<std::string> otherSysBlockGroups(const std::unordered_map<std::string, std::string>& states,
                                             const std::map<std::string, Robot>& robots);
