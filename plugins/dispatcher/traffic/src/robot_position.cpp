// Robot: the look-ups into the road network of the robot's group (names,
// labels and bins to point ids, landmarks, edges) and the position update
// that turns each new status into what planning reads.
#include "traffic/robot.h"

#include <cmath>
#include <cstdlib>

#include "traffic/dispatch_site.h"
#include "utils/logger/logger.h"

namespace {

// Speeds under which the robot counts as standing still (m/s, rad/s).
constexpr double kStillLinearSpeed = 0.01;
// The comparisons are strict, so a speed exactly at a limit already counts as moving.
constexpr double kStillTurnSpeed = 0.05;
// The container that stands for the robot's own special storage.
const char* const kSpecialContainer = "999";

using TaskStatus = qlm::protocol::Message_MoveStatus;

// A completed task still counts, so its source and target go on giving the position until the
// status changes.
bool taskRunningOrDone(int32_t status) { return status == TaskStatus::RUNNING || status == TaskStatus::COMPLETED; }

// "s,e,p|" for each position.
std::string positionsText(const std::vector<qlm::algorithm::TopoPos>& positions) {
  // An edge from 3 to 7 at 0.5 becomes "3,7,0.500000|"; an empty list gives an empty text.
  std::string text;
  for (const auto& p : positions) {
    text += std::to_string(p.sourceId) + "," + std::to_string(p.targetId) + "," + std::to_string(p.percentage) + "|";
  }
  return text;
}

}  // namespace

// Null without a dispatcher. The look-ups below fetch the graph through here on each call and
// treat null as "not found".
const qlm::algorithm::TopoGraph* Robot::groupTopology() const {
  return dispatcher ? dispatcher->groupTopology(group) : nullptr;
}

// Tries bin, then label, then point name, and the first hit wins: a text that is both a bin and a
// label gives the bin's point. Each look-up resets id to -1, so a failed one leaves nothing behind
// for the next.
int32_t Robot::location2Id(const std::string& location) const {
  int32_t id = -1;
  if (getIdByBin(location, id) || getIdByLabel(location, id) || getIdByLm(location, id)) return id;
  QLM_LOG(debug, "location2Id", "cannot find location in map", location);
  return -1;
}

// Goes in two steps, from bin to point name and from point name to id. Only a miss in the second
// step is logged as a warning, since an unknown bin is ordinary when location2Id is still trying
// kinds of name.
bool Robot::getIdByBin(const std::string& binName, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto bin = topology->bins.find(binName);
  if (bin == topology->bins.end()) return false;
  auto point = topology->nameIds.find(bin->second.pointName);
  if (point == topology->nameIds.end()) {
    QLM_LOG_TEXT(warning, "Cannot find " + bin->second.pointName + " of " + binName + " in Map");
    return false;
  }
  id = point->second;
  return true;
}

bool Robot::getIdByLabel(const std::string& label, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->labelIds.find(label);
  if (it == topology->labelIds.end()) return false;
  id = it->second;
  return true;
}

bool Robot::getIdByLm(const std::string& pointName, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->nameIds.find(pointName);
  if (it == topology->nameIds.end()) return false;
  id = it->second;
  return true;
}

// With inCurrentArea the search is tied to currentMap, so it depends on the last updateCurrentMap.
// A miss gives a default Landmark in both modes, so callers cannot tell it from the return type
// alone.
qlm::algorithm::Landmark Robot::getLandmark(int32_t id, bool inCurrentArea) const {
  qlm::algorithm::Landmark out;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return out;
  if (inCurrentArea) {
    if (!topology->getLandmark(id, currentMap, out)) return qlm::algorithm::Landmark();
    return out;
  }
  auto it = topology->landmarks.find(id);
  return it == topology->landmarks.end() ? out : it->second;
}

// The key is ordered: 3 to 7 and 7 to 3 are separate entries. The pointer is borrowed from the
// graph, which keeps ownership; use getEdgeCurve for a copy.
const qlm::algorithm::CubicBezier* Robot::edgeCurve(int32_t sourceId, int32_t targetId) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return nullptr;
  auto it = topology->paths.find({sourceId, targetId});
  return it == topology->paths.end() ? nullptr : it->second.get();
}

