// TaskDispatcher: re-planning the rest of the path every pass, the block's
// order state from the executor's, and driving a failed charge or
// recognition task's edge again.
#include <algorithm>
#include <cmath>

#include "task_dispatcher_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/task_dispatcher.h"
#include "utils/logger/logger.h"

using namespace task_dispatcher;

// Returns false only when the block's location has no point or initTask fails. True covers both an
// unchanged path, where m_task_list stays untouched, and a changed one, where the whole list is
// made again.
bool TaskDispatcher::planPathBasedonTaskList() {
  if (m_block.location == SELF_POSITION) return true;
  // No block taken yet (a new block waits for the robot to stand still):
  // there is no location to resolve and nothing to re-plan.
  if (m_block.location.empty()) return true;
  const int32_t target = m_robot->location2Id(m_block.location);
  if (target < 0) {
    const std::string msg = m_block.location + kNotInMapForReplan;
    QLM_LOG_TEXT(error, msg);
    m_robot->setErrorMsg(kRobotErrorLocation, msg);
    return false;
  }
  m_robot->addErrorCode(kRobotErrorLocation);

  // The edge being driven (the first two points) stays; a path of two
  // points is never re-planned.
  bool updated = false;
  std::vector<int32_t> newPath;
  DispatchSite* owner = dispatcher();
  // The search starts at the end of the edge being driven, so its result is compared with
  // m_next_path from the second point on. With m_next_path {4, 7, 9, 12} and a result {7, 8, 12}
  // the paths differ, and the new path becomes {4, 7, 8, 12}.
  if (owner && m_next_path.size() > 2 &&
      owner->m_topology.replanBasedOnPath(robotName(), m_next_path[1], target, newPath)) {
    // Both ranges are given with their ends, so a path that is merely shorter or longer also
    // counts as changed.
    updated = !std::equal(newPath.begin(), newPath.end(), m_next_path.begin() + 1, m_next_path.end());
  }
  QLM_LOG(debug, robotName(), "updatePath", updated);
  if (!updated) return true;
  std::vector<int32_t> path{m_next_path.front()};
  path.insert(path.end(), newPath.begin(), newPath.end());
  setNextPath(path);
  return initTask(m_next_path);
}

// Rebuilds m_next_path from the steps the executor holds and leaves m_task_list alone. Steps (3,
// 5), (3, 5), (5, 8) give {3, 5, 8}: the second repeats the last edge and adds nothing. The path
// is collected locally, so m_next_path changes only once all the steps have joined up.
void TaskDispatcher::followKeptRoute() {
  // The points of the steps held, an edge once however many pieces it has.
  std::vector<int32_t> path;
  for (const RobotMoveTask& step : m_robot->taskExcutor.m_excutor_list) {
    if (step.source_point_id < 0 || step.target_point_id < 0 || step.id == SELF_POSITION) continue;
    if (path.empty()) path.push_back(step.source_point_id);
    if (step.source_point_id == path.back()) {
      path.push_back(step.target_point_id);
    } else if (path.size() < 2 || step.source_point_id != path[path.size() - 2] ||
               step.target_point_id != path.back()) {
      // Steps that do not join: left as it is.
      QLM_LOG(warning, robotName(), "followKeptRoute", path.back(), step.source_point_id, step.target_point_id);
      return;
    }
  }
  if (path.size() < 2) return;
  QLM_LOG(info, robotName(), "followKeptRoute", m_next_path.size(), path.size());
  setNextPath(path);
}

// Finds the same start and target that planPathBasedonTaskList hands to replanBasedOnPath, without
// changing any state. Both outputs are written only when the result is true.
bool TaskDispatcher::replanSearchAhead(int32_t& start, int32_t& target) const {
  if (m_new_block || (m_step != FOLLOW_PATH && m_step != WAIT_BLOCKED)) return false;
  if (m_block.location.empty() || m_block.location == SELF_POSITION || m_next_path.size() <= 2) return false;
  // location2Id without its log lines: a bin whose point is missing is left
  // to it.
  const qlm::algorithm::TopoGraph* topology = m_robot->groupTopology();
  if (!topology) return false;
  int32_t id = -1;
  // A bin name goes before a label, and a label before an lm. Once the name is found among the
  // bins, the other two are not tried.
  auto bin = topology->bins.find(m_block.location);
  if (bin != topology->bins.end()) {
    auto point = topology->nameIds.find(bin->second.pointName);
    if (point == topology->nameIds.end()) return false;
    id = point->second;
  } else if (!m_robot->getIdByLabel(m_block.location, id) && !m_robot->getIdByLm(m_block.location, id)) {
    return false;
  }
  if (id < 0) return false;
  start = m_next_path[1];
  target = id;
  return true;
}

void TaskDispatcher::updateOrderState() {
  const TaskExcutor& executor = m_robot->taskExcutor;
  // FAILED stays until the block is planned anew.
  if (m_order_state != ORDERSTATE::FAILED) {
    // The executor's state counts only while it works on this block. Otherwise a FINISHED left by
    // an earlier block would end this one at once, so the order is WAITING instead.
    const bool sameBlock = executor.m_block_id == m_block.blockId;
    switch (m_step) {
      case PLAN_BLOCK:
        m_order_state = ORDERSTATE::RUNNING;
        break;
      case FOLLOW_PATH:
      case WAIT_BLOCKED:
        m_order_state = sameBlock ? followingState() : ORDERSTATE::WAITING;
        m_robot->avoiding = false;
        break;
      case AVOIDING:
        m_order_state = sameBlock ? avoidingState() : ORDERSTATE::WAITING;
        m_robot->avoiding = true;
        break;
    }
    // Checked again because the switch may just have set FAILED, and clearing here would wipe the
    // error followingState recorded with it.
    if (m_order_state != ORDERSTATE::FAILED) {
      for (const uint32_t code : {kOrderErrorCannotReplan, kOrderErrorMapfPath, kOrderErrorNoPath}) {
        if (m_robot->curOrderHasError(code)) m_robot->clearCurOrderError(code);
      }
    }
  }
  QLM_LOG(debug, robotName(), "updateOrderState", m_order_state, m_step, executor.m_state, executor.m_block_id,
          m_block.blockId);
}

