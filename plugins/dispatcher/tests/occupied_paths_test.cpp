// Occupied paths and shared regions: which block groups a robot's
// reservation or body covers and takes, the crowded-group error, ignored
// robots, and the park and charge points an idle robot claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "traffic_services_site.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::TopoPos;

OccupiedSegment segment(int32_t from, int32_t to, double start, double end) {
  OccupiedSegment s;
  s.fromId = from;
  s.toId = to;
  s.startFraction = start;
  s.endFraction = end;
  return s;
}

class OccupiedPathsTest : public TrafficServicesTest {
 protected:
  void freeAllGroups() {
    for (auto& entry : d().m_block_group_owner) entry.second.clear();
  }
  std::vector<int32_t> claimsSeenByR2() { return d().m_topology.chargePointShares["R2"]; }
};

TEST_F(OccupiedPathsTest, ReservationCoversPathAndPointBlocks) {
  struct Case {
    const char* what;
    double x, y;
    OccupiedSegment reserved;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases = {
      {"no extent, between the path's ends", 2.0, 0.0, segment(1, 2, 0.5, 0.5), {"G1"}},
      {"no extent, on the start point", 0.04, 0.0, segment(1, 2, 0.01, 0.01), {}},
      {"no extent, 0.05 from the start point", 0.05, 0.0, segment(1, 2, 0.0125, 0.0125), {"G1"}},
      {"no extent, on the end point", 3.97, 0.0, segment(1, 2, 0.99, 0.99), {}},
      {"with extent, on the start point", 0.0, 0.0, segment(1, 2, 0.0, 1e-6), {"G1"}},
      {"another path", 6.0, 0.0, segment(2, 3, 0.5, 0.5), {}},
      {"reaches a point block fully, far away", 0.0, 0.0, segment(3, 5, 0.5, 1.0), {"G2"}},
      {"stops short of a point block", 0.0, 0.0, segment(3, 5, 0.5, 0.99), {}},
      {"stands on a point block", 8.0, 3.97, segment(5, 3, 0.0, 0.0), {"G2"}},
  };
  Robot& r1 = h.robot("R1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freeAllGroups();
    placeAt("R1", "A", c.x, c.y, TopoPos{c.reserved.fromId, c.reserved.toId, c.reserved.startFraction});
    d().updateBlockRegion(topology(), r1, {c.reserved});
    EXPECT_EQ(r1.heldBlockGroups, c.groups);
    for (const std::string& group : c.groups) EXPECT_EQ(owner(group), "R1");
  }
}

// A robot standing at the start of a path block, before it has reported a
// move: its reservation lists its places on the network (no extent) ahead
// of the first step it is sent onto the block. That step covers the block,
// so the robot takes the group before any other robot can in the same pass.
TEST_F(OccupiedPathsTest, FirstStepSentFromAStandstillCoversThePathBlock) {
  Robot& r1 = h.robot("R1");
  placeAt("R1", "A", 0.0, 0.0, TopoPos{2, 1, 1.0});
  r1.topoPositions.push_back(TopoPos{1, 2, 0.0});
  RobotMoveTask first;
  first.source_point_id = 1;
  first.target_point_id = 2;
  first.start_percentage = 0.0;
  first.percentage = 0.25;
  for (const std::vector<RobotMoveTask>& window : {std::vector<RobotMoveTask>{}, {first}}) {
    SCOPED_TRACE(window.size());
    freeAllGroups();
    r1.taskExcutor.m_out_list = window;
    d().updateOccupyPath(r1);
    const std::vector<std::string> expected = window.empty() ? std::vector<std::string>{} : std::vector<std::string>{"G1"};
    EXPECT_EQ(r1.heldBlockGroups, expected);
    EXPECT_EQ(owner("G1"), window.empty() ? "" : "R1");
  }
}

TEST_F(OccupiedPathsTest, RegionIsCoveredByTheSampledPosesOfTheReservation) {
  Robot& r1 = h.robot("R1");
  placeAt("R1", "A", 6.0, 0.0, TopoPos{2, 3, 0.5});
  for (double end : {0.5, 1.0}) {
    const std::vector<OccupiedSegment> reserved = {segment(2, 3, 0.5, end)};
    d().rebuildOccupiedPath(r1, topology(), reserved);
    d().updateBlockRegion(topology(), r1, reserved);
    const OccupiedPath& path = r1.occupiedPath;
    ASSERT_EQ(path.pointLists.size(), path.headingLists.size());
    for (size_t i = 0; i < path.pointLists.size(); ++i) EXPECT_EQ(path.pointLists[i].size(), path.headingLists[i].size());
    ASSERT_EQ(path.segments.size(), 2u);
    EXPECT_EQ(path.segments.back().fromId, -1);
    EXPECT_EQ(path.segments.back().endFraction, 1.0);
    EXPECT_EQ(path.areaName, "A");
    if (end == 0.5) {
      // Only the robot's own pose, 1.1 m short of the region.
      EXPECT_EQ(path.pointLists.size(), 1u);
      EXPECT_TRUE(r1.heldBlockGroups.empty());
    } else {
      ASSERT_EQ(path.pointLists.size(), 2u);
      EXPECT_NEAR(path.pointLists[0].back().x, 8.0, 1e-6);
      EXPECT_EQ(r1.heldBlockGroups, std::vector<std::string>{"G3"});
      EXPECT_EQ(owner("G3"), "R1");
    }
  }
}

// The lists of a path are refilled in place pass after pass; whatever the
// last pass left (more lists, fewer, longer ones), the path is the one a
// robot without a path gets. Each pass starts from the one before.
TEST_F(OccupiedPathsTest, PathRebuiltOverTheLastOneEqualsAFreshOne) {
  Robot& r1 = h.robot("R1");
  placeAt("R1", "A", 2.0, 0.0, TopoPos{1, 2, 0.5});
  auto sameLists = [](const auto& a, const auto& b, auto same) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].size() != b[i].size()) return false;
      for (size_t j = 0; j < a[i].size(); ++j) {
        if (!same(a[i][j], b[i][j])) return false;
      }
    }
    return true;
  };
  const std::vector<std::vector<OccupiedSegment>> passes = {
      {segment(1, 2, 0.0, 1.0), segment(2, 3, 0.0, 1.0), segment(3, 5, 0.0, 0.5)},
      {segment(2, 3, 0.5, 0.5)},
      {segment(1, 2, 0.2, 0.7), segment(2, 3, 0.0, 1.0)},
      {},
      {segment(3, 5, 0.1, 1.0)},
  };
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    SCOPED_TRACE(pass);
    d().rebuildOccupiedPath(r1, topology(), passes[pass]);
    const OccupiedPath reused = r1.occupiedPath;
    r1.occupiedPath = OccupiedPath();
    d().rebuildOccupiedPath(r1, topology(), passes[pass]);
    const OccupiedPath& fresh = r1.occupiedPath;
    EXPECT_TRUE(sameLists(reused.pointLists, fresh.pointLists, [](const qlm::algorithm::Point& a,
                                                                    const qlm::algorithm::Point& b) {
      return a.x == b.x && a.y == b.y;
    }));
    EXPECT_TRUE(sameLists(reused.headingLists, fresh.headingLists, [](double a, double b) { return a == b; }));
    ASSERT_EQ(reused.segments.size(), fresh.segments.size());
    for (size_t i = 0; i < fresh.segments.size(); ++i) {
      EXPECT_EQ(reused.segments[i].fromId, fresh.segments[i].fromId);
      EXPECT_EQ(reused.segments[i].toId, fresh.segments[i].toId);
    }
    EXPECT_EQ(reused.bounds.points, fresh.bounds.points);
    EXPECT_EQ(reused.bounds.minX, fresh.bounds.minX);
    EXPECT_EQ(reused.bounds.maxY, fresh.bounds.maxY);
    // Every sampled list's runs are those of the samples it holds, kept
    // lists' too; the robot's own position has none.
    ASSERT_EQ(reused.listSources.size(), reused.pointLists.size());
    for (size_t i = 0; i < reused.pointLists.size(); ++i) {
      const OccupiedPath::SampledRange& source = reused.listSources[i];
      if (i + 1 == reused.pointLists.size()) {
        EXPECT_EQ(source.chunked, 0u);
        continue;
      }
      std::vector<OccupiedChunk> runs;
      chunkPositions(reused.pointLists[i], runs);
      EXPECT_EQ(source.chunked, reused.pointLists[i].size()) << i;
      ASSERT_EQ(source.chunks.size(), runs.size()) << i;
      for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_TRUE(source.chunks[k].minX == runs[k].minX && source.chunks[k].maxX == runs[k].maxX &&
                    source.chunks[k].minY == runs[k].minY && source.chunks[k].maxY == runs[k].maxY &&
                    source.chunks[k].nan == runs[k].nan)
            << i << " " << k;
      }
    }
  }
}

