// The scheduler hands an order it publishes to the dispatcher in the same
// pass: the real admission test and hand-over, no stand-ins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "traffic_services_site.h"

namespace dispatcher_test {
namespace {

TEST_F(TrafficServicesTest, PublishedOrderReachesItsRobotInTheSamePass) {
  h.robot("R2").dispatchable = kIgnored;
  h.fleet.publishRobots({readyAt("R1", "LM1", 0, 0)});
  h.pass();
  ASSERT_TRUE(h.robot("R1").underControl);

  const nlohmann::json body = {
      {"id", "o1"}, {"complete", true}, {"blocks", {{{"blockId", "o1-b"}, {"location", "LM3"}}}}};
  h.dispatcher().m_schedule.setOrderList(nlohmann::json{{"command", "setOrder"}, {"body", body}}.dump());
  h.fleet.publishRobots({readyAt("R1", "LM1", 0, 0)});
  h.pass();

  RobotOrder* order = h.dispatcher().m_order_manager.getOrder("o1");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->vehicle, "R1");
  Robot& robot = h.robot("R1");
  EXPECT_TRUE(robot.getNextOrderId() == "o1" || robot.getCurOrderId() == "o1")
      << robot.getCurOrderId() << " / " << robot.getNextOrderId();
}

}  // namespace
}  // namespace dispatcher_test
