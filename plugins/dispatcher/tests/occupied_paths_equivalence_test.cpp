// The block groups the scene step finds robots in and the ones their
// reservations cover, on a generated site of two robot groups (two road
// networks) and two areas, pass after pass, compared with the plain
// reference kept here: every member of every group looked up by name for
// every robot. Members are mutex regions, named paths, named points and
// unknown names; some names are a region and a path at once, or a path and
// a point, or a path on one network and a point on the other. The step must
// give every robot the same groups in the same order, the same owners, the
// same crowded-group error, the same cost raises and the same log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher_errors.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "traffic/block_group_chain.h"
#include "traffic/robot_shape.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::Landmark;
using qlm::algorithm::TopoGraph;

constexpr double kOnPointDist = 0.05;
constexpr double kTolerance = 1e-6;
const char* const kCrowdedText = " more than 2 robots in same block group.";

// ---- the reference: both steps as they were, every member looked up by name ----

bool takesPart(const Robot& robot) { return !robot.ignoredNotFinishing(); }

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

void plainBlockRegion(VyrDispatcher& d, const TopoGraph& topology, Robot& robot,
                      const std::vector<OccupiedSegment>& segments) {
  robot.heldBlockGroups.clear();
  const OccupiedPath& path = robot.occupiedPath;
  std::vector<motion_plan::BoundingBox> listBoxes;
  double radius = -1.0;
  motion_plan::PolygonAxes axes;
  auto regionCovered = [&](const std::string& group, const qlm::algorithm::Region& region) {
    if (region.area != robot.currentMap || !robot.shape) return false;
    if (listBoxes.empty()) {
      radius = motion_plan::enclosingRadiusOf(*robot.shape);
      for (const auto& points : path.pointLists) listBoxes.push_back(motion_plan::boxOfPositions(points));
    }
    motion_plan::polygonAxesOf(region.polygon, axes);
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

  for (const auto& group : d.m_topology.blockGroups) {
    for (const std::string& block : group.second) {
      bool covered = false;
      auto region = d.m_topology.mutexRegions.find(block);
      auto namedPath = topology.pathNames.find(block);
      auto namedPoint = topology.nameIds.find(block);
      if (region != d.m_topology.mutexRegions.end()) {
        covered = regionCovered(group.first, region->second);
      } else if (namedPath != topology.pathNames.end()) {
        covered = pathCovered(block, namedPath->second);
      } else if (namedPoint != topology.nameIds.end()) {
        covered = pointCovered(block, namedPoint->second);
      }
      if (covered) {
        robot.heldBlockGroups.push_back(group.first);
        break;
      }
    }
  }
  for (const std::string& group : robot.heldBlockGroups) {
    d.m_topology.updateCurrentmapByBlock(robot.name, group, robot.getPathCostFactor());
  }
  for (auto& entry : d.m_block_group_owner) {
    if (entry.second != robot.name) continue;
    QLM_LOG(debug, "RobotReleaseBlockGroup", robot.name, entry.first);
    entry.second.clear();
  }
  for (const std::string& group : robot.heldBlockGroups) {
    std::string& owner = d.m_block_group_owner[group];
    if (!owner.empty()) continue;
    QLM_LOG(debug, "RobotOccupyBlockGroup", robot.name, group);
    owner = robot.name;
  }
}

void plainSharedBlocksRegion(VyrDispatcher& d) {
  std::string text;
  for (const auto& group : d.m_topology.blockGroups) {
    std::vector<std::string> robotsIn;
    for (auto& entry : d.m_robots) {
      Robot& robot = entry.second;
      if (!takesPart(robot)) continue;
      auto graph = d.m_topology.groups.find(robot.group);
      if (graph == d.m_topology.groups.end()) {
        QLM_LOG(debug, robot.name, "not find in scene!");
        continue;
      }
      const TopoGraph& topology = graph->second;
      bool in = false;
      for (const std::string& block : group.second) {
        auto region = d.m_topology.mutexRegions.find(block);
        auto namedPath = topology.pathNames.find(block);
        auto namedPoint = topology.nameIds.find(block);
        if (region != d.m_topology.mutexRegions.end()) {
          in = region->second.area == robot.currentMap && robot.shape &&
               motion_plan::shapeOverlapsPolygon(motion_plan::Pose{robot.x, robot.y, robot.theta}, *robot.shape,
                                                 region->second.polygon);
          if (in) QLM_LOG(debug, robot.name, "pos in shared block ", group.first);
        } else if (namedPath != topology.pathNames.end()) {
          if (robot.isAwayFromPath()) continue;
          const qlm::algorithm::PathKey& ids = namedPath->second;
          for (const auto& position : robot.topoPositions) {
            if (position.sourceId != ids.first || position.targetId != ids.second) continue;
            in = !standsOn(topology, robot, ids.first) && !standsOn(topology, robot, ids.second);
            QLM_LOG(debug, robot.name, "logic path in shared block ", block, in);
            break;
          }
        } else if (namedPoint != topology.nameIds.end()) {
          double distance = 0.0;
          in = distanceToPoint(topology, robot, namedPoint->second, distance) && distance < kOnPointDist;
          if (in) QLM_LOG(debug, robot.name, "LM in shared block ", block, namedPoint->second, distance);
        }
        if (in) break;
      }
      if (!in) continue;
      robot.heldBlockGroups.push_back(group.first);
      std::string& owner = d.m_block_group_owner[group.first];
      if (owner.empty()) owner = robot.name;
      d.m_topology.updateCurrentmapByBlock(robot.name, group.first, robot.getPathCostFactor());
      robotsIn.push_back(robot.name);
    }
    if (robotsIn.size() >= 2) {
      text += "(";
      for (const std::string& name : robotsIn) text += name + ",";
      text += " in " + group.first + ")";
    }
  }
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  if (!text.empty()) {
    if (!codes->errorExists(kErrorCrowdedBlockGroup)) codes->setError(kErrorCrowdedBlockGroup, text + kCrowdedText);
  } else if (codes->errorExists(kErrorCrowdedBlockGroup)) {
    codes->clearError(kErrorCrowdedBlockGroup);
  }
}

// The scene step with the two steps above in place of the dispatcher's.
void plainScene(VyrDispatcher& d) {
  for (auto& robot : d.m_robots) robot.second.heldBlockGroups.clear();
  d.m_topology.resetRobotMaps();
  plainSharedBlocksRegion(d);
  for (auto& entry : d.m_robots) {
    Robot& robot = entry.second;
    auto graph = d.m_topology.groups.find(robot.group);
    if (graph == d.m_topology.groups.end()) {
      robot.occupiedPath = OccupiedPath();
      QLM_LOG(debug, robot.name, "not find in scene!");
      continue;
    }
    if (robot.ignoredNotFinishing()) {
      robot.occupiedPath = OccupiedPath();
      continue;
    }
    d.updateLastOccupyPath(graph->second, robot);
    plainBlockRegion(d, graph->second, robot, robot.occupiedPath.segments);
  }
}

// ---- the site ----

// What a run leaves: every robot's groups, the owner table, the crowded
// error, the raises of every network and the log.
struct Outcome {
  std::vector<std::string> held;
  std::map<std::string, std::string> owners;
  std::string crowded;
  std::vector<std::string> raises;
  std::vector<std::string> lines;
};

Outcome outcomeOf(DispatcherHarness& h) {
  VyrDispatcher& d = h.dispatcher();
  Outcome out;
  for (const auto& entry : d.m_robots) {
    std::string text = entry.first + ":";
    for (const std::string& g : entry.second.heldBlockGroups) text += g + ",";
    out.held.push_back(text);
  }
  out.owners.insert(d.m_block_group_owner.begin(), d.m_block_group_owner.end());
  out.crowded = raisedErrorText(kErrorCrowdedBlockGroup);
  for (const auto& graph : d.m_topology.groups) {
    std::map<qlm::algorithm::PathKey, std::string> sorted;
    for (const auto& raise : graph.second.raises) {
      std::string& text = sorted[raise.first];
      for (const auto& r : raise.second) text += std::to_string(r.by) + "/" + std::to_string(r.amount) + ",";
    }
    for (const auto& raise : sorted) {
      out.raises.push_back(graph.first + ":" + std::to_string(raise.first.first) + "-" +
                           std::to_string(raise.first.second) + ":" + raise.second);
    }
  }
  for (const auto& line : h.log.lines()) {
    out.lines.push_back(std::to_string(static_cast<int>(line.severity)) + "|" + line.message);
  }
  return out;
}

void expectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.held, want.held);
  EXPECT_EQ(got.owners, want.owners);
  EXPECT_EQ(got.crowded, want.crowded);
  EXPECT_EQ(got.raises, want.raises);
  EXPECT_EQ(got.lines, want.lines);
}