bool Robot::isSwitchMapPoint(int32_t id) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->landmarks.find(id);
  return it != topology->landmarks.end() && it->second.switchMap;
}

// On failure out keeps its old value, unlike the getIdBy look-ups, which set id to -1 first.
// getEdgeCurve and getEdge behave the same way.
bool Robot::getLandmarkName(int32_t id, std::string& out) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->landmarks.find(id);
  if (it == topology->landmarks.end()) return false;
  out = it->second.name;
  return true;
}

bool Robot::getEdgeCurve(int32_t sourceId, int32_t targetId, qlm::algorithm::CubicBezier& curve) const {
  const qlm::algorithm::CubicBezier* found = edgeCurve(sourceId, targetId);
  if (!found) return false;
  curve = *found;
  return true;
}

bool Robot::getEdge(int32_t sourceId, int32_t targetId, qlm::algorithm::PathCost& out) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->baseMap.find({sourceId, targetId});
  if (it == topology->baseMap.end()) return false;
  out = it->second;
  return true;
}

bool Robot::isPathInBlockRegion(int32_t sourceId, int32_t targetId) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  return topology && topology->pathRegions.count({sourceId, targetId}) > 0;
}

// An empty text means either no graph or an unknown area.
std::string Robot::getAreaMapName(const std::string& area) const {
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return std::string();
  auto it = topology->areaMaps.find(area);
  return it == topology->areaMaps.end() ? std::string() : it->second;
}

// Parsing runs with exceptions off, so malformed or empty text yields a discarded value and counts
// as no errors. Only a non-empty array counts: "[]" and an object both give false.
bool Robot::robotReportsErrors() const {
  const nlohmann::json list = nlohmann::json::parse(status.errors(), nullptr, false);
  return !list.is_discarded() && list.is_array() && !list.empty();
}

// ---- position update ----

void Robot::updateRobotToPoPos() {
  // The errors raised for the robot hold for one pass: the steps that find
  // them raise them again.
  errorMsgs.clear();
  errorCodes.clear();

  // Speeds compare by size: a robot reversing moves as much as one driving on.
  const auto& odometer = status.odometer();
  stationary = std::abs(odometer.vx()) < kStillLinearSpeed && std::abs(odometer.vy()) < kStillLinearSpeed &&
               std::abs(odometer.w()) < kStillTurnSpeed;
  x = status.localization().x();
  y = status.localization().y();
  theta = status.localization().angle();

  const auto& moves = status.moves_status();
  const auto& package = moves.task_status_package();
  // getIdByLm puts -1 here for a name it does not know, which the check on source and target below
  // relies on.
  int32_t source = -1;
  int32_t target = -1;
  getIdByLm(package.source_name(), source);
  getIdByLm(package.target_name(), target);
  // Must run before the locator below, which searches with currentMap.
  updateCurrentMap();

  const double progress = package.percentage();
  // Reset here because checkAwayFromPath only ever sets it to true.
  awayFromPath = false;
  const int32_t taskStatus = moves.task_status();
  // The reported edge is used only when both ends are known and differ; a robot reporting the same
  // point twice is located by its coordinates instead.
  if (taskRunningOrDone(taskStatus) && source >= 0 && target >= 0 && source != target) {
    topoPositions = {qlm::algorithm::TopoPos{source, target, progress}};
  } else {
    // The locator leaves its output untouched when it fails.
    std::vector<qlm::algorithm::TopoPos> located;
    if (dispatcher) dispatcher->m_topology.locateOnPath(name, {x, y, theta}, currentMap, located);
    // Assigned even when nothing was located, so a position from an earlier pass does not linger.
    topoPositions = std::move(located);
  }
  // With no position or several there is no single edge to measure against, and awayFromPath stays
  // false.
  if (topoPositions.size() == 1) checkAwayFromPath(topoPositions.front());

  updateContainers();
  updateChargePointId();

  blocked = moves.blocked();
  slowed = moves.slowed();
  hasRobotErrors = robotReportsErrors();
  if (dispatcher) {
    // The stop reasons are tested first, so a robot both blocked and slowed gets the stop factor.
    // Without a dispatcher the previous factor stays.
    if (hasRobotErrors || blocked || dispatchState != ORDERSTATE::RUNNING || collisionStop) {
      pathCostFactor = dispatcher->getStopFactor();
    } else if (slowed) {
      pathCostFactor = dispatcher->getSlowDownFactor();
    } else {
      pathCostFactor = dispatcher->getQueueFactor();
    }
  }
  // Cleared only after the factor has been chosen, so a collision stop counts for one pass unless
  // it is set again.
  collisionStop = false;

  binTaskSent = false;
  // One task with a bin task anywhere in the list is enough.
  for (const RobotMoveTask& task : taskExcutor.m_out_list) binTaskSent = binTaskSent || !task.binTask.empty();

  clearTaskListPending = taskStatus == TaskStatus::WAITING || taskStatus == TaskStatus::RUNNING ||
                         taskStatus == TaskStatus::SUSPENDED;
  // A completed overall status can still come with listed tasks whose status value is lower; one
  // such task keeps the clearing pending.
  if (taskStatus == TaskStatus::COMPLETED) {
    for (const auto& task : package.task_status_list()) {
      if (task.status() < TaskStatus::COMPLETED) clearTaskListPending = true;
    }
  }

  if (topoPositions.empty()) {
    QLM_LOG(debug, "rTopoPos", name, x, y, theta, odometer.vx(), odometer.vy(), odometer.w(), taskStatus, source,
            target, progress, stationary, blocked, slowed, hasRobotErrors, awayFromPath, pathCostFactor);
  } else {
    QLM_LOG(debug, "rTopoPos", name, x, y, theta, odometer.vx(), odometer.vy(), odometer.w(), taskStatus, source,
            target, progress, stationary, blocked, slowed, hasRobotErrors, awayFromPath, pathCostFactor,
            positionsText(topoPositions));
  }
}

