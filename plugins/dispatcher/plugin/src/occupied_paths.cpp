// Occupied paths and shared regions, worked out afresh every pass: the
// stretch of road each robot has reserved (sampled into poses), the block
// groups its reservation or its body covers (and so takes in the owner
// table), the groups robots physically stand in (error 52201 when two share
// one) and the park and charge points each robot claims for the pass.
//
// Everything here runs inside the dispatch pass with the dispatcher lock
// held.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher_errors.h"
#include "error_table.h"
#include "planning/numeric.h"
#include "traffic/block_group_chain.h"
#include "traffic/robot_shape.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

using qlm::algorithm::Landmark;
using qlm::algorithm::TopoGraph;

constexpr double kOnPointDist = 0.05;  // a robot closer than this to a point stands on it
constexpr double kTolerance = 1e-6;    // fractions and angles
constexpr double kNoAngle = 999.0;
const char* const kNotInScene = "not find in scene!";
const char* const kCrowdedText = " more than 2 robots in same block group.";

constexpr double kPi = 3.14159265358979323846;

// Robots ignored without keep-control take no part in these steps.
bool takesPart(const Robot& robot) { return !robot.ignoredNotFinishing(); }

// Into [-pi, pi).
double normalizeAngle(double angle) {
  double a = std::fmod(angle + kPi, 2.0 * kPi);
  if (a < 0) a += 2.0 * kPi;
  return a - kPi;
}

motion_plan::Pose robotPose(const Robot& robot) { return motion_plan::Pose{robot.x, robot.y, robot.theta}; }

// The distance from the robot to point `id` of its current area; false when
// the area has no such point.
bool distanceToPoint(const TopoGraph& topology, const Robot& robot, int32_t id, double& distance) {
  Landmark landmark;
  if (!topology.getLandmark(id, robot.currentMap, landmark)) return false;
  distance = std::hypot(landmark.x - robot.x, landmark.y - robot.y);
  return true;
}

bool standsOn(const TopoGraph& topology, const Robot& robot, int32_t id) {
  double distance = 0.0;
  return distanceToPoint(topology, robot, id, distance) && distance < kOnPointDist;
}

// The normals of a member's region: the ones kept with it, else worked out
// into `scratch`.
const motion_plan::PolygonAxes& regionAxes(const GroupMemberInScene& member, motion_plan::PolygonAxes& scratch) {
  if (member.axes) return *member.axes;
  motion_plan::polygonAxesOf(member.region->polygon, scratch);
  return scratch;
}

}  // namespace

