// TaskDispatcher: the per-pass step machine, planning a block, the cheapest
// path and the distance estimate for the scheduler, the exchange with the
// multi-agent planner, reset and the passed-path bookkeeping.
#include "traffic/task_dispatcher.h"

#include <algorithm>
#include <cmath>

#include "stopwatch.h"
#include "task_dispatcher_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

using namespace task_dispatcher;

namespace {

// Costs within this of zero count as zero, not as "no path".
constexpr double kCostEpsilon = 0.000001;

double distanceTo(const Robot& robot, const qlm::algorithm::Landmark& landmark) {
  return std::hypot(robot.x - landmark.x, robot.y - landmark.y);
}

}  // namespace

DispatchSite* TaskDispatcher::dispatcher() const { return m_robot ? m_robot->dispatcher : nullptr; }

const std::string& TaskDispatcher::robotName() const { return m_robot->name; }

// ---- the step machine ----

void TaskDispatcher::run(const Block& block) {
  QLM_LOG(debug, robotName(), "TaskDispatcherIn", m_new_block, m_block.blockId, m_block.binTask, block.blockId,
          block.binTask);
  m_task_list.clear();
  // Blocked is taken once per call, and only when the call starts past
  // planning: a call that plans a block never waits in the same call.
  bool blocked = false;
  if (m_new_block) {
    m_new_block = false;
    m_order_state = ORDERSTATE::RUNNING;
    m_step = PLAN_BLOCK;
  } else if (m_step != PLAN_BLOCK) {
    blocked = m_robot->isErrorCode(kReportedBlocked);
  }

  if (m_yield_stopped) {
    m_yield_stopped = false;
    if (yielding() && m_step == AVOIDING && m_robot->stationary) {
      QLM_LOG(info, robotName(), "YieldStopped", m_yield_to);
      passYieldTurn();
      m_robot->taskExcutor.reset();
      m_yield_to.clear();
      m_yield_route.clear();
      m_step = PLAN_BLOCK;
    }
  }
  // A request to give way is taken in this step or dropped: a robot that
  // drives on needs none, and the rule asks again while the ring stands. A
  // robot stopped in an avoidance move of its own gives that move up for it.
  if (!m_yield_request.empty()) {
    std::string other;
    other.swap(m_yield_request);
    const bool onItsWay = m_step == FOLLOW_PATH || m_step == WAIT_BLOCKED || (m_step == AVOIDING && !yielding());
    if (onItsWay && m_robot->stationary) {
      m_yield_to = other;
      if (planYieldMove()) {
        m_step = AVOIDING;
      } else {
        passYieldTurn();
        m_yield_to.clear();
      }
    }
  }

  // Evaluate again as long as the step changes, so that one call can pass
  // through several steps.
  for (;;) {
    const TaskStep before = m_step;
    switch (m_step) {
      case PLAN_BLOCK:
        if (m_robot->stationary && !planBlockStep(block)) return;
        break;
      case FOLLOW_PATH:
        if (moveEndedShort()) {
          // Not the block's end: plan the rest of the way from where the
          // robot stands (the executor stays on this block meanwhile).
          m_robot->taskExcutor.reset();
          m_robot->taskExcutor.m_block_id = m_block.blockId;
          m_step = PLAN_BLOCK;
          break;
        }
        if (blocked) {
          m_blocked_since = steadyNowNs();
          m_step = WAIT_BLOCKED;
        }
        break;
      case WAIT_BLOCKED:
        waitBlockedStep(blocked);
        break;
      case AVOIDING:
        if (m_robot->taskExcutor.m_state == TaskExcutor::FINISHED) {
          if (yieldOver()) {
            // The avoidance move is over (and the robot it gave way to has
            // passed): plan the block from where it ended.
            m_robot->taskExcutor.reset();
            m_yield_to.clear();
            m_yield_route.clear();
            m_step = PLAN_BLOCK;
          } else {
            noteYieldWait();
          }
        }
        break;
    }
    if (m_step == before) break;
  }

  const bool replanned = m_step != AVOIDING && planPathBasedonTaskList();
  QLM_LOG(debug, robotName(), "TaskDispatcher", m_new_block, m_task_list.size(), replanned, m_step, m_order_state,
          blocked, m_block.blockId);
}

