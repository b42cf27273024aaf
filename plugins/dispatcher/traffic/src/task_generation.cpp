// TaskDispatcher: turning a planned path into move tasks, one per edge, and
// the single task of a self-position block.
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/numeric.h"
#include "task_dispatcher_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/task_dispatcher.h"
#include "utils/logger/logger.h"

using namespace task_dispatcher;
using nlohmann::json;

namespace {

// Curves shorter than this have no fraction to start at.
constexpr double kShortestCurve = 0.000001;
const char* const kDispatcherArgs = "dispatcherArgs";

double heading(const qlm::algorithm::Point& from, const qlm::algorithm::Point& to) {
  return std::atan2(to.y - from.y, to.x - from.x);
}

// Sets the task's "dispatcherArgs", making its operation arguments an object
// first.
void setDispatcherArgs(RobotMoveTask& task, json value) {
  json& args = task.editOperationArgs();
  if (!args.is_object()) args = json::object();
  args[kDispatcherArgs] = std::move(value);
}

// The operation arguments setDispatcherArgs gives a task that had none,
// {"dispatcherArgs": {"curSection": .., "totalSection": ..}}.
std::shared_ptr<const json> sectionArgs(int64_t section, int64_t total) {
  auto args = std::make_shared<json>(json::object());
  (*args)[kDispatcherArgs] = {{"curSection", section}, {"totalSection", total}};
  return args;
}

// Gives the task the section arguments of `section` of `total`: one copy,
// made once on this thread, shared by the tasks of every robot's routes with
// those numbers. A route's tasks are made again every pass, nearly always
// with numbers made before.
void setSections(RobotMoveTask& task, int64_t section, int64_t total) {
  constexpr int64_t kKeptSections = 4096;
  constexpr size_t kKeptArgs = 16384;
  struct Kept {
    std::unordered_map<int64_t, std::vector<std::shared_ptr<const json>>> byTotal;
    size_t count = 0;
  };
  thread_local Kept kept;
  if (section < 0 || section >= kKeptSections) {
    task.shareOperationArgs(sectionArgs(section, total));
    return;
  }
  if (kept.count >= kKeptArgs) {
    // Those still in use stay with the tasks that share them.
    kept.byTotal.clear();
    kept.count = 0;
  }
  std::vector<std::shared_ptr<const json>>& sections = kept.byTotal[total];
  const auto index = static_cast<size_t>(section);
  if (sections.size() <= index) sections.resize(index + 1);
  if (!sections[index]) {
    sections[index] = sectionArgs(section, total);
    ++kept.count;
  }
  task.shareOperationArgs(sections[index]);
}

// A task of an earlier list made like a fresh one, its buffers kept; the
// operation arguments stay for the caller.
void resetForRefill(RobotMoveTask& task) {
  task.id.clear();
  task.source_id.clear();
  task.source_point_id = -1;
  task.target_point_id = -1;
  task.operation.clear();
  task.script_name.clear();
  task.bin_location.clear();
  task.binTask.clear();
  task.goodsId.clear();
  if (!task.script_args.is_null()) task.script_args = nullptr;
  task.start_percentage = 0.0;
  task.percentage = 1.0;
  task.remaining_length = 0.0;
  task.reach_angle = -1.0;
  task.task_id.clear();
  task.stop_at_end = 0;
  task.recognize = -1;
  task.switch_map.clear();
}

// Fraction of the curve at the sample nearest to (x, y).
double nearestFraction(const qlm::algorithm::CubicBezier& curve, double x, double y) {
  const double total = curve.getTotalLength();
  const int index = curve.getNearestIndex({x, y});
  if (total <= kShortestCurve || index < 0 || static_cast<size_t>(index) >= curve.lengths.size()) return 0.0;
  return curve.lengths[static_cast<size_t>(index)] / total;
}

}  // namespace