constexpr int kRobots = 80;
constexpr int kPointsPerMap = 64;  // an 8 x 8 grid per area
constexpr double kSpacing = 2.0;

class OccupiedPathsEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GridSite grid;
    grid.robots = kRobots;
    grid.groups = 2;
    grid.areas = 2;
    grid.pointsPerMap = kPointsPerMap;
    grid.spacing = kSpacing;
    std::string error;
    ASSERT_TRUE(h.setScene(gridSiteArchive(grid), error)) << error;
    h.startPhase();
    VyrDispatcher& d = h.dispatcher();
    ASSERT_EQ(d.m_topology.groups.count("Group1"), 1u);
    ASSERT_EQ(d.m_topology.groups.count("Group2"), 1u);
    TopoGraph& one = d.m_topology.groups.at("Group1");
    TopoGraph& two = d.m_topology.groups.at("Group2");
    for (const auto& path : one.paths) {
      if (path.second && !path.second->points.empty()) edges.push_back(path.first);
    }
    ASSERT_FALSE(edges.empty());
    pathNames.assign(one.pathNames.begin(), one.pathNames.end());
    ASSERT_GE(pathNames.size(), 40u);
    auto square = [](double x0, double y0, double x1, double y1) {
      return std::vector<qlm::algorithm::Point>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    };
    auto& regions = d.m_topology.mutexRegions;
    regions["MR-1"] = {"Area1", square(1.5, 1.5, 4.5, 4.5)};
    regions["MR-2"] = {"Area1", square(9.5, 5.5, 12.5, 8.5)};
    regions["MR-3"] = {"Area2", square(3.5, 7.5, 6.5, 10.5)};
    regions["MR-flat"] = {"Area1", {}};
    // A region named like a path (in another place): the region counts.
    const std::string both = pathNames[5].first;
    regions[both] = {"Area1", square(11.5, 11.5, 14.5, 14.5)};
    // A name that is a path and a point: the path counts.
    const std::string pathAndPoint = pathNames[12].first;
    one.nameIds[pathAndPoint] = one.nameIds.at(gridPointName(0, 30));
    two.nameIds[pathAndPoint] = two.nameIds.at(gridPointName(0, 30));
    // A path of the first network that is a point on the second.
    const std::string pathOrPoint = pathNames[20].first;
    two.pathNames.erase(pathOrPoint);
    two.nameIds[pathOrPoint] = two.nameIds.at(gridPointName(0, 45));

    auto& groups = d.m_topology.blockGroups;
    groups["BG-region"] = {"MR-1"};
    groups["BG-point-region"] = {gridPointName(0, 20), "MR-2"};
    groups["BG-path-point"] = {pathNames[3].first, gridPointName(0, 9)};
    groups["BG-unknown-path"] = {"NoSuchBlock", pathNames[30].first};
    groups["BG-both"] = {both};
    groups["BG-path-and-point"] = {pathAndPoint, gridPointName(0, 50)};
    groups["BG-path-or-point"] = {pathOrPoint};
    groups["BG-area2"] = {gridPointName(1, 10), "MR-3", pathNames.back().first};
    groups["BG-flat"] = {"MR-flat", gridPointName(0, 63)};
    groups["BG-empty"] = {};
    groups["BG-many"] = {"NoSuchBlock", pathNames[7].first, pathNames[8].first, gridPointName(0, 0),
                         gridPointName(0, 7), "MR-1", pathNames[33].first, gridPointName(1, 5)};
    d.m_block_group_owner["BG-path-point"] = "WMS";
  }

  // Puts every robot into a state drawn with `seed`: on a path or a point
  // or near one, in or near a region, on either area or none, of a robot
  // group with no network, with a footprint of either kind or none, with a
  // NaN pose, with or without a reservation.
  void scatter(uint32_t seed) {
    std::mt19937 random(seed);
    auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    VyrDispatcher& d = h.dispatcher();
    const auto circle = std::make_shared<motion_plan::CircleRobot>(0.5);
    const auto box = std::make_shared<motion_plan::PolygonRobot>(
        std::vector<qlm::algorithm::Point>{{0.6, 0.4}, {-0.6, 0.4}, {-0.6, -0.4}, {0.6, -0.4}}, 0.0);
    const double fractions[] = {0.0, 0.01, 0.0249, 0.0251, 0.3, 0.5, 0.9, 0.99, 1.0};
    for (int r = 0; r < kRobots; ++r) {
      Robot& robot = h.robot(gridRobotId(r));
      robot.group = draw(25) == 0 ? "Nowhere" : (r % 2 == 0 ? "Group1" : "Group2");
      robot.dispatchable = draw(10) == 0 ? kIgnored : kDispatchable;
      robot.finishCurrentOrders = draw(2) == 0;
      robot.awayFromPath = draw(6) == 0;
      const int shape = draw(8);
      robot.shape = shape == 0 ? nullptr : shape < 4 ? std::shared_ptr<motion_plan::BaseRobotShapeModel>(circle)
                                                     : std::shared_ptr<motion_plan::BaseRobotShapeModel>(box);
      const qlm::algorithm::PathKey edge = edges[static_cast<size_t>(draw(static_cast<int>(edges.size())))];
      const TopoGraph& topology = d.m_topology.groups.at("Group1");
      const Landmark& a = topology.landmarks.at(edge.first);
      const Landmark& b = topology.landmarks.at(edge.second);
      const double f = fractions[draw(9)];
      robot.x = a.x + (b.x - a.x) * f;
      robot.y = a.y + (b.y - a.y) * f;
      if (draw(5) == 0) {  // somewhere near, in or by a region
        robot.x = 0.25 * draw(60);
        robot.y = 0.25 * draw(60);
      }
      if (draw(30) == 0) robot.x = std::nan("");
      robot.theta = 0.4 * draw(16) - 3.2;
      Landmark probe;
      const bool onArea1 = topology.getLandmark(edge.first, "Area1", probe);
      const int area = draw(12);
      robot.currentMap = area == 0 ? "Area9" : area < 3 ? (onArea1 ? "Area2" : "Area1") : (onArea1 ? "Area1" : "Area2");
      robot.topoPositions.clear();
      if (draw(8) != 0) robot.topoPositions.push_back({edge.first, edge.second, f});
      if (draw(8) == 0) robot.topoPositions.push_back({edge.second, edge.first, 1.0 - f});
      // The window sent in the pass before: a few steps, the first from
      // where the robot is.
      robot.taskExcutor.m_last_out_list.clear();
      const int steps = draw(4);
      for (int s = 0; s < steps; ++s) {
        RobotMoveTask task;
        const qlm::algorithm::PathKey on =
            s == 0 ? edge : edges[static_cast<size_t>(draw(static_cast<int>(edges.size())))];
        task.source_point_id = on.first;
        task.target_point_id = on.second;
        task.start_percentage = s == 0 ? f : 0.0;
        task.percentage = draw(3) == 0 ? task.start_percentage : 1.0;
        robot.taskExcutor.m_last_out_list.push_back(task);
      }
    }
  }

  // A reservation for the direct calls: a few segments, with or without
  // extent, some ending at a point.
  std::vector<OccupiedSegment> drawSegments(std::mt19937& random) {
    auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    std::vector<OccupiedSegment> out;
    const double fractions[] = {0.0, 0.01, 0.5, 0.99, 1.0};
    for (int n = draw(4); n > 0; --n) {
      const qlm::algorithm::PathKey on = edges[static_cast<size_t>(draw(static_cast<int>(edges.size())))];
      OccupiedSegment s;
      s.fromId = on.first;
      s.toId = on.second;
      s.startFraction = fractions[draw(5)];
      s.endFraction = std::max(s.startFraction, fractions[draw(5)]);
      out.push_back(s);
    }
    return out;
  }

  // Runs `step` from the state before it (owners, crowded error, raises,
  // log) and returns what it left.
  template <typename Step>
  Outcome run(const std::unordered_map<std::string, std::string>& owners, Step step) {
    VyrDispatcher& d = h.dispatcher();
    d.m_block_group_owner = owners;
    d.m_topology.resetRobotMaps();
    qlm::ErrorCodes::Instance()->clearError(kErrorCrowdedBlockGroup);
    h.log.clear();
    step();
    return outcomeOf(h);
  }

  DispatcherHarness h;
  std::vector<qlm::algorithm::PathKey> edges;
  std::vector<std::pair<std::string, qlm::algorithm::PathKey>> pathNames;
};