bool TaskDispatcher::planBlockStep(const Block& block) {
  m_block = block;
  std::string msg;
  if (!planPath(msg, block)) {
    msg += kPlanFailSuffix;
    m_robot->setErrorMsg(kRobotErrorPathPlan, msg);
    m_order_state = ORDERSTATE::FAILED;
    return false;
  }
  m_robot->addErrorCode(kRobotErrorPathPlan);
  m_step = FOLLOW_PATH;
  return true;
}

void TaskDispatcher::waitBlockedStep(bool blocked) {
  if (!blocked) {
    m_step = FOLLOW_PATH;
    return;
  }
  DispatchSite* owner = dispatcher();
  if (!owner) return;
  const double waitMs = 1000.0 * owner->BlockToAvoidTime.get();
  if (static_cast<double>(wholeMilliseconds(m_blocked_since, steadyNowNs())) <= waitMs) return;
  if (generateAvoidTask()) {
    m_step = AVOIDING;
  } else {
    // Tried again in every pass while the robot stays blocked.
    QLM_LOG(debug, robotName(), "generate avoid task failed!");
  }
}

// ---- planning a block ----

bool TaskDispatcher::planPath(std::string& msg, Block block) {
  const std::string requestedLocation = block.location;
  if (m_robot->blockDispatcher.isSelfPosition()) block.location = SELF_POSITION;
  if (block.location == SELF_POSITION) {
    initSelfPositionTask(requestedLocation);
    return true;
  }

  const int32_t target = m_robot->location2Id(block.location);
  if (target < 0) {
    msg = block.location + kNotInMapForPlan;
    QLM_LOG_TEXT(error, msg);
    m_robot->setCurOrderError(kOrderErrorLocation, msg);
    return false;
  }
  if (m_robot->topoPositions.empty()) {
    QLM_LOG(warning, robotName(), "no robot pos!!!");
    return false;
  }

  std::vector<int32_t> path;
  planMinPath(path, target);
  if (path.size() < 2) {
    msg = kCannotFindPath + block.location;
    QLM_LOG_TEXT(error, msg);
    if (!m_robot->curOrderHasError(kOrderErrorNoPath)) m_robot->setCurOrderError(kOrderErrorNoPath, msg);
    return false;
  }

  if (block.operation == kChargeOperation && path.size() == 2) {
    approachCharge(path);
  } else if (block.recognize == 1 && path.size() == 2) {
    approachRecognition(path);
  }
  setNextPath(path);
  return initTask(m_next_path);
}

// A charge point that is a dead end is entered straight from its neighbour:
// a robot that is not at that neighbour (or is nearer the charge point)
// first leaves the charge point and comes back.
void TaskDispatcher::approachCharge(std::vector<int32_t>& path) {
  const int32_t s = path[0];
  const int32_t c = path[1];
  const qlm::algorithm::Landmark chargePoint = m_robot->getLandmark(c, true);
  if (chargePoint.neighbours.size() >= 2) {
    QLM_LOG(debug, robotName(), "cp points connect more than 1 point", chargePoint.neighbours.size(), c);
    return;
  }
  const double ds = distanceTo(*m_robot, m_robot->getLandmark(s, true));
  const double dc = distanceTo(*m_robot, chargePoint);
  QLM_LOG(debug, "rePlanCharge", s, c, ds, dc);
  if (ds > kAtPointDistance || dc < ds) path = {c, s, c};
}

// A recognition point that is a dead end is always approached anew from its
// neighbour.
void TaskDispatcher::approachRecognition(std::vector<int32_t>& path) {
  const int32_t s = path[0];
  const int32_t c = path[1];
  const qlm::algorithm::Landmark point = m_robot->getLandmark(c, true);
  if (point.neighbours.size() > 1) {
    QLM_LOG(debug, robotName(), "AP connect more than 1 point", point.neighbours.size(), c);
    return;
  }
  path = {c, s, c};
}

