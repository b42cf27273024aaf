// TaskDispatcher: the avoidance task of a robot blocked for too long.
//
// Inside one of its avoid-obstacle regions, a blocked robot may leave the
// road network: a target point AvoidPlanDist ahead on its route is chosen,
// the circle the robot needs to get there (the midpoint between robot and
// target, half their distance plus twice the robot's radius) is checked
// against every other robot's held block groups, occupied path and avoid
// space, and the robot's tasks are replaced by one task that carries the
// target and the circle; the robot plans the manoeuvre itself. Every
// failure changes nothing but log lines; run tries again next pass.
#include "planning/cubic_bezier.h"
#include "planning/numeric.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/task_dispatcher.h"
#include "utils/logger/logger.h"

namespace {

using qlm::algorithm::CubicBezier;
using qlm::algorithm::distance;
using qlm::algorithm::Point;
using qlm::algorithm::TopoGraph;

const char* const kNotInAvoidArea = "robot is not in the avoid_area!";
const char* const kNoTasks = "robot m_excutor_list is zero!";
const char* const kNoTarget = "robot has not a target id";
const char* const kHitEdge = "robot is collision with edge ";
const char* const kHitLandmark = "robot is collision with lm ";
const char* const kHitBlock = "robot is collision with block ";
const char* const kHitOccupiedPath = "robot is collision with occPath ";
const char* const kHitAvoidSpace = "robot is collision with avoid space ";
const char* const kHasCollision = "has collision";
const char* const kNotInLandmarks = " is not in landmarks";
const char* const kAvoidObs = "avoid obs";

double radiusOf(const Robot& robot) { return robot.shape ? motion_plan::boundingRadiusOf(*robot.shape) : 0.0; }

// A task the robot drives: no recognition and no operation but waiting.
bool isDriving(const RobotMoveTask& task) {
  return task.recognize < 1 && (task.operation.empty() || task.operation == "wait" || task.operation == "Wait");
}

const CubicBezier* curveOf(const TopoGraph& topology, const RobotMoveTask& task) {
  auto it = topology.paths.find({task.source_point_id, task.target_point_id});
  return it == topology.paths.end() ? nullptr : it->second.get();
}

// The executor's tasks with consecutive tasks on the same edge merged (the
// later one replaces the earlier).
std::vector<RobotMoveTask> mergedRoute(const std::vector<RobotMoveTask>& tasks) {
  std::vector<RobotMoveTask> route;
  for (const RobotMoveTask& t : tasks) {
    if (!route.empty() && route.back().source_point_id == t.source_point_id &&
        route.back().target_point_id == t.target_point_id) {
      route.back() = t;
    } else {
      route.push_back(t);
    }
  }
  return route;
}

// The lowest sample, from the one at `percentage` down, whose cumulative
// length plus `offset` is still at least `reach`.
size_t stepDown(const CubicBezier& curve, double percentage, double offset, double reach) {
  int index = curve.getIndexByPercentage(percentage);
  while (index > 0 && curve.lengths[static_cast<size_t>(index - 1)] + offset >= reach) --index;
  return static_cast<size_t>(index < 0 ? 0 : index);
}

struct AvoidTarget {
  bool found = false;
  size_t routeIndex = 0;  // the template task
  size_t sample = 0;
  double travelled = 0.0;  // the running distance when nothing was found
};

AvoidTarget findTarget(const TopoGraph& topology, const std::vector<RobotMoveTask>& route, const Point& robot,
                       double reach) {
  AvoidTarget out;
  for (size_t i = 0; i < route.size() && !out.found; ++i) {
    const RobotMoveTask& task = route[i];
    if (!isDriving(task)) continue;
    const CubicBezier* curve = curveOf(topology, task);
    if (!curve || curve->lengths.empty()) continue;
    const double edge = curve->getTotalLength() * task.percentage;
    if (i == 0) {
      const double along = curve->getLengthByPoint(robot);
      const double remaining = edge - along;
      if (remaining > reach) {
        out = {true, i, stepDown(*curve, task.percentage, -along, reach), out.travelled};
      } else {
        out.travelled = remaining;
      }
    } else {
      const double total = edge + out.travelled;
      if (total > reach) {
        out = {true, i, stepDown(*curve, task.percentage, out.travelled, reach), out.travelled};
      } else {
        out.travelled = total;
      }
    }
  }
  return out;
}

bool anyNearer(const std::vector<Point>& points, const Point& centre, double limit) {
  for (const Point& q : points) {
    if (distance(q, centre) < limit) return true;
  }
  return false;
}

// Whether the circle (centre, limit) touches a block of the groups `other`
// holds: a curve, a landmark on the robot's map or a mutex region. A group
// the scene does not know ends the check.
bool heldBlockGroupHit(const DispatchSite& owner, const TopoGraph& topology, const Robot& robot, const Robot& other,
                       const Point& centre, double limit) {
  for (const std::string& group : other.heldBlockGroups) {
    auto blocks = owner.m_topology.blockGroups.find(group);
    if (blocks == owner.m_topology.blockGroups.end()) return false;
    bool hit = false;
    for (const std::string& block : blocks->second) {
      auto path = topology.pathNames.find(block);
      auto curve = path == topology.pathNames.end() ? topology.paths.end() : topology.paths.find(path->second);
      if (curve != topology.paths.end()) {
        if (anyNearer(curve->second->points, centre, limit)) {
          hit = true;
          QLM_LOG(debug, robot.name, kHitEdge, other.name, group);
        }
        continue;
      }
      auto landmarkId = topology.nameIds.find(block);
      if (landmarkId != topology.nameIds.end()) {
        qlm::algorithm::Landmark lm;
        if (topology.getLandmark(landmarkId->second, robot.currentMap, lm) &&
            distance(Point{lm.x, lm.y}, centre) < limit) {
          hit = true;
          QLM_LOG(debug, robot.name, kHitLandmark, other.name, group);
        }
        continue;
      }
      auto region = owner.m_topology.mutexRegions.find(block);
      if (region != owner.m_topology.mutexRegions.end() && region->second.area == robot.currentMap &&
          motion_plan::polygonCircleOverlap(region->second.polygon, centre, limit)) {
        hit = true;
        QLM_LOG(debug, robot.name, kHitBlock, other.name, group);
      }
    }
    if (hit) return true;
  }
  return false;
}

bool occupiedPathHit(const Robot& robot, const Robot& other, const Point& centre, double limit) {
  if (other.occupiedPath.areaName != robot.currentMap) return false;
  for (const auto& points : other.occupiedPath.pointLists) {
    if (anyNearer(points, centre, limit)) {
      QLM_LOG(debug, robot.name, kHitOccupiedPath, other.name);
      return true;
    }
  }
  return false;
}

bool avoidSpaceHit(const Robot& robot, const Robot& other, const Point& centre, double limit) {
  if (!other.avoiding || other.avoidMap != robot.currentMap ||
      distance(Point{other.avoidCenterX, other.avoidCenterY}, centre) >= limit) {
    return false;
  }
  QLM_LOG(debug, robot.name, kHitAvoidSpace, other.name);
  return true;
}

}  // namespace