// More than a query: on FAILED or CANCEL it calls rePlanBlock, which may replace the task list and
// restart the executor. The order fails only when that declines.
ORDERSTATE TaskDispatcher::followingState() {
  switch (m_robot->taskExcutor.m_state) {
    case TaskExcutor::FINISHED:
      return ORDERSTATE::FINISHED;
    case TaskExcutor::FAILED:
    case TaskExcutor::CANCEL:
      if (rePlanBlock()) return ORDERSTATE::RUNNING;
      QLM_LOG(debug, "Text", "Cannot rePlan");
      if (!m_robot->curOrderHasError(kOrderErrorCannotReplan)) {
        m_robot->setCurOrderError(kOrderErrorCannotReplan, kCannotReplan);
      }
      return ORDERSTATE::FAILED;
    case TaskExcutor::SUSPENDED:
      return ORDERSTATE::SUSPENDED;
    default:
      return ORDERSTATE::RUNNING;
  }
}

// True when the executor finished this block and holds no more steps, yet m_next_path still has
// over two points and the robot stands farther than kShortOfTargetDistance from the last one.
bool TaskDispatcher::moveEndedShort() const {
  const TaskExcutor& executor = m_robot->taskExcutor;
  if (executor.m_state != TaskExcutor::FINISHED || executor.m_stops_short || !executor.m_excutor_list.empty() ||
      executor.m_block_id != m_block.blockId || m_block.location == SELF_POSITION || m_next_path.size() <= 2) {
    return false;
  }
  const qlm::algorithm::Landmark target = m_robot->getLandmark(m_next_path.back(), false);
  if (target.id < 0) return false;
  const double dist = std::hypot(m_robot->x - target.x, m_robot->y - target.y);
  if (dist <= kShortOfTargetDistance) return false;
  QLM_LOG(warning, robotName(), "moveEndedShort", m_block.blockId, target.id, dist, m_next_path.size());
  return true;
}

// Unlike followingState, a failed or canceled avoidance move is not driven again: the order fails
// directly.
ORDERSTATE TaskDispatcher::avoidingState() const {
  switch (m_robot->taskExcutor.m_state) {
    case TaskExcutor::FINISHED:
      // The avoidance move is over; run plans the block afresh.
      return ORDERSTATE::RUNNING;
    case TaskExcutor::FAILED:
    case TaskExcutor::CANCEL:
      QLM_LOG(debug, "orderFailed", "avoid", "running");
      return ORDERSTATE::FAILED;
    case TaskExcutor::SUSPENDED:
      return ORDERSTATE::SUSPENDED;
    default:
      return ORDERSTATE::RUNNING;
  }
}

// Returns true once new tasks are running. Only a charge task or one with recognize of at least 1
// is tried again, and only while the robot is under control.
bool TaskDispatcher::rePlanBlock() {
  if (!m_robot->underControl) return false;
  const RobotMoveTask failed = m_robot->taskExcutor.m_last_failed_task;
  const qlm::algorithm::Landmark source = m_robot->getLandmark(failed.source_point_id, true);
  const qlm::algorithm::Landmark target = m_robot->getLandmark(failed.target_point_id, true);
  const double ds = std::hypot(m_robot->x - source.x, m_robot->y - source.y);
  const double dt = std::hypot(m_robot->x - target.x, m_robot->y - target.y);
  QLM_LOG(debug, "rePlanBlock", failed.operation, failed.recognize, failed.source_point_id, failed.target_point_id, ds,
          dt);
  if (failed.operation != kChargeOperation && failed.recognize < 1) return false;
  // Standing at the source, and no nearer to the target, the robot can drive the edge straight
  // away. The force retry code chooses this too, whatever the distances.
  if ((ds <= kAtPointDistance && ds <= dt) || m_robot->isErrorCode(kReportedForceRetry)) {
    planRecFailTask(failed);
  } else {
    planMidRecFailTask(failed);
  }
  // Planning comes before the reset: initTask asks the executor whether it has tasks when it sets
  // the first task's start fraction, so swapping the two could change where that task begins.
  m_robot->taskExcutor.reset();
  m_robot->taskExcutor.run(m_task_list, m_block.blockId);
  return true;
}

void TaskDispatcher::planRecFailTask(const RobotMoveTask& failed) {
  planFailedTaskPath({failed.source_point_id, failed.target_point_id}, "recFailPath");
}

// Goes back to the source first, so that the edge is driven from its beginning. A failed edge 5 to
// 8 gives {8, 5, 8}; the way back is a plain wait task, and only the last edge can carry the
// block's operation.
void TaskDispatcher::planMidRecFailTask(const RobotMoveTask& failed) {
  planFailedTaskPath({failed.target_point_id, failed.source_point_id, failed.target_point_id}, "midRecFailPath");
}

// Section numbers keep counting: the passed path stays.
void TaskDispatcher::planFailedTaskPath(const std::vector<int32_t>& path, const char* what) {
  QLM_LOG(info, robotName(), what, path.size(), idsText(path));
  setNextPath(path);
  initTask(m_next_path);
}