// Which decisions the runs met, so that the comparison is not an empty one.
struct Tally {
  int inRegion = 0, onPath = 0, onPoint = 0, reservedRegion = 0, reservedPath = 0, reservedPoint = 0;
  int crowded = 0, held = 0;
  void add(const Outcome& o) {
    for (const std::string& line : o.lines) {
      inRegion += line.find("pos in shared block") != std::string::npos;
      onPath += line.find("logic path in shared block") != std::string::npos;
      onPoint += line.find("LM in shared block") != std::string::npos;
      reservedRegion += line.find("pathInBlock") != std::string::npos;
      reservedPath += line.find("logicPathInBlock") != std::string::npos;
      reservedPoint += line.find("LMInBlock") != std::string::npos;
    }
    crowded += o.crowded != "<none>";
    for (const std::string& robot : o.held) held += robot.back() != ':';
  }
};

// The sites' states reach every kind of hit, and crowded groups.
void expectEveryKind(const Tally& tally) {
  EXPECT_GT(tally.inRegion, 0);
  EXPECT_GT(tally.onPath, 0);
  EXPECT_GT(tally.onPoint, 0);
  EXPECT_GT(tally.reservedRegion, 0);
  EXPECT_GT(tally.reservedPath, 0);
  EXPECT_GT(tally.reservedPoint, 0);
  EXPECT_GT(tally.crowded, 0);
}