// Translates the robot's reported map into an area of the graph. currentMap is emptied first, so
// after either failure it is empty rather than the area of an earlier pass.
void Robot::updateCurrentMap() {
  currentMap.clear();
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) {
    QLM_LOG_TEXT(error, "current_group is not in the scene " + group);
    return;
  }
  auto area = topology->mapAreas.find(status.current_map());
  if (area == topology->mapAreas.end()) {
    QLM_LOG_TEXT(error, "current_map is not in the scene " + status.current_map());
    return;
  }
  currentMap = area->second;
}

// Compares the robot's x and y with the curve point at the reported percentage, so both must be
// updated beforehand. With a bounding radius of 0.5 the limit is 1.0: a distance of 1.0 is still
// on the path, 1.2 is away.
void Robot::checkAwayFromPath(const qlm::algorithm::TopoPos& position) {
  const qlm::algorithm::CubicBezier* curve = edgeCurve(position.sourceId, position.targetId);
  if (!curve) {
    QLM_LOG(debug, "mo_path", position.sourceId, position.targetId);
    return;
  }
  if (!shape) return;  // no footprint, no measure of how far is away
  const qlm::algorithm::Point onPath = curve->getPointByPercentage(position.percentage);
  const double d = qlm::algorithm::distance(onPath, {x, y});
  const double radius = motion_plan::boundingRadiusOf(*shape);
  if (d > 2.0 * radius) {
    awayFromPath = true;
    QLM_LOG(debug, "away_path", position.sourceId, position.targetId, onPath.x, onPath.y, d, radius);
  }
}

// Rebuilds the container state from the status alone. Should a name occur twice, the later entry
// replaces the earlier in the map, while the counters include both.
void Robot::updateContainers() {
  containers.clear();
  hasSpecialContainer = false;
  loadedContainerCount = 0;
  emptyContainerCount = 0;
  const std::string goodsId = getCurBlockGoodsId();
  for (const auto& container : status.moves_status().containers()) {
    containers[container.container_name()] = container;
    if (container.container_name() == kSpecialContainer) hasSpecialContainer = true;
    if (!container.has_goods()) {
      ++emptyContainerCount;
      continue;
    }
    ++loadedContainerCount;
    // Reached only for loaded containers. The empty check keeps a container with goods but no
    // goods id from matching when the current block has no goods id either.
    if (!goodsId.empty() && goodsId == container.goods_id()) setCurBlockContainerName(container.container_name());
  }
}