bool TaskDispatcher::initTask(const std::vector<int32_t>& path) {
  // The tasks being replaced, or else those of an earlier list, are
  // refilled in place: a new route of about the same length allocates little.
  if (m_task_list.empty()) m_task_list.swap(m_spare_tasks);
  size_t made = 0;
  // The next task of the list, as a fresh one would be but for its
  // operation arguments (left as they are for the caller to set).
  auto nextTask = [this, &made]() -> RobotMoveTask& {
    if (made == m_task_list.size()) {
      m_task_list.emplace_back();
    } else {
      resetForRefill(m_task_list[made]);
    }
    return m_task_list[made++];
  };
  // Only the tasks made stay in the list; a failing one is dropped.
  auto finish = [this, &made](bool ok) {
    m_task_list.resize(ok ? made : made - 1);
    return ok;
  };
  const int32_t blockPoint = m_robot->getCurBlockLocationId();
  const size_t n = path.size();
  if (n < 2) return finish(true);
  DispatchSite* owner = dispatcher();
  const bool compatibleOld = owner && owner->CompatibleOldQLM.get();
  const bool sections = !compatibleOld && !m_robot->mapfUnfinished;
  // Section numbers count the edges of the whole route, passed ones too.
  const int64_t passed = m_passed_path.empty() ? 0 : static_cast<int64_t>(m_passed_path.size()) - 1;
  const int64_t edges = static_cast<int64_t>(n) - 1;

  const qlm::algorithm::CubicBezier* curve = m_robot->edgeCurve(path[0], path[1]);
  for (size_t i = 1; i < n; ++i) {
    RobotMoveTask& task = nextTask();
    task.source_point_id = path[i - 1];
    task.target_point_id = path[i];
    if (!pointName(path[i - 1], task.source_id) || !pointName(path[i], task.id)) return finish(false);
    task.operation = kWaitOperation;
    bool blockOperation = false;
    if (i == n - 1) {
      if (path[i] == blockPoint && !m_robot->mapfUnfinished) {
        copyBlockOperation(task);
        blockOperation = true;
        int32_t binPoint = -1;
        if (m_robot->getIdByBin(m_block.location, binPoint)) task.bin_location = m_block.location;
      } else if (path[i] != blockPoint) {
        // The path ends short of the block's point: arrive facing back.
        task.reach_angle = qlm::algorithm::PI;
      }
    }
    const int64_t section = static_cast<int64_t>(i) - 1 + passed;
    if (blockOperation) {
      if (sections) setDispatcherArgs(task, {{"curSection", section}, {"totalSection", edges + passed}});
    } else if (sections) {
      setSections(task, section, edges + passed);
    } else {
      task.clearOperationArgs();
    }
    if (!curve) {
      QLM_LOG_TEXT(error, "(" + std::to_string(path[i - 1]) + ", " + std::to_string(path[i]) + ") path is not in the map");
      return finish(false);
    }
    task.remaining_length = curve->getTotalLength();
    const double endHeading = heading(curve->control2, curve->end);
    if (i == 1 && !m_robot->taskExcutor.hasTasks()) task.start_percentage = nearestFraction(*curve, m_robot->x, m_robot->y);
    const qlm::algorithm::CubicBezier* nextCurve = i + 1 < n ? m_robot->edgeCurve(path[i], path[i + 1]) : nullptr;
    if (i + 1 < n) markStopAtEnd(task, i > 1 ? &m_task_list[made - 2] : nullptr, endHeading, nextCurve, path[i + 1]);
    curve = nextCurve;
  }
  return finish(true);
}

void TaskDispatcher::recycleTasks() {
  if (m_task_list.empty()) return;
  // The spare list is empty or holds tasks no refill needed: those go.
  m_spare_tasks.swap(m_task_list);
  m_task_list.clear();
}

bool TaskDispatcher::pointName(int32_t id, std::string& out) const {
  if (m_robot->getLandmarkName(id, out)) return true;
  QLM_LOG_TEXT(error, std::to_string(id) + " is not in landmarks");
  return false;
}

void TaskDispatcher::copyBlockOperation(RobotMoveTask& task) const {
  task.operation = m_block.operation;
  task.script_name = m_block.scriptName;
  task.script_args = m_block.scriptArgs;
  task.setOperationArgs(m_block.operationArgs);
  task.recognize = m_block.recognize;
  task.binTask = m_block.binTask;
  task.goodsId = m_block.goodsId;
}

// The robot comes to the end of a task before a sharp turn, and before the
// edge into a map-switch point (then also at the end of the task before).
void TaskDispatcher::markStopAtEnd(RobotMoveTask& task, RobotMoveTask* previous, double endHeading,
                                   const qlm::algorithm::CubicBezier* nextCurve, int32_t next) {
  if (!nextCurve) return;
  const double startHeading = heading(nextCurve->start, nextCurve->control1);
  const double turn = std::abs(qlm::algorithm::rad2deg(qlm::algorithm::normalizeAngle(startHeading - endHeading)));
  DispatchSite* owner = dispatcher();
  if (owner && turn > owner->TurnAngle.get()) {
    task.stop_at_end = 1;
  } else if (m_robot->isSwitchMapPoint(next)) {
    task.stop_at_end = 1;
    if (previous) previous->stop_at_end = 1;
  }
}

void TaskDispatcher::initSelfPositionTask(const std::string& requestedLocation) {
  m_task_list.clear();
  RobotMoveTask task;
  if (!m_robot->topoPositions.empty()) {
    const qlm::algorithm::TopoPos& position = m_robot->topoPositions.front();
    task.source_point_id = position.sourceId;
    task.target_point_id = position.targetId;
    task.start_percentage = position.percentage;
    task.percentage = position.percentage;
  }
  copyBlockOperation(task);
  task.id = SELF_POSITION;
  task.source_id = SELF_POSITION;
  setDispatcherArgs(task, {{"orgLoc", requestedLocation}});
  QLM_LOG(debug, robotName(), SELF_POSITION, task.id, task.operation, task.binTask);
  m_task_list.push_back(std::move(task));
}
