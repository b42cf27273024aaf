// The robot's block step on a small site: how runBlock settles the current
// order (charge orders end once charged, park orders give way), the wait at
// a block's location, the order admission test, the park distance of a
// finished park order and the bin-task expansion. Real orders in
// orders.sqlite, the fake clock, the log as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// Bin tasks of bin "B1" as a site's map file may hold them, with members of
// the wrong type in "Odd".
const char* const kBinTasks =
    R"([{"Load":{"operation":"JackLoad","goodsId":"g1","recognize":true}},)"
    R"({"Odd":{"operation":5,"goodsId":["g2"],"recognize":"yes"}}])";

class RobotBlockStepTest : public ::testing::Test {
 protected:
  // Group "G" with R1 and R2 on area "A": LM1 (0,0) - LM2 (3,0) - LM3 (6,0);
  // bin "B1" at LM3 with bin tasks, and a bin named "LM2" that stands at
  // LM1 (bins are found before landmarks by location2Id, not by the park
  // distance).
  void SetUp() override {
    const std::string map = MapBuilder("m1")
                                .point("LM1", 0, 0)
                                .point("LM2", 3, 0)
                                .point("LM3", 6, 0)
                                .road("LM1", "LM2")
                                .road("LM2", "LM3")
                                .bin("B1", "LM3", kBinTasks)
                                .bin("LM2", "LM1")
                                .text();
    std::string error;
    ASSERT_TRUE(h.setScene(oneMapSiteArchive({"R1", "R2"}, map), error)) << error;
    h.startPhase();
    robot().currentMap = "A";
    robot().x = 0.0;
    robot().y = 0.0;
    robot().resetPending = false;
  }

  Robot& robot() { return h.robot("R1"); }
  OrderManager& orders() { return h.dispatcher().m_order_manager; }

  // A complete order of one block per location.
  RobotOrder& addOrder(const std::string& id, ChargeType kind, const std::vector<std::string>& locations) {
    json request = {{"id", id}, {"complete", true}, {"blocks", json::array()}};
    for (size_t i = 0; i < locations.size(); ++i)
      request["blocks"].push_back({{"blockId", id + "-b" + std::to_string(i)}, {"location", locations[i]}});
    orders().addOrder(request, kind);
    return *orders().getOrder(id);
  }

  // `id` becomes R1's current order, in `state`, with no other order waiting.
  RobotOrder& currentOrder(const std::string& id, ChargeType kind, const std::vector<std::string>& locations,
                           ORDERSTATE state) {
    RobotOrder& order = addOrder(id, kind, locations);
    order.syncOrderState(state);
    robot().curOrderId = id;
    robot().nextOrderId = id;
    return order;
  }

  void battery(double level, bool charging) {
    robot().status.mutable_battery()->set_percetage(level);
    robot().status.mutable_battery()->set_is_charging(charging);
  }

  static RobotMoveTask moveTask(const std::string& id) {
    RobotMoveTask task;
    task.task_id = id;
    return task;
  }

  DispatcherHarness h;
};

TEST_F(RobotBlockStepTest, ChargeOnlyOrderEndsOnlyWhenChargedAboveBothLevels) {
  robot().chargedOk = 0.5;
  robot().chargeOnly = 0.2;
  RobotOrder& order = currentOrder("c1", ChargeType::CHARGEONLY, {"LM3"}, ORDERSTATE::RUNNING);
  // Its only block is done.
  order.currentBlockIndex = 1;
  robot().blockDispatcher.state = ORDERSTATE::FINISHED;
  struct Step {
    double level;
    ORDERSTATE expected;
  };
  const Step steps[] = {{0.3, ORDERSTATE::WAITING}, {0.5000005, ORDERSTATE::WAITING}, {0.51, ORDERSTATE::FINISHED}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.level);
    battery(s.level, false);
    robot().runBlock();
    EXPECT_EQ(order.state, s.expected);
    EXPECT_EQ(robot().dispatchState, s.expected);
  }
}

TEST_F(RobotBlockStepTest, ChargeOrderEndsWhenTheRobotLeavesTheChargePoint) {
  robot().chargedOk = 0.5;
  robot().chargeOnly = 0.2;
  struct Case {
    int64_t stopAfterMs;
    ORDERSTATE expected;
  };
  const Case cases[] = {{500, ORDERSTATE::WAITING}, {2000, ORDERSTATE::FINISHED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAfterMs);
    h.log.clear();
    const std::string id = "c" + std::to_string(c.stopAfterMs);
    RobotOrder& order = currentOrder(id, ChargeType::CHARGEONLY, {"LM3"}, ORDERSTATE::WAITING);
    order.currentBlockIndex = 1;
    robot().chargingAtPoint = false;
    battery(0.3, true);
    robot().runBlock();
    EXPECT_EQ(h.log.containing("reach c-point.").size(), 1u);
    EXPECT_TRUE(robot().chargingAtPoint);

    h.clock.advanceMs(c.stopAfterMs);
    battery(0.3, false);
    robot().runBlock();
    EXPECT_EQ(order.state, c.expected);
    const bool moved = c.expected == ORDERSTATE::FINISHED;
    EXPECT_EQ(h.log.containing("has been moved while charging is incomplete.").size(), moved ? 1u : 0u);
    EXPECT_EQ(robot().chargingAtPoint, !moved);
  }
}