// The occupied path as every list was once filled: all samples copied
// afresh on every rebuild. Kept as the reference of the rebuild that keeps
// the lists whose curve range did not change.
OccupiedPath referenceOccupiedPath(const Robot& robot, const qlm::algorithm::TopoGraph& topology,
                                   const std::vector<OccupiedSegment>& segments) {
  constexpr double kPi = 3.14159265358979323846;
  auto normalizeAngle = [kPi](double angle) {
    double a = std::fmod(angle + kPi, 2.0 * kPi);
    if (a < 0) a += 2.0 * kPi;
    return a - kPi;
  };
  OccupiedPath path;
  path.segments = segments;
  path.shape = robot.shape;
  path.areaName = robot.currentMap;
  for (const OccupiedSegment& segment : segments) {
    if (segment.endFraction - segment.startFraction < 1e-6) continue;
    auto found = topology.paths.find({segment.fromId, segment.toId});
    if (found == topology.paths.end() || !found->second || found->second->points.empty()) continue;
    const qlm::algorithm::CubicBezier& curve = *found->second;
    const size_t i0 = static_cast<size_t>(curve.getIndexByPercentage(segment.startFraction));
    const size_t i1 = std::min(static_cast<size_t>(curve.getIndexByPercentage(segment.endFraction)),
                               curve.points.size() - 1);
    if (i0 > i1) continue;
    path.pointLists.emplace_back(curve.points.begin() + static_cast<std::ptrdiff_t>(i0),
                                 curve.points.begin() + static_cast<std::ptrdiff_t>(i1) + 1);
    std::vector<double> headings;
    if (std::fabs(curve.holdDir - 999.0) < 1e-6) {
      for (size_t i = i0; i <= i1 && i < curve.headings.size(); ++i) {
        headings.push_back(curve.backward ? normalizeAngle(curve.headings[i] + kPi) : curve.headings[i]);
      }
    } else {
      headings.assign(i1 - i0 + 1, curve.holdDir * kPi / 180.0);
    }
    path.headingLists.push_back(headings);
  }
  OccupiedSegment closing;
  closing.fromId = -1;
  closing.toId = -1;
  closing.startFraction = 0.0;
  closing.endFraction = 1.0;
  path.segments.push_back(closing);
  path.pointLists.push_back({qlm::algorithm::Point{robot.x, robot.y}});
  path.headingLists.push_back({robot.theta});
  path.bounds = computeOccupiedBounds(path);
  return path;
}