void VyrDispatcher::rebuildOccupiedPath(Robot& robot, const TopoGraph& topology,
                                        const std::vector<OccupiedSegment>& segments) {
  OccupiedPath& path = robot.occupiedPath;
  // The lists of the last pass are refilled in place: their buffers stay,
  // so a pass allocates only where a path grew. A list sampled from the
  // same range of the same curve as last time already holds those samples
  // (curves never change once built) and is kept as it is.
  size_t lists = 0;
  auto nextList = [&path, &lists]() {
    if (path.pointLists.size() <= lists) path.pointLists.emplace_back();
    if (path.headingLists.size() <= lists) path.headingLists.emplace_back();
    if (path.listSources.size() <= lists) path.listSources.emplace_back();
    return lists++;
  };
  path.segments = segments;
  path.shape = robot.shape;
  path.areaName = robot.currentMap;
  // The source lists stay in step with the sample lists even if something
  // else resized those.
  path.listSources.resize(std::min(path.pointLists.size(), path.headingLists.size()));
  for (const OccupiedSegment& segment : segments) {
    if (segment.endFraction - segment.startFraction < kTolerance) continue;
    auto found = topology.paths.find({segment.fromId, segment.toId});
    if (found == topology.paths.end() || !found->second || found->second->points.empty()) continue;
    const qlm::algorithm::CubicBezier& curve = *found->second;
    const size_t i0 = static_cast<size_t>(curve.getIndexByPercentage(segment.startFraction));
    const size_t i1 = std::min(static_cast<size_t>(curve.getIndexByPercentage(segment.endFraction)),
                               curve.points.size() - 1);
    if (i0 > i1) continue;
    const size_t list = nextList();
    OccupiedPath::SampledRange& source = path.listSources[list];
    if (source.curve == found->second && source.first == i0 && source.last == i1) continue;
    source.curve = found->second;
    source.first = i0;
    source.last = i1;
    path.pointLists[list].assign(curve.points.begin() + static_cast<std::ptrdiff_t>(i0),
                                 curve.points.begin() + static_cast<std::ptrdiff_t>(i1) + 1);
    OccupiedBounds box;  // built apart, so that it stays in registers
    for (const auto& p : path.pointLists[list]) box.add(p.x, p.y);
    source.box = box;
    chunkPositions(path.pointLists[list], source.chunks);
    source.chunked = path.pointLists[list].size();
    std::vector<double>& headings = path.headingLists[list];
    headings.clear();
    if (std::fabs(curve.holdDir - kNoAngle) < kTolerance) {
      for (size_t i = i0; i <= i1 && i < curve.headings.size(); ++i) {
        headings.push_back(curve.backward ? normalizeAngle(curve.headings[i] + kPi) : curve.headings[i]);
      }
    } else {
      headings.assign(i1 - i0 + 1, curve.holdDir * kPi / 180.0);
    }
  }
  OccupiedSegment closing;
  closing.fromId = -1;
  closing.toId = -1;
  closing.startFraction = 0.0;
  closing.endFraction = 1.0;
  path.segments.push_back(closing);
  const size_t own = nextList();
  path.listSources[own] = OccupiedPath::SampledRange();
  path.pointLists[own].assign(1, qlm::algorithm::Point{robot.x, robot.y});
  path.headingLists[own].assign(1, robot.theta);
  path.pointLists.resize(lists);
  path.headingLists.resize(lists);
  path.listSources.resize(lists);
  // The box from the kept boxes of the lists, which gives the box of all
  // positions added in order unless a list begins with a NaN coordinate.
  OccupiedBounds box;
  for (size_t list = 0; list < own; ++list) {
    const OccupiedBounds& part = path.listSources[list].box;
    if (hasNaN(part)) {
      path.bounds = computeOccupiedBounds(path);
      return;
    }
    mergeOccupiedBounds(box, part);
  }
  box.add(robot.x, robot.y);
  path.bounds = box;
}

void VyrDispatcher::updateOccupyPath(Robot& robot) {
  if (!takesPart(robot)) return;
  const std::vector<OccupiedSegment> segments = getOccupiedSegments(robot, robot.taskExcutor.m_out_list);
  auto topology = m_topology.groups.find(robot.group);
  if (topology == m_topology.groups.end()) {
    QLM_LOG(debug, robot.name, kNotInScene);
    return;
  }
  rebuildOccupiedPath(robot, topology->second, segments);
  updateBlockRegion(topology->second, robot, segments);
  m_collision_index.refresh(robot);
}

void VyrDispatcher::updateLastOccupyPath(const TopoGraph& topology, Robot& robot) {
  const std::vector<OccupiedSegment> segments = getOccupiedSegments(robot, robot.taskExcutor.m_last_out_list);
  std::vector<qlm::algorithm::PathKey> keys;
  keys.reserve(segments.size());
  for (const OccupiedSegment& segment : segments) keys.emplace_back(segment.fromId, segment.toId);
  m_topology.updateCostByPath(robot.name, keys, robot.getPathCostFactor());
  rebuildOccupiedPath(robot, topology, segments);
  const OccupiedPath& path = robot.occupiedPath;
  for (size_t i = 0; i < path.pointLists.size() && i < path.headingLists.size(); ++i) {
    if (path.pointLists[i].size() != path.headingLists[i].size()) {
      QLM_LOG_RAW(error, "tmp_angles size is not equal to tmpts!!! " + std::to_string(path.pointLists[i].size()) +
                             " " + std::to_string(path.headingLists[i].size()));
    }
  }
}

