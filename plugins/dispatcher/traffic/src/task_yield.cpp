// TaskDispatcher: giving way to another robot in a circular wait that no
// block group could prevent. The robot drives to the nearest point off the
// other robot's way (its reserved path and what it still has to drive), on
// a way that keeps clear of what the other reserved, and waits there as an
// avoidance move until the other's remaining way no longer comes near the
// way it had itself. Standing off the other's way already and in no block
// group, it only drops its own reservation and waits. It never waits inside
// a block group: there it would keep the group from the robot it lets pass.
#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <set>
#include <utility>

#include "traffic/block_group_chain.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"
#include "traffic/task_dispatcher.h"
#include "traffic/yield_rule.h"
#include "utils/logger/logger.h"

using qlm::algorithm::Point;

namespace {

// m: farther points are not tried. A place to wait lies outside every block
// group, and a group may span a whole aisle with its lanes.
constexpr double kYieldReach = 40.0;
constexpr size_t kSampleStride = 4;      // every few curve points stand for an edge

double radiusOf(const Robot& robot) { return robot.shape ? motion_plan::boundingRadiusOf(*robot.shape) : 0.0; }

bool nearAny(const std::vector<Point>& points, const Point& p, double limit) {
  return motion_plan::anyPointWithin(points, p, limit);
}

// Samples of a curve from index `first` to its point at `endFraction`.
void appendSamples(const qlm::algorithm::CubicBezier& curve, size_t first, double endFraction,
                   std::vector<Point>& out) {
  if (curve.points.empty()) return;
  const size_t last = std::min(static_cast<size_t>(std::max(0, curve.getIndexByPercentage(endFraction))),
                               curve.points.size() - 1);
  for (size_t i = std::min(first, last); i < last; i += kSampleStride) out.push_back(curve.points[i]);
  out.push_back(curve.points[last]);
}

// Samples along the robot's remaining steps.
std::vector<Point> wayPoints(const Robot& robot, const std::vector<RobotMoveTask>& steps) {
  std::vector<Point> out;
  for (const RobotMoveTask& step : steps) {
    if (step.id == SELF_POSITION) break;
    const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(step.source_point_id, step.target_point_id);
    if (!curve) continue;
    appendSamples(*curve, static_cast<size_t>(std::max(0, curve->getIndexByPercentage(step.start_percentage))),
                  step.percentage, out);
  }
  return out;
}

// The points of the robot's reserved path (with where it stands) on `area`.
std::vector<Point> reservedPoints(const Robot& robot, const std::string& area) {
  std::vector<Point> out;
  if (robot.occupiedPath.areaName != area) return out;
  for (const auto& list : robot.occupiedPath.pointLists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Another robot (neither the one giving way nor the one it gives way to)
// stands or has reserved its way within `limit` of `p`.
bool thirdRobotNear(const DispatchSite& site, const Robot& robot, const Robot& other, const Point& p, double limit) {
  for (const auto& entry : site.m_robots) {
    const Robot& third = entry.second;
    if (&third == &robot || &third == &other || third.currentMap != robot.currentMap) continue;
    const double reach = limit + radiusOf(third);
    if (std::hypot(third.x - p.x, third.y - p.y) < reach) return true;
    for (const auto& list : third.occupiedPath.pointLists) {
      if (nearAny(list, p, reach)) return true;
    }
  }
  return false;
}

// Where the robot starts on the network: the point it stands on, or both
// ends of the edge it stands in (with the path and length to each).
struct Start {
  std::vector<int32_t> path;
  double cost;
};

std::vector<Start> startsOf(const Robot& robot) {
  std::vector<Start> out;
  if (robot.topoPositions.empty()) return out;
  const qlm::algorithm::TopoPos& at = robot.topoPositions.front();
  const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(at.sourceId, at.targetId);
  if (at.percentage >= 1.0 - 1e-6) return {{{at.targetId}, 0.0}};
  if (at.percentage <= 1e-6 || !curve) return {{{at.sourceId}, 0.0}};
  const double length = curve->getTotalLength();
  out.push_back({{at.sourceId, at.targetId}, (1.0 - at.percentage) * length});
  if (robot.edgeCurve(at.targetId, at.sourceId)) out.push_back({{at.targetId, at.sourceId}, at.percentage * length});
  return out;
}

// The cheapest path (within kYieldReach metres) from where the robot
// stands to a point of its map for which `goal` holds, over edges whose
// samples all pass `clearOf`; empty when there is none.
std::vector<int32_t> nearestWayOff(const Robot& robot, const qlm::algorithm::TopoGraph& topology,
                                   const std::function<bool(const Point&)>& clearOf,
                                   const std::function<bool(const qlm::algorithm::Landmark&)>& goal) {
  using Entry = std::pair<double, std::vector<int32_t>>;
  auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> open(later);
  for (const Start& start : startsOf(robot)) open.push({start.cost, start.path});
  std::set<int32_t> done;
  const int32_t here = open.empty() ? -1 : open.top().second.front();
  while (!open.empty()) {
    Entry entry = open.top();
    open.pop();
    const int32_t id = entry.second.back();
    if (!done.insert(id).second) continue;
    auto point = topology.landmarks.find(id);
    if (point == topology.landmarks.end() || point->second.area != robot.currentMap) continue;
    if (entry.second.size() > 1 && id != here && goal(point->second)) return entry.second;
    for (int32_t next : point->second.neighbours) {
      const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(id, next);
      if (!curve || done.count(next)) continue;
      const double cost = entry.first + curve->getTotalLength();
      if (cost > kYieldReach) continue;
      std::vector<Point> samples;
      appendSamples(*curve, 0, 1.0, samples);
      if (!std::all_of(samples.begin(), samples.end(), clearOf)) continue;
      std::vector<int32_t> path = entry.second;
      path.push_back(next);
      open.push({cost, std::move(path)});
    }
  }
  return {};
}

}  // namespace

void TaskDispatcher::requestYield(const std::string& other) { m_yield_request = other; }

void TaskDispatcher::passYieldTurn() {
  DispatchSite* owner = dispatcher();
  if (!owner) return;
  auto found = owner->m_robots.find(m_yield_to);
  if (found == owner->m_robots.end()) return;
  owner->m_yield_rule.cannotYield(m_robot->name, found->first, meetingBlockOf(found->second));
}

bool TaskDispatcher::planYieldMove() {
  DispatchSite* owner = dispatcher();
  Robot& robot = *m_robot;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!owner || !topology) return false;
  auto found = owner->m_robots.find(m_yield_to);
  if (found == owner->m_robots.end()) return false;
  const Robot& other = found->second;
  // What the other robot needs to pass: what it reserved and its remaining way.
  const std::vector<Point> reserved = reservedPoints(other, robot.currentMap);
  std::vector<Point> otherWay = wayPoints(other, other.taskExcutor.m_excutor_list);
  otherWay.insert(otherWay.end(), reserved.begin(), reserved.end());
  const double bodies = radiusOf(robot) + radiusOf(other);
  const double clear = bodies + owner->StopSafeDist.get();

  std::vector<int32_t> best;
  std::string place;
  if (!nearAny(otherWay, {robot.x, robot.y}, clear) && robot.heldBlockGroups.empty()) {
    place = "here";
  } else {
    // The nearest point by driving distance that is off the other's way,
    // over edges that keep clear of what the other reserved. Close to where
    // it stands the robot may cross that (it stands on it), but only
    // moving away from the other robot, never through it.
    const double apart = std::hypot(other.x - robot.x, other.y - robot.y);
    const auto clearOfOther = [&](const Point& q) {
      const bool leaving = std::hypot(q.x - robot.x, q.y - robot.y) < bodies &&
                           std::hypot(q.x - other.x, q.y - other.y) >= apart - 1e-6;
      return leaving || !nearAny(reserved, q, bodies);
    };
    // A robot waiting inside a block group would keep it from everyone,
    // the robot it gives way to included: it waits where it holds none.
    const auto goal = [&](const qlm::algorithm::Landmark& point) {
      const Point p{point.x, point.y};
      return !nearAny(otherWay, p, clear) && !thirdRobotNear(*owner, robot, other, p, radiusOf(robot)) &&
             groupsAtPoint(*owner, robot, point.id).empty();
    };
    best = nearestWayOff(robot, *topology, clearOfOther, goal);
    if (best.empty()) {
      QLM_LOG(debug, robot.name, "YieldNoPlace", other.name);
      return false;
    }
    robot.getLandmarkName(best.back(), place);
  }
  m_yield_route = wayPoints(robot, robot.taskExcutor.m_excutor_list);
  robot.taskExcutor.reset();
  m_task_list.clear();
  if (!best.empty()) {
    setNextPath(best);
    if (!initTask(m_next_path)) {
      m_yield_route.clear();
      return false;
    }
  }
  QLM_LOG(info, robot.name, "YieldTo", other.name, place);
  return true;
}

void TaskDispatcher::noteYieldWait() {
  DispatchSite* owner = dispatcher();
  if (!owner || !yielding()) return;
  owner->m_wait_for.add({m_robot->name, m_yield_to, false, WaitEdge::GIVING_WAY, "", ""});
}

bool TaskDispatcher::yieldOver() const {
  if (m_yield_to.empty()) return true;
  const DispatchSite* owner = dispatcher();
  if (!owner) return true;
  auto found = owner->m_robots.find(m_yield_to);
  if (found == owner->m_robots.end()) return true;
  const Robot& other = found->second;
  const std::vector<Point> otherWay = wayPoints(other, other.taskExcutor.m_excutor_list);
  const double clear = radiusOf(*m_robot) + radiusOf(other) + owner->StopSafeDist.get();
  return std::none_of(m_yield_route.begin(), m_yield_route.end(),
                      [&](const Point& p) { return nearAny(otherWay, p, clear); });
}