// Same lists, segments and box, bit for bit (NaN equal to NaN).
void expectSamePath(const OccupiedPath& got, const OccupiedPath& want) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  ASSERT_EQ(got.pointLists.size(), want.pointLists.size());
  ASSERT_EQ(got.headingLists.size(), want.headingLists.size());
  for (size_t i = 0; i < want.pointLists.size(); ++i) {
    ASSERT_EQ(got.pointLists[i].size(), want.pointLists[i].size()) << "list " << i;
    for (size_t j = 0; j < want.pointLists[i].size(); ++j) {
      EXPECT_TRUE(same(got.pointLists[i][j].x, want.pointLists[i][j].x) &&
                  same(got.pointLists[i][j].y, want.pointLists[i][j].y))
          << "list " << i << " point " << j;
    }
    ASSERT_EQ(got.headingLists[i].size(), want.headingLists[i].size()) << "list " << i;
    for (size_t j = 0; j < want.headingLists[i].size(); ++j) {
      EXPECT_TRUE(same(got.headingLists[i][j], want.headingLists[i][j])) << "list " << i << " heading " << j;
    }
  }
  ASSERT_EQ(got.segments.size(), want.segments.size());
  for (size_t i = 0; i < want.segments.size(); ++i) {
    EXPECT_EQ(got.segments[i].fromId, want.segments[i].fromId);
    EXPECT_EQ(got.segments[i].toId, want.segments[i].toId);
    EXPECT_TRUE(same(got.segments[i].startFraction, want.segments[i].startFraction));
    EXPECT_TRUE(same(got.segments[i].endFraction, want.segments[i].endFraction));
  }
  EXPECT_EQ(got.areaName, want.areaName);
  EXPECT_EQ(got.shape, want.shape);
  EXPECT_EQ(got.bounds.points, want.bounds.points);
  EXPECT_TRUE(same(got.bounds.minX, want.bounds.minX) && same(got.bounds.maxX, want.bounds.maxX) &&
              same(got.bounds.minY, want.bounds.minY) && same(got.bounds.maxY, want.bounds.maxY));
}

