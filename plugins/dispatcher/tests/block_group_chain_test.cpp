// Block-group chains on the demo site, in whole dispatch passes with
// scripted robots: the packing stations WS-01/WS-02 (AP16/AP17) lie in the
// mutex region MR-Packing (block group "1") at the end of spurs from the
// aisle (block group "3"); rack A's bins (AP12-AP15) at the end of spurs
// on the other side. A robot on its way from a bin to a packing station
// takes the aisle and then the packing region with no place to stop
// between them.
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
    ASSERT_TRUE(h.loadDemoSite(error)) << error;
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

  // The robot drives to `location` under an order of its own, taken by
  // hand as its block step would take it.
  void sendTo(const std::string& robotName, const std::string& location) {
    const std::string id = "to-" + location + "-" + robotName;
    nlohmann::json request = {{"id", id}, {"blocks", {{{"blockId", id + "-b"}, {"location", location}}}}};
    OrderManager& orders = h.dispatcher().m_order_manager;
    orders.addOrder(request, ChargeType::NORMAL);
    RobotOrder& order = *orders.getOrder(id);
    order.blocks[id + "-b"].operation = "Wait";
    order.currentBlockIndex = 0;
    order.state = ORDERSTATE::RUNNING;
    Robot& robot = h.robot(robotName);
    robot.curOrderId = id;
    robot.dispatchState = ORDERSTATE::RUNNING;
    robot.resetPending = false;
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

  DispatcherHarness h;
  std::vector<std::unique_ptr<ScriptedRobot>> robots;
};

// AMR-02 is sent to WS-02 while AMR-01 stands at WS-01; later AMR-01 is
// sent back to the racks. Had AMR-02 taken the aisle and driven up to the
// packing region, AMR-01 could not have left it: each would wait for the
// other for good, and every robot after them for the aisle.
TEST_F(BlockGroupChainTest, RobotWaitsOutsideTheAisleWhileThePackingRegionItNeedsNextIsTaken) {
  EXPECT_EQ(owner("1"), "AMR-01");
  sendTo("AMR-02", "AP17");
  passes(30);
  // AMR-02 waits at its bin: AMR-01 has no way out of the packing region yet.
  EXPECT_TRUE(standsOn("AMR-02", "AP13"));
  EXPECT_EQ(owner("3"), "");
  EXPECT_EQ(blockedText("AMR-02"), "AMR-02 is blocked by AMR-01 in block group chain 3, 1");

  sendTo("AMR-01", "AP12");
  bool bothThere = false;
  for (int pass = 0; pass < 400 && !bothThere; ++pass) {
    passes(1);
    bothThere = standsOn("AMR-01", "AP12") && standsOn("AMR-02", "AP17");
  }
  EXPECT_TRUE(bothThere) << "AMR-01: " << blockedText("AMR-01") << "; AMR-02: " << blockedText("AMR-02");
  EXPECT_TRUE(h.log.containing("[CircularWait]").empty());
}

}  // namespace
}  // namespace dispatcher_test
