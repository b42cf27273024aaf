// The wait-for graph: circular waits among stopped robots over occupied
// paths, block groups and mutex regions; outside holders and open chains
// are no circular waits; each circular wait is reported once while it lasts
// and shown in the blocked text of every robot on it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dispatcher_errors.h"
#include "traffic/robot.h"
#include "traffic/wait_for_graph.h"

namespace {

WaitEdge robotWait(const std::string& waiter, const std::string& holder, int32_t kind,
                   const std::string& resource = "", const std::string& group = "") {
  return {waiter, holder, false, kind, resource, group};
}

WaitEdge outsideWait(const std::string& waiter, const std::string& holder, int32_t kind,
                     const std::string& resource) {
  return {waiter, holder, true, kind, resource, ""};
}

struct GraphCase {
  const char* name;
  std::vector<WaitEdge> edges;
  std::vector<std::string> expected;  // the texts of the circular waits, in order
};

class CircularWaits : public ::testing::TestWithParam<GraphCase> {};

TEST_P(CircularWaits, AreFoundAsExpected) {
  const GraphCase& c = GetParam();
  WaitForGraph graph;
  for (const WaitEdge& edge : c.edges) graph.add(edge);
  std::vector<std::string> texts;
  for (const CircularWait& cycle : graph.findCycles()) {
    texts.push_back(cycle.text());
    // A ring: each holder is the next waiter, the last holder the first waiter.
    for (size_t i = 0; i < cycle.edges.size(); ++i) {
      EXPECT_EQ(cycle.edges[i].holder, cycle.edges[(i + 1) % cycle.edges.size()].waiter) << c.name;
      EXPECT_FALSE(cycle.edges[i].outside) << c.name;
    }
  }
  EXPECT_EQ(texts, c.expected) << c.name;
}

const std::vector<GraphCase> kGraphCases = {
    {"TwoRobotsOverGroupAndRegion",
     // AMR-01 holds group 1 (region MR-Packing) and waits for the aisle,
     // group 3, which AMR-02 holds; AMR-02 waits for MR-Packing.
     {robotWait("AMR-02", "AMR-01", WaitEdge::MUTEX_REGION, "MR-Packing", "1"),
      robotWait("AMR-01", "AMR-02", WaitEdge::BLOCK_GROUP, "3")},
     {"Circular wait: AMR-01 waits for AMR-02 at block group 3, AMR-02 waits for AMR-01 at mutex region "
      "MR-Packing of block group 1."}},
    {"ThreeRobotsOverGroupsRegionAndPath",
     {robotWait("C", "A", WaitEdge::OCCUPIED_PATH), robotWait("B", "C", WaitEdge::MUTEX_REGION, "R2", "2"),
      robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1")},
     {"Circular wait: A waits for B at block group 1, B waits for C at mutex region R2 of block group 2, "
      "C waits for A at occupied path."}},
    {"RingPlusRobotsWaitingBehindIt",
     // Others queue behind the ring members; only the ring is reported.
     {robotWait("AMR-03", "AMR-02", WaitEdge::OCCUPIED_PATH), robotWait("AMR-04", "AMR-03", WaitEdge::OCCUPIED_PATH),
      robotWait("AMR-01", "AMR-02", WaitEdge::BLOCK_GROUP, "3"),
      robotWait("AMR-02", "AMR-01", WaitEdge::MUTEX_REGION, "MR-Packing", "1")},
     {"Circular wait: AMR-01 waits for AMR-02 at block group 3, AMR-02 waits for AMR-01 at mutex region "
      "MR-Packing of block group 1."}},
    {"ChainIsNoCycle",
     {robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"), robotWait("B", "C", WaitEdge::OCCUPIED_PATH),
      robotWait("C", "D", WaitEdge::AVOID_SPACE)},
     {}},
    {"OutsideHolderIsNeverInACycle",
     // B waits for an outside system whose identifier is A's name: the
     // holder is still outside, so A and B wait on no ring.
     {robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"), outsideWait("B", "A", WaitEdge::BLOCK_GROUP, "2"),
      outsideWait("C", "PLC-7", WaitEdge::MUTEX_REGION, "MR-Gate")},
     {}},
    {"OutsideHolderBesideARing",
     {robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"), outsideWait("A", "WMS", WaitEdge::BLOCK_GROUP, "9"),
      robotWait("B", "A", WaitEdge::OCCUPIED_PATH)},
     {"Circular wait: A waits for B at block group 1, B waits for A at occupied path."}},
    {"TwoSeparateRingsInNameOrder",
     {robotWait("Y", "X", WaitEdge::OCCUPIED_PATH), robotWait("B", "A", WaitEdge::OCCUPIED_PATH),
      robotWait("X", "Y", WaitEdge::BLOCK_GROUP, "4"), robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1")},
     {"Circular wait: A waits for B at block group 1, B waits for A at occupied path.",
      "Circular wait: X waits for Y at block group 4, Y waits for X at occupied path."}},
    {"ShortestRingThroughTheFirstRobot",
     // A-B-A and A-C-D-A share A: the shorter one is A's; C and D still
     // wait on the longer ring, which D's search finds.
     {robotWait("A", "C", WaitEdge::OCCUPIED_PATH), robotWait("C", "D", WaitEdge::OCCUPIED_PATH),
      robotWait("D", "A", WaitEdge::OCCUPIED_PATH), robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"),
      robotWait("B", "A", WaitEdge::BLOCK_GROUP, "2")},
     {"Circular wait: A waits for B at block group 1, B waits for A at block group 2.",
      "Circular wait: A waits for C at occupied path, C waits for D at occupied path, D waits for A at occupied "
      "path."}},
    {"DoorAndLiftAreOutside",
     {outsideWait("A", "Door-1", WaitEdge::DOOR, "Door-1"), outsideWait("B", "Lift-1", WaitEdge::LIFT, "Lift-1"),
      robotWait("A", "B", WaitEdge::OCCUPIED_PATH)},
     {}},
};

INSTANTIATE_TEST_SUITE_P(WaitForGraph, CircularWaits, ::testing::ValuesIn(kGraphCases),
                         [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST(WaitForGraph, SameEdgeTwiceIsKeptOnce) {
  WaitForGraph graph;
  graph.add(robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"));
  graph.add(robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"));
  graph.add(robotWait("A", "B", WaitEdge::OCCUPIED_PATH));
  EXPECT_EQ(graph.edges().size(), 2u);
}

TEST(WaitForGraph, RingDoesNotDependOnRecordingOrder) {
  const std::vector<WaitEdge> edges = {robotWait("C", "A", WaitEdge::OCCUPIED_PATH),
                                       robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"),
                                       robotWait("B", "C", WaitEdge::BLOCK_GROUP, "2")};
  WaitForGraph forward;
  WaitForGraph backward;
  for (auto e = edges.begin(); e != edges.end(); ++e) forward.add(*e);
  for (auto e = edges.rbegin(); e != edges.rend(); ++e) backward.add(*e);
  ASSERT_EQ(forward.findCycles().size(), 1u);
  ASSERT_EQ(backward.findCycles().size(), 1u);
  EXPECT_EQ(forward.findCycles()[0].text(), backward.findCycles()[0].text());
  EXPECT_EQ(forward.findCycles()[0].robots(), (std::vector<std::string>{"A", "B", "C"}));
}

// Robots with the blocked error of this pass set as the collision step sets it.
std::map<std::string, Robot> stoppedRobots(const std::vector<std::string>& names) {
  std::map<std::string, Robot> robots;
  for (const std::string& name : names) {
    Robot& robot = robots[name];
    robot.name = name;
    robot.setErrorMsg(kRobotErrorBlocked, name + " is blocked by someone.");
  }
  return robots;
}

// One pass: the edges recorded, then the report.
std::vector<CircularWait> pass(WaitForGraph& graph, std::map<std::string, Robot>& robots,
                               const std::vector<WaitEdge>& edges) {
  graph.clear();
  for (auto& robot : robots) robot.second.setErrorMsg(kRobotErrorBlocked, robot.first + " is blocked by someone.");
  for (const WaitEdge& edge : edges) graph.add(edge);
  return reportCircularWaits(graph, robots);
}

TEST(WaitForGraph, CircularWaitIsReportedOnceWhileItLastsAndAgainWhenItFormsAnew) {
  WaitForGraph graph;
  std::map<std::string, Robot> robots = stoppedRobots({"AMR-01", "AMR-02", "AMR-03"});
  const std::vector<WaitEdge> ring = {robotWait("AMR-01", "AMR-02", WaitEdge::BLOCK_GROUP, "3"),
                                      robotWait("AMR-02", "AMR-01", WaitEdge::MUTEX_REGION, "MR-Packing", "1"),
                                      robotWait("AMR-03", "AMR-02", WaitEdge::OCCUPIED_PATH)};
  const std::string ringText =
      "Circular wait: AMR-01 waits for AMR-02 at block group 3, AMR-02 waits for AMR-01 at mutex region "
      "MR-Packing of block group 1.";

  // Forms: reported, and shown in the blocked text of both robots on it.
  std::vector<CircularWait> fresh = pass(graph, robots, ring);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text(), ringText);
  EXPECT_EQ(robots["AMR-01"].errorMsgs[kRobotErrorBlocked], "AMR-01 is blocked by someone. " + ringText);
  EXPECT_EQ(robots["AMR-02"].errorMsgs[kRobotErrorBlocked], "AMR-02 is blocked by someone. " + ringText);
  EXPECT_EQ(robots["AMR-03"].errorMsgs[kRobotErrorBlocked], "AMR-03 is blocked by someone.");

  // Lasts: not reported again, still shown every pass (once, not piled up).
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pass(graph, robots, ring).empty());
    EXPECT_EQ(robots["AMR-01"].errorMsgs[kRobotErrorBlocked], "AMR-01 is blocked by someone. " + ringText);
  }

  // Dissolves: nothing shown; forms again: reported again.
  EXPECT_TRUE(pass(graph, robots, {ring[0], ring[2]}).empty());
  EXPECT_EQ(robots["AMR-01"].errorMsgs[kRobotErrorBlocked], "AMR-01 is blocked by someone.");
  EXPECT_EQ(pass(graph, robots, ring).size(), 1u);

  // Another resource on the same ring is a new circular wait.
  std::vector<WaitEdge> changed = ring;
  changed[0] = robotWait("AMR-01", "AMR-02", WaitEdge::OCCUPIED_PATH);
  EXPECT_EQ(pass(graph, robots, changed).size(), 1u);
}

TEST(WaitForGraph, NoCircularWaitLeavesBlockedTextsAlone) {
  WaitForGraph graph;
  std::map<std::string, Robot> robots = stoppedRobots({"A", "B", "C"});
  EXPECT_TRUE(pass(graph, robots,
                   {robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"), robotWait("B", "C", WaitEdge::OCCUPIED_PATH),
                    outsideWait("C", "A", WaitEdge::BLOCK_GROUP, "2")})
                  .empty());
  for (auto& robot : robots) {
    EXPECT_EQ(robot.second.errorMsgs[kRobotErrorBlocked], robot.first + " is blocked by someone.");
  }
}

TEST(WaitForGraph, RobotWithoutBlockedTextGetsNoneAdded) {
  // A ring member the dispatcher no longer knows, or one whose blocked text
  // was not set in the pass, is left as it is.
  WaitForGraph graph;
  std::map<std::string, Robot> robots;
  robots["A"].name = "A";
  graph.add(robotWait("A", "B", WaitEdge::BLOCK_GROUP, "1"));
  graph.add(robotWait("B", "A", WaitEdge::BLOCK_GROUP, "2"));
  EXPECT_EQ(reportCircularWaits(graph, robots).size(), 1u);
  EXPECT_EQ(robots.size(), 1u);
  EXPECT_TRUE(robots["A"].errorMsgs.empty());
}

}  // namespace