void VyrDispatcher::updateBlockRegion(const TopoGraph& topology, Robot& robot,
                                      const std::vector<OccupiedSegment>& segments) {
  robot.heldBlockGroups.clear();
  const OccupiedPath& path = robot.occupiedPath;

  // A mutex region: the footprint at any sampled pose overlaps it. The
  // point lists' boxes and the footprint's reach are worked out for the
  // first region; no footprint on a list whose box lies clear of a region
  // overlaps it.
  std::vector<motion_plan::BoundingBox> listBoxes;
  double radius = -1.0;
  thread_local motion_plan::PolygonAxes scratch;  // a region's, buffers kept from call to call
  auto regionCovered = [&](const std::string& group, const GroupMemberInScene& member) {
    const qlm::algorithm::Region& region = *member.region;
    if (region.area != robot.currentMap || !robot.shape) return false;
    if (listBoxes.empty()) {
      radius = motion_plan::enclosingRadiusOf(*robot.shape);
      for (const auto& points : path.pointLists) listBoxes.push_back(motion_plan::boxOfPositions(points));
    }
    const motion_plan::PolygonAxes& axes = regionAxes(member, scratch);
    for (size_t list = 0; list < path.pointLists.size() && list < path.headingLists.size(); ++list) {
      const auto& points = path.pointLists[list];
      const auto& headings = path.headingLists[list];
      if (motion_plan::boxClearOfPolygon(listBoxes[list], radius, axes)) continue;
      for (size_t i = 0; i < points.size() && i < headings.size(); ++i) {
        const motion_plan::Pose pose{points[i].x, points[i].y, headings[i]};
        if (motion_plan::shapeOverlapsPolygon(pose, *robot.shape, radius, region.polygon, axes)) {
          QLM_LOG(debug, robot.name, "pathInBlock", group, pose.x, pose.y, pose.theta);
          return true;
        }
      }
    }
    return false;
  };
  // A named path: reserved with some extent, or reserved while the robot
  // stands on neither end. Every segment on the path counts: a robot that
  // has not reported a move yet lists its places on the network (no extent)
  // before the steps it was just sent, which may already drive the path.
  auto pathCovered = [&](const std::string& pathName, const qlm::algorithm::PathKey& ids) {
    bool found = false;
    bool covered = false;
    for (const OccupiedSegment& segment : segments) {
      if (segment.fromId != ids.first || segment.toId != ids.second) continue;
      found = true;
      if (std::fabs(segment.endFraction - segment.startFraction) >= kTolerance) {
        covered = true;
        break;
      }
    }
    if (!found) return false;
    if (!covered) covered = !standsOn(topology, robot, ids.first) && !standsOn(topology, robot, ids.second);
    QLM_LOG(debug, robot.name, "logicPathInBlock", pathName, covered);
    return covered;
  };
  // A named point: reached by the reservation, or stood on.
  auto pointCovered = [&](const std::string& pointName, int32_t id) {
    double distance = 0.0;
    if (!distanceToPoint(topology, robot, id, distance)) return false;
    for (const OccupiedSegment& segment : segments) {
      if (segment.toId == id && segment.endFraction + kTolerance >= 1.0) {
        QLM_LOG(debug, robot.name, "LMInBlock ", pointName, id, segment.endFraction);
        return true;
      }
    }
    if (distance < kOnPointDist) {
      QLM_LOG(debug, robot.name, "LMInBlock ", pointName, id, distance);
      return true;
    }
    return false;
  };

  // Each group's members resolved on the robot's network: kept by the
  // pass's scope, else worked out here.
  thread_local std::vector<GroupMemberInScene> resolved;
  for (const auto& group : m_topology.blockGroups) {
    const std::vector<GroupMemberInScene>& members = groupMembersInScene(*this, topology, group.second, resolved);
    for (size_t i = 0; i < members.size(); ++i) {
      const GroupMemberInScene& member = members[i];
      const GroupMemberOnNetwork& onNetwork = member.onNetwork;
      bool covered = false;
      if (member.region) {
        covered = regionCovered(group.first, member);
      } else if (onNetwork.kind == GroupMemberOnNetwork::PATH) {
        covered = pathCovered(group.second[i], {onNetwork.from, onNetwork.to});
      } else if (onNetwork.kind == GroupMemberOnNetwork::POINT) {
        covered = pointCovered(group.second[i], onNetwork.from);
      }
      if (covered) {
        robot.heldBlockGroups.push_back(group.first);
        break;
      }
    }
  }
  for (const std::string& group : robot.heldBlockGroups) {
    m_topology.updateCurrentmapByBlock(robot.name, group, robot.getPathCostFactor());
  }
  for (auto& entry : m_block_group_owner) {
    if (entry.second != robot.name) continue;
    QLM_LOG(debug, "RobotReleaseBlockGroup", robot.name, entry.first);
    entry.second.clear();
  }
  for (const std::string& group : robot.heldBlockGroups) {
    std::string& owner = m_block_group_owner[group];
    if (!owner.empty()) continue;
    QLM_LOG(debug, "RobotOccupyBlockGroup", robot.name, group);
    owner = robot.name;
  }
}