double TaskDispatcher::planMinPath(std::vector<int32_t>& path, int32_t target) {
  path.clear();
  double best = -1.0;
  DispatchSite* owner = dispatcher();
  if (!owner) return best;
  for (const qlm::algorithm::TopoPos& candidate : m_robot->topoPositions) {
    std::vector<int32_t> candidatePath;
    const double cost = owner->m_topology.AStarAlgorithm(robotName(), candidate, target, candidatePath, true);
    if (candidatePath.size() < 2 || cost < -kCostEpsilon) continue;
    QLM_LOG(debug, robotName(), candidate.sourceId, candidate.targetId, candidate.percentage, "path", cost, best,
            candidatePath.size(), idsText(candidatePath));
    if (cost > -kCostEpsilon && (cost < best || best < 0.0)) {
      best = cost;
      path = candidatePath;
    }
  }
  return best;
}

double TaskDispatcher::getEuclideanDistEstimation(int32_t target) {
  double result = -1.0;
  DispatchSite* owner = dispatcher();
  if (!owner) return result;
  const qlm::algorithm::AstarTopology& topology = owner->m_topology;
  for (const qlm::algorithm::TopoPos& candidate : m_robot->topoPositions) {
    auto group = topology.robotGroup.find(robotName());
    if (group == topology.robotGroup.end()) {
      QLM_LOG_TEXT(error, "no robot " + robotName());
      return -1.0;
    }
    auto graph = topology.groups.find(group->second);
    if (graph == topology.groups.end()) {
      QLM_LOG_TEXT(error, "no group " + group->second);
      return -1.0;
    }
    auto landmark = graph->second.landmarks.find(target);
    if (landmark == graph->second.landmarks.end()) {
      QLM_LOG_TEXT(error, "no lm " + std::to_string(target));
      return -1.0;
    }
    auto edge = graph->second.paths.find({candidate.sourceId, candidate.targetId});
    if (edge == graph->second.paths.end()) {
      QLM_LOG_TEXT(error, "no edge " + std::to_string(candidate.sourceId) + "-" + std::to_string(candidate.targetId));
      return -1.0;
    }
    const qlm::algorithm::Point p = edge->second->getPointByPercentage(candidate.percentage);
    const double d = qlm::algorithm::distance(p, {landmark->second.x, landmark->second.y});
    if (d > -kCostEpsilon && (d < result || result < 0.0)) result = d;
  }
  return result;
}

// ---- the multi-agent planner's exchange ----

void TaskDispatcher::getPath(std::vector<int32_t>& constPath, std::vector<int32_t>& floatPath) {
  constPath.clear();
  floatPath.clear();
  const TaskExcutor& executor = m_robot->taskExcutor;
  if (executor.m_excutor_list.empty()) return;

  const std::vector<RobotMoveTask>& window = executor.m_out_list;
  for (size_t i = 0; i < window.size(); ++i) {
    const RobotMoveTask& task = window[i];
    if (i == 0) {
      if (task.source_point_id != task.target_point_id) {
        constPath.push_back(task.source_point_id);
        constPath.push_back(task.target_point_id);
      }
    } else if (constPath.empty() || constPath.back() != task.target_point_id) {
      constPath.push_back(task.target_point_id);
    }
  }

  // The unsent part starts after the executor's copy of the last task sent.
  const std::vector<RobotMoveTask>& tasks = executor.m_excutor_list;
  size_t k = 0;
  if (!window.empty()) {
    for (size_t i = tasks.size(); i-- > 0;) {
      if (tasks[i].task_id == window.back().task_id) {
        k = i + 1;
        break;
      }
    }
  }
  for (size_t i = k; i < tasks.size(); ++i) {
    if (floatPath.empty() || floatPath.back() != tasks[i].target_point_id) floatPath.push_back(tasks[i].target_point_id);
  }

  auto hasNegative = [](const std::vector<int32_t>& ids) {
    return std::any_of(ids.begin(), ids.end(), [](int32_t id) { return id < 0; });
  };
  const bool constDropped = hasNegative(constPath);
  if (constDropped) {
    constPath.clear();
    floatPath.clear();
  }
  const bool floatDropped = hasNegative(floatPath);
  if (floatDropped) floatPath.clear();
  QLM_LOG(debug, robotName(), "constPath", constPath.size(), constDropped, joinedIds(constPath));
  QLM_LOG(debug, robotName(), "floatPath", floatPath.size(), floatDropped, joinedIds(floatPath));
}

