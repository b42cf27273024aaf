// What the executor's collision step records in the wait-for graph, on the
// test site: R1 drives LM1-LM2-LM3 (3 m edges along y = 0) while R2's
// occupied path and block groups are set by hand, as the occupation steps
// leave them in a pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/collision_site.h"
#include "traffic/wait_for_graph.h"

namespace dispatcher_test {
namespace {

class WaitForCollisionTest : public CollisionSiteTest {
 protected:
  WaitForGraph& graph() { return h.dispatcher().m_wait_for; }

  // One pass of R1's executor from scratch, with fresh errors and graph.
  void pass() {
    robot().taskExcutor.reset();
    robot().taskExcutor.m_last_out_list.clear();
    robot().errorMsgs.clear();
    robot().errorCodes.clear();
    graph().clear();
    robot().taskExcutor.run(routeTasks({1, 2, 3}), "b1");
  }
};

TEST_F(WaitForCollisionTest, StoppedRobotRecordsWhoStopsItAndWhere) {
  auto& d = h.dispatcher();
  d.m_topology.blockGroups["BG1"] = {pathName(1, 2)};
  d.m_topology.blockGroups["BG2"] = {"Mutex-1"};
  d.m_topology.blockGroups["BG3"] = {pathName(1, 2)};

  // R2's occupied path right ahead.
  occupyAcross(0.5);
  pass();
  EXPECT_EQ(graph().edges(), (std::vector<WaitEdge>{{"R1", "R2", false, WaitEdge::OCCUPIED_PATH, "", ""}}));
  r2().occupiedPath = OccupiedPath();

  // R2 holds the group of the edge R1 starts on.
  r2().heldBlockGroups = {"BG1"};
  d.m_block_group_owner = {{"BG1", "R2"}};
  pass();
  EXPECT_EQ(graph().edges(), (std::vector<WaitEdge>{{"R1", "R2", false, WaitEdge::BLOCK_GROUP, "BG1", ""}}));

  // R2 holds the group of the mutex region across LM1-LM2.
  r2().heldBlockGroups = {"BG2"};
  d.m_block_group_owner = {{"BG2", "R2"}};
  pass();
  EXPECT_EQ(graph().edges(),
            (std::vector<WaitEdge>{{"R1", "R2", false, WaitEdge::MUTEX_REGION, "Mutex-1", "BG2"}}));

  // Other systems hold the region's group and the edge's group.
  r2().heldBlockGroups.clear();
  d.m_block_group_owner = {{"BG2", "PLC"}};
  pass();
  EXPECT_EQ(graph().edges(), (std::vector<WaitEdge>{{"R1", "PLC", true, WaitEdge::MUTEX_REGION, "Mutex-1", "BG2"}}));
  d.m_block_group_owner = {{"BG3", "WMS"}};
  pass();
  EXPECT_EQ(graph().edges(), (std::vector<WaitEdge>{{"R1", "WMS", true, WaitEdge::BLOCK_GROUP, "BG3", ""}}));
  EXPECT_EQ(blockedText(), "R1 is blocked by WMS in block group's edge BG3");
}

// Two conflicts on one edge: the blocked text keeps them apart as two
// sentences, and records both waits.
TEST_F(WaitForCollisionTest, TwoConflictsReadAsTwoSentences) {
  auto& d = h.dispatcher();
  d.m_topology.blockGroups["BG1"] = {pathName(1, 2)};
  r2().heldBlockGroups = {"BG1"};
  d.m_block_group_owner = {{"BG1", "R2"}};
  occupyAcross(0.5);
  pass();
  EXPECT_EQ(blockedText(), "R1 is blocked by R2 in occupy path. R1 is blocked by R2 in block group's edge BG1");
  EXPECT_EQ(graph().edges().size(), 2u);

  // A sentence without a full stop is set apart by a semicolon.
  r2().occupiedPath = OccupiedPath();
  d.m_topology.blockGroups["BG2"] = {"Mutex-1"};
  r2().heldBlockGroups = {"BG2", "BG1"};
  d.m_block_group_owner = {{"BG1", "R2"}, {"BG2", "R2"}};
  pass();
  EXPECT_EQ(blockedText(), "R1 is blocked by Mutex-1; R1 is blocked by R2 in block group's edge BG1");
}

TEST_F(WaitForCollisionTest, RobotStillDrivingToItsStopRecordsNothing) {
  occupyAcross(3.85);  // met just after LM2: the first edge is left to drive
  pass();
  EXPECT_FALSE(robot().taskExcutor.m_out_list.empty());
  EXPECT_TRUE(graph().edges().empty());
}

TEST_F(WaitForCollisionTest, RingIsLoggedOnceAndShownInTheBlockedText) {
  auto& d = h.dispatcher();
  d.m_topology.blockGroups["BG1"] = {pathName(1, 2)};
  r2().heldBlockGroups = {"BG1"};
  d.m_block_group_owner = {{"BG1", "R2"}};
  const std::string ring = "Circular wait: R1 waits for R2 at block group BG1, R2 waits for R1 at occupied path.";
  for (int i = 0; i < 3; ++i) {
    pass();
    // R2 waits for R1's path, as R2's own collision step records it.
    r2().errorMsgs[52106] = "R2 is blocked by R1 in occupy path.";
    graph().add({"R2", "R1", false, WaitEdge::OCCUPIED_PATH, "", ""});
    reportCircularWaits(graph(), d.m_robots);
    EXPECT_EQ(blockedText(), "R1 is blocked by R2 in block group's edge BG1 " + ring);
    EXPECT_EQ(r2().errorMsgs[52106], "R2 is blocked by R1 in occupy path. " + ring);
  }
  EXPECT_EQ(h.log.containing("[CircularWait][" + ring + "]").size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