void VyrDispatcher::updateSharedBlocksRegion() {
  std::string text;
  // Each robot's network and its footprint's reach (worked out at its
  // first region), in the order of the robot table, for all groups.
  struct Standing {
    const TopoGraph* topology = nullptr;
    bool reachKnown = false;
    double reach = -1.0;
  };
  std::vector<Standing> standings;
  if (!m_topology.blockGroups.empty()) {
    standings.reserve(m_robots.size());
    for (const auto& entry : m_robots) {
      auto graph = m_topology.groups.find(entry.second.group);
      standings.push_back({graph == m_topology.groups.end() ? nullptr : &graph->second});
    }
  }
  thread_local std::vector<GroupMemberInScene> resolved;  // outside a pass's scope
  thread_local motion_plan::PolygonAxes scratch;
  for (const auto& group : m_topology.blockGroups) {
    std::vector<std::string> robotsIn;
    // The group's members on the network they were last resolved on: the
    // robots mostly share one.
    const TopoGraph* resolvedOn = nullptr;
    const std::vector<GroupMemberInScene>* members = nullptr;
    size_t place = 0;
    for (auto& entry : m_robots) {
      Robot& robot = entry.second;
      Standing& standing = standings[place++];
      if (!takesPart(robot)) continue;
      if (!standing.topology) {
        QLM_LOG(debug, robot.name, kNotInScene);
        continue;
      }
      const TopoGraph& topology = *standing.topology;
      if (resolvedOn != &topology) {
        members = &groupMembersInScene(*this, topology, group.second, resolved);
        resolvedOn = &topology;
      }
      bool in = false;
      for (size_t i = 0; i < members->size(); ++i) {
        const GroupMemberInScene& member = (*members)[i];
        const GroupMemberOnNetwork& onNetwork = member.onNetwork;
        const std::string& block = group.second[i];
        if (member.region) {
          const qlm::algorithm::Region& region = *member.region;
          if (region.area == robot.currentMap && robot.shape) {
            if (!standing.reachKnown) {
              standing.reach = motion_plan::enclosingRadiusOf(*robot.shape);
              standing.reachKnown = true;
            }
            in = motion_plan::shapeOverlapsPolygon(robotPose(robot), *robot.shape, standing.reach, region.polygon,
                                                   regionAxes(member, scratch));
          }
          if (in) QLM_LOG(debug, robot.name, "pos in shared block ", group.first);
        } else if (onNetwork.kind == GroupMemberOnNetwork::PATH) {
          if (robot.isAwayFromPath()) continue;
          for (const auto& position : robot.topoPositions) {
            if (position.sourceId != onNetwork.from || position.targetId != onNetwork.to) continue;
            in = !standsOn(topology, robot, onNetwork.from) && !standsOn(topology, robot, onNetwork.to);
            QLM_LOG(debug, robot.name, "logic path in shared block ", block, in);
            break;
          }
        } else if (onNetwork.kind == GroupMemberOnNetwork::POINT) {
          double distance = 0.0;
          in = distanceToPoint(topology, robot, onNetwork.from, distance) && distance < kOnPointDist;
          if (in) QLM_LOG(debug, robot.name, "LM in shared block ", block, onNetwork.from, distance);
        }
        if (in) break;
      }
      if (!in) continue;
      robot.heldBlockGroups.push_back(group.first);
      std::string& owner = m_block_group_owner[group.first];
      if (owner.empty()) owner = robot.name;
      m_topology.updateCurrentmapByBlock(robot.name, group.first, robot.getPathCostFactor());
      robotsIn.push_back(robot.name);
    }
    if (robotsIn.size() >= 2) {
      text += "(";
      for (const std::string& name : robotsIn) text += name + ",";
      text += " in " + group.first + ")";
    }
  }
  const bool crowded = !text.empty();
  keepError(kErrorCrowdedBlockGroup, crowded, text + kCrowdedText);
}