// Park and charge orders stop after the move tasks already sent when
// another order waits.
TEST_F(RobotBlockStepTest, ParkAndChargeOrdersGiveWayToAWaitingOrder) {
  addOrder("n1", ChargeType::NORMAL, {"LM3"});
  struct Case {
    ChargeType kind;
    bool autoCharge;
    const char* stop;  // null: the order goes on
  };
  const Case cases[] = {
      {ChargeType::PARK, true, "stopPark"},
      {ChargeType::CHARGENEED, true, "stopChargeNeed"},
      {ChargeType::CHARGEONLY, false, "stopChargeOnly"},
      {ChargeType::CHARGEONLY, true, nullptr},
      {ChargeType::NORMAL, true, nullptr},
  };
  for (const Case& c : cases) {
    const std::string id = "k" + std::to_string(&c - cases);
    SCOPED_TRACE(id);
    ASSERT_TRUE(h.setParam("AutoCharge", c.autoCharge));
    h.log.clear();
    RobotOrder& order = currentOrder(id, c.kind, {"LM3"}, ORDERSTATE::RUNNING);
    robot().nextOrderId = "n1";
    robot().taskExcutor.m_out_list = {moveTask("t1")};
    robot().taskExcutor.m_excutor_list = {moveTask("t1"), moveTask("t2")};
    robot().blockDispatcher.state = ORDERSTATE::RUNNING;
    robot().runBlock();
    EXPECT_EQ(order.state, ORDERSTATE::RUNNING);
    EXPECT_EQ(robot().taskExcutor.m_excutor_list.size(), c.stop ? 1u : 2u);
    for (const char* stop : {"stopPark", "stopChargeNeed", "stopChargeOnly"})
      EXPECT_EQ(h.log.containing(std::string("[R1][") + stop + "|").size(), c.stop && std::string(c.stop) == stop ? 1u : 0u)
          << stop;
  }
}

// It ends when its block is done, measuring the distance to its point found
// by landmark name first; the waiting order starts.
TEST_F(RobotBlockStepTest, FinishedParkOrderKeepsItsDistanceAndTheNextOrderStarts) {
  RobotOrder& park = currentOrder("p1", ChargeType::PARK, {"LM2"}, ORDERSTATE::RUNNING);
  RobotOrder& next = addOrder("n1", ChargeType::NORMAL, {"LM3"});
  robot().nextOrderId = "n1";
  robot().blockDispatcher.state = ORDERSTATE::FINISHED;
  robot().runBlock();
  EXPECT_EQ(park.state, ORDERSTATE::FINISHED);
  EXPECT_DOUBLE_EQ(robot().lastParkDist, 3.0) << "LM2 is the landmark, not the bin at LM1";
  EXPECT_EQ(robot().curOrderId, "n1");
  EXPECT_EQ(next.state, ORDERSTATE::RUNNING);
  EXPECT_EQ(robot().dispatchState, ORDERSTATE::RUNNING);
}

TEST_F(RobotBlockStepTest, ParkPointClosedByAnotherRobotStopsThePark) {
  currentOrder("p1", ChargeType::PARK, {"LM3"}, ORDERSTATE::RUNNING);
  h.robot("R2").closedParkPoints = {robot().location2Id("LM3")};
  robot().closedParkPoints = {7};
  robot().taskExcutor.m_excutor_list = {moveTask("t1")};
  robot().blockDispatcher.state = ORDERSTATE::RUNNING;
  robot().runBlock();
  EXPECT_EQ(h.log.containing("stopParkByClosingChargePoint").size(), 1u);
  EXPECT_TRUE(h.log.containing("[R1][stopPark|").empty()) << "no other order waits";
  EXPECT_TRUE(robot().taskExcutor.m_excutor_list.empty());
  EXPECT_TRUE(robot().closedParkPoints.empty()) << "a park order keeps no closed points";
}