void TaskDispatcher::setPath(const std::vector<int32_t>& path) {
  m_mapf_path = path;
  QLM_LOG(debug, robotName(), "setPath", path.size(), joinedIds(path));
}

void TaskDispatcher::mapf(const Block& block) {
  QLM_LOG(debug, robotName(), "mapfBranch", m_mapf_path.size());
  m_order_state = ORDERSTATE::RUNNING;
  m_step = FOLLOW_PATH;
  m_block = block;
  if (!m_mapf_path.empty() && !initTask(m_mapf_path)) {
    QLM_LOG_TEXT(error, kMapfPathInvalid);
    m_order_state = ORDERSTATE::FAILED;
    if (!m_robot->curOrderHasError(kOrderErrorMapfPath)) m_robot->setCurOrderError(kOrderErrorMapfPath, kMapfPathInvalid);
  }
  m_mapf_path.clear();
}

// ---- reset and the paths ----

void TaskDispatcher::reset() {
  QLM_LOG(debug, robotName(), "TaskDispatcher reset!");
  m_abs_path.clear();
  m_abs_owner = nullptr;
  m_next_path.clear();
  m_passed_path.clear();
  m_mapf_path.clear();
  m_yield_to.clear();
  m_yield_request.clear();
  m_yield_stopped = false;
  m_yield_route.clear();
  m_new_block = true;
  m_order_state = ORDERSTATE::RUNNING;
  m_block = Block();
  // The block whose location could not be found is gone with it.
  m_robot->addErrorCode(kRobotErrorLocation);
}

void TaskDispatcher::updatePassedPath() {
  const std::vector<RobotMoveTask>& window = m_robot->taskExcutor.m_out_list;
  if (window.empty() || m_next_path.empty() || window.back().source_point_id < 0) return;
  auto found = std::find(m_next_path.begin(), m_next_path.end(), window.back().source_point_id);
  if (found != m_next_path.end() && found != m_next_path.begin()) {
    // Junction points are held once.
    auto first = m_next_path.begin();
    if (!m_passed_path.empty() && m_passed_path.back() == *first) ++first;
    m_passed_path.insert(m_passed_path.end(), first, found + 1);
    m_next_path.erase(m_next_path.begin(), found);
  }
  refreshAbstractPath();
  LogDebugAllPath();
}

void TaskDispatcher::setNextPath(const std::vector<int32_t>& path) {
  m_next_path = path;
  refreshAbstractPath();
  LogDebugAllPath();
}

void TaskDispatcher::refreshAbstractPath() {
  DispatchSite* owner = dispatcher();
  // The abstract form depends on the path and the scene's tables only.
  if (owner && owner == m_abs_owner && owner->m_topology.generation() == m_abs_generation &&
      m_abs_source == m_next_path) {
    return;
  }
  m_abs_owner = nullptr;
  m_abs_path.clear();
  if (!owner || !owner->m_topology.abstractPath(robotName(), m_next_path, m_abs_path)) return;
  // Kept only when it worked: a failure is looked for (and told) again.
  m_abs_source = m_next_path;
  m_abs_generation = owner->m_topology.generation();
  m_abs_owner = owner;
}

void TaskDispatcher::LogDebugAllPath() {
  QLM_LOG(debug, robotName(), "Abspath", m_abs_path.size(), idsText(m_abs_path));
  QLM_LOG(debug, robotName(), "NextPath", m_next_path.size(), idsText(m_next_path));
  QLM_LOG(debug, robotName(), "PassedPath", m_passed_path.size(), idsText(m_passed_path));
}