void VyrDispatcher::updateSharePointStatus() {
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    if (!takesPart(robot)) continue;
    std::string logText;
    auto claim = [&](const char* label, int32_t id) {
      addRobotSharePoint(robot.name, id);
      logText += std::string(label) + "|" + std::to_string(id) + " ";
    };
    bool claimedTarget = false;
    const int32_t targetId = robot.getCurBlockLocationId();
    if (robot.dispatchState == ORDERSTATE::RUNNING && targetId >= 0) {
      claim("targetId", targetId);
      claimedTarget = true;
    }
    const ChargeType kind = robot.getCurOrderKind();
    bool chargePointClaimed = false;
    if (kind == ChargeType::CHARGEONLY || kind == ChargeType::CHARGENEED) {
      for (int32_t id : robot.closedParkPoints) claim("pp_list_by_cp", id);
      if (robot.getChargePointId() >= 0) {
        claim("cpId", robot.getChargePointId());
        chargePointClaimed = true;
      }
    }
    const TopoGraph* topology = robot.groupTopology();
    if (!chargePointClaimed && !claimedTarget && !robot.topoPositions.empty() && topology) {
      auto deadEnd = [&](int32_t id) {
        auto landmark = topology->landmarks.find(id);
        return landmark != topology->landmarks.end() && landmark->second.neighbours.size() == 1;
      };
      auto underFootprint = [&](int32_t id) {
        auto landmark = topology->landmarks.find(id);
        return robot.shape && landmark != topology->landmarks.end() &&
               motion_plan::pointInShape({landmark->second.x, landmark->second.y}, robotPose(robot), *robot.shape);
      };
      const bool finished = robot.status.moves_status().task_status() == 4;
      if (robot.topoPositions.size() > 1 || !finished) {
        for (const auto& position : robot.topoPositions) {
          if (position.percentage <= 0.5) {
            claim("rtopoPoss.sid", position.sourceId);
            if (deadEnd(position.targetId)) claim("rtopoPoss.eid", position.targetId);
          } else {
            claim("rtopoPoss.eid", position.targetId);
            if (underFootprint(position.sourceId)) claim("rtopoPoss.sid", position.sourceId);
          }
        }
      } else {
        const auto& position = robot.topoPositions.front();
        claim("rtopoPos.eid", position.targetId);
        if (underFootprint(position.sourceId)) claim("rtopoPos.sid", position.sourceId);
      }
    }
    QLM_LOG(debug, robot.name, "NoParKCharge", logText);
  }
}