TEST_F(RobotBlockStepTest, WaitAtABlocksLocation) {
  robot().pointDelays[robot().location2Id("LM3")] = 2.0;
  struct Step {
    const char* order;
    const char* block;
    const char* location;
    int32_t delayFinishTime;
    int64_t advanceMs;  // before the call
    bool over;
  };
  const Step steps[] = {
      {"o1", "b1", "Nowhere", 5, 0, true},  // an unknown location never waits
      {"o1", "b1", "LM2", 0, 0, true},
      {"o1", "b2", "LM2", 5, 0, false},
      {"o1", "b2", "LM2", 5, 4999, false},
      {"o1", "b2", "LM2", 5, 1, true},
      {"o1", "b3", "LM2", 5, 0, false},  // a new block restarts the wait
      {"o1", "b3", "LM2", 5, 5000, true},
      {"o2", "b3", "LM2", 5, 0, false},  // so does the same block id in the next order
      {"o2", "b4", "LM3", 0, 0, false},  // the point's own delay comes first
      {"o2", "b4", "LM3", 5, 1999, false},
      {"o2", "b4", "LM3", 5, 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.order) + "/" + s.block + " at " + s.location + " +" + std::to_string(s.advanceMs));
    ASSERT_TRUE(h.setParam("DelayFinishTime", s.delayFinishTime));
    robot().curOrderId = s.order;
    h.clock.advanceMs(s.advanceMs);
    EXPECT_EQ(robot().waitNextBlock(s.block, s.location), s.over);
  }
}

TEST_F(RobotBlockStepTest, OrderAdmissionGivesItsReasonsAsANotice) {
  addOrder("cur-normal", ChargeType::NORMAL, {"LM3"});
  addOrder("cur-park", ChargeType::PARK, {"LM3"});
  RobotOrder& order = addOrder("o1", ChargeType::NORMAL, {"LM2"});
  struct Case {
    const char* name;
    int32_t dispatchable;
    bool underControl;
    bool charging;
    ORDERSTATE dispatchState;
    const char* current;
    const char* notice;  // null: accepted, no notice
  };
  const Case cases[] = {
      {"not under control", 0, false, false, ORDERSTATE::NONE, "", R"({"R1":["Not under control"]})"},
      {"accepted", 0, true, false, ORDERSTATE::FINISHED, "", nullptr},
      {"undispatchable, charging", 1, true, true, ORDERSTATE::STOPPED, "",
       R"({"R1":["Dispatchable status wrong","Charging"]})"},
      {"running a normal order", 0, true, false, ORDERSTATE::RUNNING, "cur-normal",
       R"({"R1":["Has normal order","Neither park nor charge, and not in final state"]})"},
      {"running a park order", 0, true, false, ORDERSTATE::RUNNING, "cur-park", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    robot().dispatchable = static_cast<Dispatchable>(c.dispatchable);
    robot().underControl = c.underControl;
    robot().dispatchState = c.dispatchState;
    robot().curOrderId = c.current;
    robot().nextOrderId = c.current;
    battery(0.3, c.charging);
    EXPECT_EQ(robot().orderToRobot(order), c.notice == nullptr);
    if (c.notice) {
      ASSERT_EQ(order.notices.count(80001), 1u);
      EXPECT_EQ(order.notices.at(80001).desc, c.notice);
    } else {
      EXPECT_EQ(order.notices.count(80001), 0u);
    }
  }
}

// Bin tasks come from the site's map files: members of the wrong type count
// as absent, and the block's own values come first.
TEST_F(RobotBlockStepTest, BinTaskFillsWhatTheBlockLeavesOpen) {
  struct Case {
    const char* location;
    const char* binTask;
    const char* operation;
    const char* goodsId;
    json operationArgs;
    std::string expectedOperation;
    std::string expectedGoodsId;
    int32_t expectedRecognize;
  };
  const Case cases[] = {
      {"B1", "Load", "", "", nullptr, "JackLoad", "g1", 1},
      {"B1", "Load", "Lift", "mine", {{"recognize", false}}, "Lift", "mine", 0},
      {"B1", "Odd", "", "", nullptr, "", "", -1},
      {"B1", "Odd", "", "", {{"recognize", true}}, "", "", 1},
      {"B1", "Missing", "", "", nullptr, "", "", -1},
      {"LM3", "Load", "", "", nullptr, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " " + c.binTask + " " + c.operationArgs.dump());
    Block block;
    block.location = c.location;
    block.binTask = c.binTask;
    block.operation = c.operation;
    block.goodsId = c.goodsId;
    block.operationArgs = c.operationArgs;
    ASSERT_NO_THROW(robot().updateBinTask(block));
    EXPECT_EQ(block.operation, c.expectedOperation);
    EXPECT_EQ(block.goodsId, c.expectedGoodsId);
    EXPECT_EQ(block.recognize, c.expectedRecognize);
  }
}

}  // namespace
}  // namespace dispatcher_test