bool TaskDispatcher::generateAvoidTask() {
  DispatchSite* owner = dispatcher();
  if (!owner) return false;
  Robot& robot = *m_robot;
  const TopoGraph* topology = robot.groupTopology();
  const Point here{robot.x, robot.y};

  // 1. Only inside an avoid-obstacle region enabled for the robot.
  bool inRegion = false;
  if (topology) {
    for (const auto& enabled : robot.avoidObsRegions) {
      auto region = owner->m_topology.avoidObsRegions.find(enabled.first);
      if (region != owner->m_topology.avoidObsRegions.end() && region->second.area == robot.currentMap &&
          motion_plan::pointInPolygon(here, region->second.polygon)) {
        inRegion = true;
        break;
      }
    }
  }
  if (!inRegion) {
    QLM_LOG(debug, robot.name, kNotInAvoidArea, robot.avoidObsRegions.size());
    return false;
  }
  const std::vector<RobotMoveTask>& held = robot.taskExcutor.m_excutor_list;
  if (held.empty()) {
    QLM_LOG(debug, robot.name, kNoTasks);
    return false;
  }

  // 2, 3. The target AvoidPlanDist ahead on the route.
  const std::vector<RobotMoveTask> route = mergedRoute(held);
  const AvoidTarget target = findTarget(*topology, route, here, owner->AvoidPlanDist.get());
  if (!target.found || target.sample == 0) {
    QLM_LOG(debug, robot.name, kNoTarget, target.travelled);
    return false;
  }
  const RobotMoveTask& templateTask = route[target.routeIndex];
  const CubicBezier& curve = *curveOf(*topology, templateTask);
  const Point p = curve.points[target.sample];
  const double theta = target.sample < curve.headings.size() ? curve.headings[target.sample] : 0.0;

  // 4. The free space needed.
  const Point middle{(robot.x + p.x) / 2.0, (robot.y + p.y) / 2.0};
  const double radius = distance(here, p) / 2.0 + 2.0 * radiusOf(robot);

  // 5. Nobody else's space may touch it.
  for (const auto& entry : owner->m_robots) {
    const Robot& other = entry.second;
    if (other.name == robot.name) continue;
    const double limit = radiusOf(other) + radius;
    const bool hit = heldBlockGroupHit(*owner, *topology, robot, other, middle, limit) ||
                     occupiedPathHit(robot, other, middle, limit) || avoidSpaceHit(robot, other, middle, limit);
    if (hit) {
      QLM_LOG(debug, robot.name, kHasCollision);
      return false;
    }
  }

  // 6. The avoidance task: the template's edge, the target and the circle.
  RobotMoveTask avoid;
  avoid.source_point_id = templateTask.source_point_id;
  avoid.target_point_id = templateTask.target_point_id;
  for (const auto& named : {std::make_pair(avoid.source_point_id, &avoid.source_id),
                            std::make_pair(avoid.target_point_id, &avoid.id)}) {
    if (!robot.getLandmarkName(named.first, *named.second)) {
      QLM_LOG_TEXT(error, std::to_string(named.first) + kNotInLandmarks);
      return false;
    }
  }
  avoid.percentage = templateTask.percentage;
  avoid.setOperationArgs({{"avoid",
                           {{"target", {{"x", p.x}, {"y", p.y}, {"theta", theta}}},
                            {"circle", {{"radius", radius}, {"x", middle.x}, {"y", middle.y}}}}}});
  avoid.stop_at_end = 1;

  // 7, 8. It replaces everything the robot was to drive; its space is kept.
  robot.taskExcutor.reset();
  m_task_list.clear();
  m_task_list.push_back(avoid);
  robot.avoidCenterX = middle.x;
  robot.avoidCenterY = middle.y;
  robot.avoidRadius = radius;
  robot.avoiding = true;
  robot.avoidMap = robot.currentMap;
  QLM_LOG(info, robot.name, kAvoidObs);
  return true;
}
