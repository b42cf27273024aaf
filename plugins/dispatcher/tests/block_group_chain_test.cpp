// Block-group chains in whole dispatch passes with scripted robots, on the
// demo's first layout (tests/fixtures/two_way_site): one aisle per floor, driven
// both ways and held as a whole by a block group. The packing stations
// WS-01/WS-02 (AP16/AP17) lie in the mutex region MR-Packing (block group
// "1") at the end of spurs from the aisle (block group "3"); rack A's bins
// (AP12-AP15) at the end of spurs on the other side. A robot on its way
// from a bin to a packing station takes the aisle and then the packing
// region with no place to stop between them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/scripted_robot.h"
#include "traffic/block_group_chain.h"

namespace dispatcher_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

class BlockGroupChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(h.loadSiteArchive(QLM_TWO_WAY_SITE, error)) << error;
    h.startPhase();
    ASSERT_TRUE(h.setParam("AutoLock", false));
    ASSERT_TRUE(h.setParam("AutoPark", false));
    ASSERT_TRUE(h.setParam("AutoCharge", false));
    // AMR-01 stands at WS-01 inside the packing region, AMR-02 at bin A-02
    // across the aisle; the others are parked out of the way.
    add("AMR-01", "floor1", "AP16", 16, 5, kPi / 2);
    add("AMR-02", "floor1", "AP13", 16, 18, -kPi / 2);
    add("AMR-03", "floor1", "PP23", 40, 2, kPi / 2);
    add("AMR-04", "floor1", "PP24", 42.5, 3, kPi / 2);
    add("AMR-05", "floor2", "PP37", 34, 6, kPi / 2);
    add("AMR-06", "floor2", "PP38", 28, 6, kPi / 2);
    passes(3);
  }

  void add(const std::string& name, const std::string& map, const std::string& point, double x, double y,
           double theta) {
    robots.push_back(std::make_unique<ScriptedRobot>(h, name, map, point, x, y, theta));
  }
  void passes(int count) {
    std::vector<ScriptedRobot*> all;
    for (auto& robot : robots) all.push_back(robot.get());
    for (int i = 0; i < count; ++i) runPass(h, all);
  }

  // The robot stands on point `name` of its map.
  bool standsOn(const std::string& robotName, const std::string& name) {
    const Robot& robot = h.robot(robotName);
    int32_t id = -1;
    if (!robot.getIdByLm(name, id)) return false;
    const qlm::algorithm::Landmark point = robot.getLandmark(id, false);
    return std::hypot(point.x - robot.x, point.y - robot.y) < 0.05;
  }
  std::string blockedText(const std::string& robotName) {
    const auto& messages = h.robot(robotName).errorMsgs;
    auto found = messages.find(52106);
    return found == messages.end() ? "<none>" : found->second;
  }
  std::string owner(const std::string& group) { return h.dispatcher().m_block_group_owner[group]; }
  // Whole-edge steps along the points.
  std::vector<RobotMoveTask> way(const std::string& robotName, const std::vector<std::string>& points) {
    const Robot& robot = h.robot(robotName);
    std::vector<RobotMoveTask> steps;
    for (size_t i = 1; i < points.size(); ++i) {
      RobotMoveTask step;
      robot.getIdByLm(points[i - 1], step.source_point_id);
      robot.getIdByLm(points[i], step.target_point_id);
      step.source_id = points[i - 1];
      step.id = points[i];
      steps.push_back(step);
    }
    return steps;
  }

  DispatcherHarness h;
  std::vector<std::unique_ptr<ScriptedRobot>> robots;
};

// AMR-02 is sent to WS-02 while AMR-01 stands at WS-01; later AMR-01 is
// sent back to the racks. Had AMR-02 taken the aisle and driven up to the
// packing region, AMR-01 could not have left it: each would wait for the
// other for good, and every robot after them for the aisle.
TEST_F(BlockGroupChainTest, RobotWaitsOutsideTheAisleWhileThePackingRegionItNeedsNextIsTaken) {
  EXPECT_EQ(owner("1"), "AMR-01");
  sendRobotTo(h, "AMR-02", "AP17");
  passes(30);
  // AMR-02 waits at its bin: AMR-01 has no way out of the packing region yet.
  EXPECT_TRUE(standsOn("AMR-02", "AP13"));
  EXPECT_EQ(owner("3"), "");
  EXPECT_EQ(blockedText("AMR-02"), "AMR-02 is blocked by AMR-01 in block group chain 3, 1");

  sendRobotTo(h, "AMR-01", "AP12");
  bool bothThere = false;
  for (int pass = 0; pass < 400 && !bothThere; ++pass) {
    passes(1);
    bothThere = standsOn("AMR-01", "AP12") && standsOn("AMR-02", "AP17");
  }
  EXPECT_TRUE(bothThere) << "AMR-01: " << blockedText("AMR-01") << "; AMR-02: " << blockedText("AMR-02");
  EXPECT_TRUE(h.log.containing("[CircularWait]").empty());
}