// The scene step of a pass, pass after pass with the owners the last one
// left: the robots in groups by where they stand and by what they reserved.
TEST_F(OccupiedPathsEquivalenceTest, SceneStepEqualsTheLookupByName) {
  VyrDispatcher& d = h.dispatcher();
  Tally tally;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    scatter(seed);
    const auto owners = d.m_block_group_owner;
    const Outcome want = run(owners, [&] { plainScene(d); });
    const Outcome got = run(owners, [&] { d.updateScene(); });
    expectSame(got, want);
    tally.add(want);
  }
  expectEveryKind(tally);
  EXPECT_GT(tally.held, 0);
}

// Each step asked on its own, outside a pass (members resolved for the
// call) and within one (members kept per network): the groups robots stand
// in, then each robot's reservation.
TEST_F(OccupiedPathsEquivalenceTest, StepsAskedAloneEqualTheLookupByName) {
  VyrDispatcher& d = h.dispatcher();
  Tally tally;
  for (const bool withinPass : {false, true}) {
    for (uint32_t seed = 21; seed <= 26; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (withinPass ? " within a pass" : " alone"));
      scatter(seed);
      std::unique_ptr<BlockGroupPassScope> scope;
      if (withinPass) scope = std::make_unique<BlockGroupPassScope>(d.m_topology);
      auto owners = d.m_block_group_owner;
      auto clearHeld = [&] {
        for (auto& robot : d.m_robots) robot.second.heldBlockGroups.clear();
      };
      const Outcome want = run(owners, [&] { clearHeld(); plainSharedBlocksRegion(d); });
      const Outcome got = run(owners, [&] { clearHeld(); d.updateSharedBlocksRegion(); });
      expectSame(got, want);
      tally.add(want);

      std::mt19937 random(seed);
      for (auto& entry : d.m_robots) {
        Robot& robot = entry.second;
        auto graph = d.m_topology.groups.find(robot.group);
        if (graph == d.m_topology.groups.end()) continue;
        SCOPED_TRACE(robot.name);
        const std::vector<OccupiedSegment> segments = drawSegments(random);
        d.rebuildOccupiedPath(robot, graph->second, segments);
        owners = d.m_block_group_owner;
        const Outcome wantOne = run(owners, [&] { plainBlockRegion(d, graph->second, robot, segments); });
        const Outcome gotOne = run(owners, [&] { d.updateBlockRegion(graph->second, robot, segments); });
        expectSame(gotOne, wantOne);
        tally.add(wantOne);
        if (HasFailure()) return;
      }
    }
  }
  expectEveryKind(tally);
}

}  // namespace
}  // namespace dispatcher_test
