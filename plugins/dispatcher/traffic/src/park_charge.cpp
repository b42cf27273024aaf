// A robot's park and charge points: the nearest reachable one that no other
// robot claimed in this pass (by path length over the group's road
// network), the park points a chosen charge point closes, and whether the
// robot still stands on the park point where its last park order ended.
#include <algorithm>
#include <cmath>
#include <map>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"
#include "utils/logger/logger.h"

namespace {

using qlm::algorithm::Landmark;
using qlm::algorithm::TopoGraph;

constexpr double kNoPath = 1e10;
constexpr double kParkTolerance = 0.05;  // beyond the distance the last park order ended at
constexpr double kAtTargetProgress = 0.9;  // from this progress on a robot counts as at the edge's end
// Distances a hair over the limit (rounding of lastParkDist + tolerance) do
// not count as inside.
constexpr double kRounding = 1e-9;
const char* const kNoTopology = "no car in topo map";

struct PointKind {
  const char* lengthTag;
  const char* failTag;
  const char* doneTag;
};
const PointKind kPark{"parkLength", "autoPark", "autoParkFINISED"};
const PointKind kCharge{"chargeLength", "autoCharge", "autoChargeFINISED"};

motion_plan::Pose poseOf(const Landmark& landmark) {
  return motion_plan::Pose{landmark.x, landmark.y, landmark.dir};
}

// The nearest point of `points` that no other robot claimed in this pass;
// claims it for the robot. -1 when there is none.
int32_t nearestFreePoint(Robot& robot, const TopoGraph& topology, const std::set<int32_t>& points,
                                const std::map<std::string, std::vector<int32_t>>& shares, const PointKind& kind,
                                std::string& pointName) {
  static const std::vector<int32_t> kNone;
  auto claimed = shares.find(robot.name);
  const std::vector<int32_t>& taken = claimed == shares.end() ? kNone : claimed->second;
  double best = kNoPath;
  int32_t bestId = -1;
  for (int32_t id : points) {
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    std::vector<int32_t> path;
    const double length = robot.taskDispatcher.planMinPath(path, id);
    QLM_LOG(debug, kind.lengthTag, id, length, best);
    if (length >= 0.0 && length < best) {
      best = length;
      bestId = id;
    }
  }
  auto landmark = topology.landmarks.find(bestId);
  if (bestId < 0 || landmark == topology.landmarks.end()) {
    QLM_LOG(debug, kind.failTag, "no id.");
    return -1;
  }
  pointName = landmark->second.name;
  if (robot.dispatcher) robot.dispatcher->addRobotSharePoint(robot.name, bestId);
  QLM_LOG(debug, kind.doneTag, bestId, pointName);
  return bestId;
}

}  // namespace

bool Robot::getFastParkPoint(std::string& pointName) {
  const TopoGraph* topology = groupTopology();
  if (!topology || !dispatcher) {
    QLM_LOG(debug, kNoTopology, group);
    return false;
  }
  return nearestFreePoint(*this, *topology, parkPoints, dispatcher->m_topology.parkPointShares, kPark, pointName) >= 0;
}

bool Robot::getFastChargePoint(std::string& pointName) {
  const TopoGraph* topology = groupTopology();
  if (!topology || !dispatcher) {
    QLM_LOG(debug, kNoTopology, group);
    return false;
  }
  const int32_t chargeId =
      nearestFreePoint(*this, *topology, chargePoints, dispatcher->m_topology.chargePointShares, kCharge, pointName);
  if (chargeId < 0) return false;

  // The park points this robot's footprint at the charge point would touch
  // were a robot parked there.
  closedParkPoints.clear();
  auto charge = topology->landmarks.find(chargeId);
  if (charge == topology->landmarks.end() || !shape) return true;
  for (const auto& entry : dispatcher->m_robots) {
    const Robot& other = entry.second;
    for (int32_t id : parkPoints) {
      auto park = topology->landmarks.find(id);
      if (park == topology->landmarks.end()) break;
      if (park->second.area != charge->second.area || !other.shape) continue;
      if (motion_plan::shapesOverlap(poseOf(charge->second), *shape, poseOf(park->second), *other.shape)) {
        closedParkPoints.insert(id);
        QLM_LOG(debug, "m_pp_list_by_cp", other.name, id, closedParkPoints.size());
      }
    }
  }
  return true;
}

bool Robot::inParkPoint() {
  const TopoGraph* topology = groupTopology();
  if (!topology) {
    QLM_LOG(debug, kNoTopology, group);
    return false;
  }
  for (const auto& position : topoPositions) {
    const int32_t id = position.percentage < kAtTargetProgress ? position.sourceId : position.targetId;
    Landmark landmark;
    if (!parkPoints.count(id) || !topology->getLandmark(id, currentMap, landmark)) continue;
    const double distance = std::hypot(landmark.x - x, landmark.y - y);
    QLM_LOG(debug, "ParkPoint", id, distance, lastParkDist);
    if (distance + kRounding < lastParkDist + kParkTolerance) return true;
  }
  QLM_LOG(debug, "in ParkPoint", false);
  return false;
}