// The question the executor asks, case by case: AMR-02 at bin A-02 on its
// way to WS-02 needs the aisle and then the packing region.
TEST_F(BlockGroupChainTest, ChainIsRefusedOnlyWhenItsHolderNeedsOursNext) {
  VyrDispatcher& d = h.dispatcher();
  Robot& amr01 = h.robot("AMR-01");
  Robot& amr02 = h.robot("AMR-02");
  const std::vector<RobotMoveTask> toStation = way("AMR-02", {"AP13", "LM3", "LM4", "AP17"});
  const GroupChain chain = groupChainAhead(d, amr02, toStation);
  EXPECT_EQ(chain.entry, 0u);
  EXPECT_EQ(chain.groups, (std::vector<std::string>{"3", "1"}));
  EXPECT_FALSE(chain.leavesGroups) << "the way ends at the station";

  struct Case {
    const char* what;
    std::string owner1;                  // of the packing region
    std::string owner3;                  // of the aisle
    std::vector<std::string> amr01Way;   // AMR-01's remaining way from WS-01
    std::string holder;                  // who the refusal names; empty: granted
  };
  const Case cases[] = {
      {"packing region free", "", "", {}, ""},
      {"packing region held by another system", "PLC", "", {}, ""},
      {"AMR-01 works at WS-01: its only way out is the aisle", "AMR-01", "", {}, "AMR-01"},
      {"AMR-01 leaves WS-01 through the aisle", "AMR-01", "", {"AP16", "LM3", "LM2", "AP12"}, "AMR-01"},
      {"aisle itself taken: the block-group check stops AMR-02", "AMR-01", "AMR-03", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.m_block_group_owner["1"] = c.owner1;
    d.m_block_group_owner["3"] = c.owner3;
    amr01.heldBlockGroups.clear();
    if (c.owner1 == "AMR-01") amr01.heldBlockGroups.push_back("1");
    amr01.taskExcutor.m_excutor_list = way("AMR-01", c.amr01Way);
    amr02.heldBlockGroups.clear();
    const ChainRefusal refusal = refuseChain(d, amr02, chain);
    EXPECT_EQ(refusal.refused, !c.holder.empty());
    EXPECT_EQ(refusal.holder, c.holder);
    if (refusal.refused) {
      EXPECT_EQ(refusal.entered, "3");
      EXPECT_EQ(refusal.group, "1");
    }
  }

  // AMR-01 on its way out takes the aisle with the region it holds: granted
  // while AMR-02 waits at its bin holding nothing.
  d.m_block_group_owner["1"] = "AMR-01";
  d.m_block_group_owner["3"] = "";
  amr01.heldBlockGroups = {"1"};
  const GroupChain out = groupChainAhead(d, amr01, way("AMR-01", {"AP16", "LM3", "LM2", "AP12"}));
  EXPECT_EQ(out.groups, (std::vector<std::string>{"3", "1"})) << "the edge first, then the region it leaves";
  EXPECT_TRUE(out.leavesGroups) << "bin A-01 is a place to stop";
  EXPECT_FALSE(refuseChain(d, amr01, out).refused);

  // A way that stops clear of every group before the next one has no chain
  // yet: the robot can wait there.
  const GroupChain later = groupChainAhead(d, amr02, way("AMR-02", {"AP13", "LM3", "LM2", "AP12", "LM2"}), 1);
  EXPECT_EQ(later.entry, 0u);
  EXPECT_EQ(later.groups, (std::vector<std::string>{"3"}));
}

// Where a robot may wait holding no block group: the aisle's and the
// lane's points belong to the aisle, the packing stations lie in the
// packing region; the far ends of the spurs and the park points are free.
TEST_F(BlockGroupChainTest, PlacesToWaitHoldNoBlockGroup) {
  const Robot& robot = h.robot("AMR-03");
  const struct {
    const char* point;
    std::vector<std::string> groups;
  } cases[] = {
      {"LM11", {"3"}}, {"LM8", {"3"}}, {"AP16", {"1"}}, {"PP23", {}}, {"AP12", {}}, {"SM25", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    int32_t id = -1;
    ASSERT_TRUE(robot.getIdByLm(c.point, id));
    EXPECT_EQ(groupsAtPoint(h.dispatcher(), robot, id), c.groups);
  }
}

}  // namespace
}  // namespace dispatcher_test