// Pass after pass a robot's reservation mostly repeats itself or moves by a
// sample: the lists kept from the last pass must still give, every pass,
// the path that copying every sample afresh gives. The network holds a
// curve with a held heading and one driven backward; between passes the
// robot moves, and a curve of the network is replaced by one with other
// samples (as a scene load does), which must not be taken for the old one;
// the path's box is the one of every sample in order, NaN and signed zeros
// included.
TEST_F(OccupiedPathsTest, RebuildKeepingUnchangedListsEqualsTheReference) {
  Robot& r1 = h.robot("R1");
  placeAt("R1", "A", 2.0, 0.0, TopoPos{1, 2, 0.5});
  qlm::algorithm::TopoGraph graph = topology();
  auto held = std::make_shared<qlm::algorithm::CubicBezier>(*graph.paths.at({2, 3}));
  held->holdDir = 90.0;
  graph.paths[{2, 3}] = held;
  auto backward = std::make_shared<qlm::algorithm::CubicBezier>(*graph.paths.at({3, 4}));
  backward->backward = true;
  graph.paths[{3, 4}] = backward;

  const std::vector<qlm::algorithm::PathKey> keys = {{1, 2}, {2, 3}, {3, 4}, {3, 5}, {2, 1}, {4, 3}, {99, 98}};
  const std::vector<double> fractions = {0.0, 0.0, 0.1, 0.33, 0.5, 0.5, 0.9, 1.0};
  std::mt19937 random(7);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<OccupiedSegment> segments;
  for (int pass = 0; pass < 1000; ++pass) {
    SCOPED_TRACE(pass);
    switch (pick(6)) {
      case 0:  // a new reservation
        segments.clear();
        for (size_t n = pick(5); n > 0; --n) {
          const auto& key = keys[pick(keys.size())];
          double a = fractions[pick(fractions.size())];
          double b = fractions[pick(fractions.size())];
          if (a > b) std::swap(a, b);
          segments.push_back(segment(key.first, key.second, a, b));
        }
        break;
      case 1:  // the robot drove on along its first segment
        if (!segments.empty()) segments.front().startFraction = fractions[pick(fractions.size())];
        break;
      case 2:  // the robot moved (or reports no position)
        r1.x = pick(8) == 0 ? std::nan("") : 2.0 + 0.01 * static_cast<double>(pick(3));
        r1.theta = 0.1 * static_cast<double>(pick(5));
        break;
      case 3: {  // a curve replaced by one with the same number of other samples
        const auto& key = keys[pick(4)];
        auto moved = std::make_shared<qlm::algorithm::CubicBezier>(*graph.paths.at(key));
        for (auto& p : moved->points) p.y += 0.25;
        for (auto& heading : moved->headings) heading += 0.5;
        // Odd samples: a NaN at the start or inside, zeros of both signs.
        const size_t odd = pick(4);
        if (odd == 0) moved->points.front().x = std::nan("");
        if (odd == 1) moved->points[moved->points.size() / 2].y = std::nan("");
        if (odd == 2) {
          for (size_t i = 0; i < moved->points.size(); ++i) moved->points[i].y = i % 2 ? 0.0 : -0.0;
        }
        graph.paths[key] = moved;
        break;
      }
      default:  // the same as the last pass
        break;
    }
    d().rebuildOccupiedPath(r1, graph, segments);
    expectSamePath(r1.occupiedPath, referenceOccupiedPath(r1, graph, segments));
    if (HasFatalFailure()) return;
  }
}

TEST_F(OccupiedPathsTest, GroupOfAnOutsideHolderIsListedButNotTaken) {
  ASSERT_EQ(callService("getBlockGroup", R"({"id":"WMS","blockGroup":["G1"]})"), R"([{"blockGroup":"G1","status":true}])");
  d().m_block_group_owner["G2"] = "R1";
  Robot& r1 = h.robot("R1");
  placeAt("R1", "A", 2.0, 0.0, TopoPos{1, 2, 0.5});
  d().updateBlockRegion(topology(), r1, {segment(1, 2, 0.5, 0.5)});
  EXPECT_EQ(r1.heldBlockGroups, std::vector<std::string>{"G1"});
  EXPECT_EQ(owner("G1"), "WMS");
  // A group the robot no longer covers is given back.
  EXPECT_EQ(owner("G2"), "");
}

