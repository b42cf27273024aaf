// An order of three blocks driven end to end by whole dispatch passes: a
// scripted robot drives a load at a bin, a point and an unload at another
// bin as the dispatcher sends them. The block states are read back from
// orders.sqlite after every pass; the bin calls as "VyrProxy" receives them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storekeep/dispatcher_storage.h"
#include "support/scripted_robot.h"
#include "support/site_builder.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

class BlockFlowTest : public ::testing::Test {
 protected:
  // Robot R1 on area "A": LM1 - LM2 - LM3 - LM4 along the x axis, 3 m
  // apart; bin B1 at LM2, bin B2 at LM4.
  void SetUp() override {
    const std::string map = MapBuilder("m1")
                                .point("LM1", 0, 0)
                                .point("LM2", 3, 0)
                                .point("LM3", 6, 0)
                                .point("LM4", 9, 0)
                                .road("LM1", "LM2")
                                .road("LM2", "LM3")
                                .road("LM3", "LM4")
                                .bin("B1", "LM2", R"([{"Load":{"operation":"JackLoad"}}])")
                                .bin("B2", "LM4", R"([{"Unload":{"operation":"JackUnload"}}])")
                                .text();
    std::string error;
    ASSERT_TRUE(h.setScene(oneMapSiteArchive({"R1"}, map), error)) << error;
    ASSERT_TRUE(h.setParam("AutoLock", false));
    ASSERT_TRUE(h.setParam("DelayFinishTime", 1));
    h.startPhase();
  }

  // The stored state of each block of `orderId`, by block id.
  static std::map<std::string, std::string> storedBlockStates(const std::string& orderId) {
    std::map<std::string, std::string> states;
    for (const auto& block : qlm::utils::db::dispatcherStorage().getBlockDOsByOrderId(orderId))
      states[block.id] = block.state;
    return states;
  }

  DispatcherHarness h;
  ScriptedRobot r1{h, "R1", "m1", "LM1", 0.0, 0.0};
};

TEST_F(BlockFlowTest, LoadPointAndUnloadRunThroughEveryBlockState) {
  runPass(h, {&r1});  // the robot comes under control
  json request = {{"id", "o1"},
                  {"complete", true},
                  {"blocks",
                   {{{"blockId", "load"}, {"location", "B1"}, {"binTask", "Load"}},
                    {{"blockId", "point"}, {"location", "LM3"}},
                    {{"blockId", "unload"}, {"location", "B2"}, {"binTask", "Unload"}}}}};
  h.dispatcher().m_order_manager.addOrder(request, ChargeType::NORMAL);
  RobotOrder& order = *h.dispatcher().m_order_manager.getOrder("o1");
  Robot& robot = h.robot("R1");
  ASSERT_TRUE(robot.orderToRobot(order)) << order.notices[80001].desc;
  order.syncOrderState(ORDERSTATE::CREATED);
  robot.setNextOrderId("o1");

  // Each block's stored states in the order they were seen.
  std::map<std::string, std::vector<std::string>> seen;
  auto record = [&] {
    for (const auto& entry : storedBlockStates("o1")) {
      auto& states = seen[entry.first];
      if (states.empty() || states.back() != entry.second) states.push_back(entry.second);
    }
  };
  record();
  for (int pass = 0; pass < 400 && order.state != ORDERSTATE::FINISHED; ++pass) {
    h.clock.advanceMs(250);
    runPass(h, {&r1});
    record();
  }
  ASSERT_EQ(order.state, ORDERSTATE::FINISHED);

  const std::vector<std::string> expected = {"CREATED", "RUNNING", "WAITING", "FINISHED"};
  for (const char* block : {"load", "point", "unload"}) EXPECT_EQ(seen[block], expected) << block;
  EXPECT_EQ(h.proxy.calls(), (std::vector<std::string>{"CallBin(B1,1,1)", "CallBin(B1,0,0)", "CallBin(B2,0,1)",
                                                       "CallBin(B2,1,0)"}));
  EXPECT_EQ(robot.dispatchState, ORDERSTATE::FINISHED);
}

}  // namespace
}  // namespace dispatcher_test