TEST_F(OccupiedPathsTest, PassesTakeGroupsAndReportTwoRobotsInOne) {
  const char* const crowded = "(R1,R2, in G3) more than 2 robots in same block group.";
  struct Step {
    RobotStatusBuilder r1;
    const char* ownerG1;
    const char* ownerG3;
    const char* error;
  };
  const RobotStatusBuilder r2 = readyAt("R2", "LM3", 8.0, 0.0);
  const RobotStatusBuilder r1OnG1 = RobotStatusBuilder("R1").ready(h.identity(), "m1").onPath("LM1", "LM2", 0.5).pose(2, 0, 0);
  const std::vector<Step> steps = {
      {r1OnG1, "R1", "R2", "<none>"},
      {r1OnG1, "R1", "R2", "<none>"},
      // R2 came first and keeps G3.
      {readyAt("R1", "LM3", 8.1, 0.0), "", "R2", crowded},
      {readyAt("R1", "LM3", 8.1, 0.0), "", "R2", crowded},
      {r1OnG1, "R1", "R2", "<none>"},
  };
  int pass = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(pass++);
    h.fleet.publishRobots({step.r1, r2});
    h.pass();
    ASSERT_FALSE(d().m_reboot_disconnect);
    EXPECT_EQ(owner("G1"), step.ownerG1);
    EXPECT_EQ(owner("G3"), step.ownerG3);
    EXPECT_EQ(raisedErrorText(52201), step.error);
  }
}

TEST_F(OccupiedPathsTest, IgnoredRobotWithoutKeepControlTakesNoPart) {
  Robot& r1 = h.robot("R1");
  const RobotStatusBuilder r1InG3 = RobotStatusBuilder("R1").ready(h.identity(), "m1").onPath("LM2", "LM3", 0.975).pose(7.9, 0, 0).taskStatus(2);
  const RobotStatusBuilder r2 = readyAt("R2", "LM12", 0.0, 4.0).map("m2");
  h.fleet.publishRobots({r1InG3, r2});
  h.pass();
  ASSERT_EQ(owner("G3"), "R1");
  EXPECT_EQ(claimsSeenByR2(), std::vector<int32_t>{3});

  r1.dispatchable = kIgnored;
  r1.finishCurrentOrders = false;
  h.fleet.publishRobots({r1InG3, r2});
  h.pass();
  EXPECT_TRUE(r1.occupiedPath.segments.empty());
  EXPECT_TRUE(r1.occupiedPath.pointLists.empty());
  EXPECT_TRUE(r1.heldBlockGroups.empty());
  EXPECT_TRUE(claimsSeenByR2().empty());
  EXPECT_EQ(owner("G3"), "R1");

  r1.finishCurrentOrders = true;
  h.fleet.publishRobots({r1InG3, r2});
  h.pass();
  EXPECT_FALSE(r1.occupiedPath.segments.empty());
  EXPECT_EQ(r1.heldBlockGroups, std::vector<std::string>{"G3"});
  EXPECT_EQ(claimsSeenByR2(), std::vector<int32_t>{3});
}

TEST_F(OccupiedPathsTest, IdleRobotClaimsThePointsOfItsEdge) {
  struct Case {
    const char* what;
    TopoPos position;
    double x, y;
    bool finished;
    std::vector<int32_t> claims;
  };
  const std::vector<Case> cases = {
      {"before the middle, end is a dead end", {3, 5, 0.3}, 8.0, 1.2, false, {3, 5}},
      {"before the middle, end has a way on", {2, 3, 0.3}, 5.2, 0.0, false, {2}},
      {"past the middle, start under the footprint", {6, 7, 0.7}, 0.35, 20.0, false, {7, 6}},
      {"past the middle, start behind", {7, 8, 0.7}, 3.3, 20.0, false, {8}},
      {"move finished on the end, start 0.5 away", {6, 7, 1.0}, 0.5, 20.0, true, {7}},
      {"move finished, start under the footprint", {6, 7, 1.0}, 0.3, 20.0, true, {7, 6}},
  };
  Robot& r1 = h.robot("R1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d().m_topology.chargePointShares.clear();
    placeAt("R1", "A", c.x, c.y, c.position);
    r1.status.mutable_moves_status()->set_task_status(
        c.finished ? qlm::protocol::Message_MoveStatus::COMPLETED : qlm::protocol::Message_MoveStatus::RUNNING);
    d().updateSharePointStatus();
    EXPECT_EQ(claimsSeenByR2(), c.claims);
  }
}

}  // namespace
}  // namespace dispatcher_test
