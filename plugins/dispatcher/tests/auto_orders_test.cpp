// Automatic charge and park orders over whole dispatch passes: the robot's
// status comes from the fake fleet, time from the fake clock. R2 is ignored
// (it opens the start-up gate without reporting) unless a test says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "traffic_services_site.h"
#include "utils/error_codes.h"

namespace dispatcher_test {
namespace {

std::string raisedWarningText(uint16_t code) {
  const auto warnings = qlm::ErrorCodes::Instance()->warnings();
  auto it = warnings.find(code);
  return it == warnings.end() ? "<none>" : it->second.text();
}

class AutoOrdersTest : public TrafficServicesTest {
 protected:
  void SetUp() override {
    TrafficServicesTest::SetUp();
    h.robot("R2").dispatchable = kIgnored;
    // With both waits at zero a need leads to an order in the very pass that finds it. Tests about
    // the waiting itself set 10.0 again.
    ASSERT_TRUE(h.setParam("StartChargeTime", 0.0));
    ASSERT_TRUE(h.setParam("StartParkTime", 0.0));
  }

  Robot& r1() { return h.robot("R1"); }
  // One pass with R1 reporting `status`.
  void pass(const RobotStatusBuilder& status) {
    // The status has to be published before the pass, which decides on what the fleet last
    // reported.
    h.fleet.publishRobots({status});
    h.pass();
  }
  // R1's next order when it is a new one (null otherwise).
  RobotOrder* nextOrder() {
    // Equal ids, two empty ones included, mean that nothing is queued behind the current order.
    // The order returned belongs to the order manager.
    if (r1().getNextOrderId() == r1().getCurOrderId()) return nullptr;
    return d().m_order_manager.getOrder(r1().getNextOrderId());
  }
  // The battery is a fraction, so 0.15 stands for 15 %.
  RobotStatusBuilder at(const std::string& point, double x, double y, double battery, bool charging = false) {
    return readyAt("R1", point, x, y).battery(battery, charging);
  }
};

TEST_F(AutoOrdersTest, ChargeNeedWaitsForStartChargeTimeThenChargesAtTheNearestPoint) {
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  ASSERT_TRUE(h.setParam("StartChargeTime", 10.0));
  // Without battery properties the need starts below 20 %.
  pass(at("LM4", 12, 0, 0.9));
  EXPECT_EQ(nextOrder(), nullptr);

  // This pass starts the wait, as 0.15 is below 0.20. At 9999 ms the 10 s are not yet over; the
  // one millisecond added later makes 10000 ms, and the pass after it creates the order.
  pass(at("LM4", 12, 0, 0.15));
  h.clock.advanceMs(9999);
  pass(at("LM4", 12, 0, 0.15));
  EXPECT_EQ(nextOrder(), nullptr);
  // Two passes have found the need while it was still waiting; the pass at 0.9 logged no delay.
  EXPECT_EQ(h.log.containing("[R1][DelayChargeNeed|").size(), 2u);

  h.clock.advanceMs(1);
  pass(at("LM4", 12, 0, 0.15));
  RobotOrder* order = nextOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->type, ChargeType::CHARGENEED);
  EXPECT_EQ(h.log.containing("[R1][generateChargeOrder (Need)|CP9]").size(), 1u);
  // The robot still reports a low battery, but it already has its charge order, so a further pass
  // must not add a second one.
  const size_t orders = d().m_order_manager.orders.size();
  pass(at("LM4", 12, 0, 0.15));
  EXPECT_EQ(d().m_order_manager.orders.size(), orders);
}

TEST_F(AutoOrdersTest, LowBatteryGetsAChargeOnlyOrderAtOnce) {
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  ASSERT_TRUE(h.setParam("StartChargeTime", 10.0));
  // The level 0.15 is below this limit of 0.18 and also below the 20 % need limit. The charge-only
  // rule has to win: it skips the 10 s wait, and the order's type shows which rule made it.
  r1().chargeOnly = 0.18;
  pass(at("LM4", 12, 0, 0.15));
  RobotOrder* order = nextOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->type, ChargeType::CHARGEONLY);
}

TEST_F(AutoOrdersTest, ParkOrderComesAfterStartParkTime) {
  ASSERT_TRUE(h.setParam("AutoPark", true));
  ASSERT_TRUE(h.setParam("StartParkTime", 10.0));
  pass(at("LM3", 8, 0, 0.9));
  // Two steps of 5000 ms make up the 10 s: after the first there is no order, after the second
  // there is.
  h.clock.advanceMs(5000);
  pass(at("LM3", 8, 0, 0.9));
  EXPECT_EQ(nextOrder(), nullptr);
  h.clock.advanceMs(5000);
  pass(at("LM3", 8, 0, 0.9));
  RobotOrder* order = nextOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->type, ChargeType::PARK);
  EXPECT_EQ(h.log.containing("[R1][generateParkOrder|LM2]").size(), 1u);
}

TEST_F(AutoOrdersTest, RobotStillChargingIsNotParked) {
  ASSERT_TRUE(h.setParam("AutoPark", true));
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  // At 0.6 the battery is well above the 20 % need, so no charge order gets in the way. The two
  // passes differ in the charging flag alone, which makes it the sole reason for the missing park
  // order.
  pass(at("LM3", 8, 0, 0.6, true));
  EXPECT_EQ(nextOrder(), nullptr);
  pass(at("LM3", 8, 0, 0.6, false));
  ASSERT_NE(nextOrder(), nullptr);
  EXPECT_EQ(nextOrder()->type, ChargeType::PARK);
}

TEST_F(AutoOrdersTest, LosingControlTerminatesOnlyAutomaticOrders) {
  for (ChargeType type : {ChargeType::PARK, ChargeType::NORMAL}) {
    SCOPED_TRACE(static_cast<int>(type));
    nlohmann::json body;
    // The generator picks the park order's id itself, so the id is read back from the body in both
    // cases.
    if (type == ChargeType::PARK) {
      nlohmann::json command;
      d().m_order_manager.generateParkOrder(command, "LM2", "R1");
      body = command["body"];
    } else {
      // The extra pair of braces makes "blocks" an array with one object in it, not an object.
      body = {{"id", "o1"}, {"vehicle", "R1"}, {"blocks", {{{"blockId", "b1"}, {"location", "LM2"}}}}};
    }
    const std::string id = body["id"].get<std::string>();
    d().m_order_manager.addOrder(body, type);
    // With the same id as current and next, the order is the one being carried out and nothing is
    // queued behind it.
    r1().curOrderId = id;
    r1().nextOrderId = id;
    pass(at("LM3", 8, 0, 0.9).unlocked());
    ASSERT_FALSE(r1().underControl);
    // The state is looked up by id after the pass, since it is the pass that may have stopped the
    // order.
    const ORDERSTATE after = d().m_order_manager.getOrder(id)->state;
    if (type == ChargeType::PARK) {
      EXPECT_EQ(after, ORDERSTATE::STOPPED);
      EXPECT_EQ(h.log.containing("[R1][terminateAutoOrder|losingControl|1]").size(), 1u);
    } else {
      // The robot's own block step may carry it on; the automatic orders leave it.
      EXPECT_NE(after, ORDERSTATE::STOPPED);
      EXPECT_EQ(h.log.containing("[R1][terminateAutoOrder|losingControl|0]").size(), 0u);
    }
  }
}

TEST_F(AutoOrdersTest, ParksWhenNoChargePointCanBeReached) {
  ASSERT_TRUE(h.setParam("AutoPark", true));
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  // Neither CP9 nor CP10 can be reached from LM6; the park point LM8 can.
  pass(at("LM6", 0, 20, 0.15));
  ASSERT_NE(nextOrder(), nullptr);
  EXPECT_EQ(h.log.containing("[R1][ParkSinceNoChargePoints (Need)|LM8]").size(), 1u);
  EXPECT_EQ(raisedWarningText(54001), "<none>");
}

TEST_F(AutoOrdersTest, RobotsWithoutReachablePointsAreReported) {
  struct Case {
    const char* what;
    RobotStatusBuilder status;
    bool autoCharge;
    bool autoPark;
    uint16_t code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no charge point reachable", at("LM6", 0, 20, 0.15), true, false, 54001, "R1, unable to reach charge point."},
      {"no park point reachable", readyAt("R1", "LM12", 0, 4).map("m2").battery(0.9), false, true, 54000,
       "R1, unable to reach park point."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(h.setParam("AutoCharge", c.autoCharge));
    ASSERT_TRUE(h.setParam("AutoPark", c.autoPark));
    pass(c.status);
    EXPECT_EQ(nextOrder(), nullptr);
    EXPECT_EQ(raisedWarningText(c.code), c.text);
    // With both switches off the next pass has to withdraw the warning. This also keeps one case
    // from leaking into the next.
    ASSERT_TRUE(h.setParam("AutoCharge", false));
    ASSERT_TRUE(h.setParam("AutoPark", false));
    pass(c.status);
    EXPECT_EQ(raisedWarningText(c.code), "<none>");
  }
}

TEST_F(AutoOrdersTest, RobotsWithoutPointsInTheMapAreReported) {
  // The new scene has just two plain points, LM1 and LM2, so neither robot finds a charge or park
  // point in its map.
  SiteBuilder site;
  site.group("G", {"R1", "R2"});
  for (const char* r : {"R1", "R2"}) {
    site.robotModel(r, robotModelJson("circle", 0, 0, 0, 0.4))
        .robotMap("A", r, "m1.smap", MapBuilder("m1").point("LM1", 0, 0).point("LM2", 4, 0).road("LM1", "LM2").text());
  }
  std::string error;
  ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
  ASSERT_TRUE(h.setParam("AutoPark", true));
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  // The fixture ignores R2, but the expected texts name both robots. Both must therefore count and
  // report, which is why the statuses are published here directly and not through pass().
  h.robot("R2").dispatchable = kDispatchable;
  const std::vector<RobotStatusBuilder> robots = {readyAt("R1", "LM1", 0, 0).battery(0.9),
                                                  readyAt("R2", "LM2", 4, 0).battery(0.9)};
  h.fleet.publishRobots(robots);
  h.pass();
  EXPECT_EQ(raisedErrorText(52101), "R1,R2, have no charge point in map.");
  EXPECT_EQ(raisedErrorText(52103), "R1,R2, have no park point in map.");
  // Movable parking does away with the need for park points: error 52103 goes, while the one about
  // charge points stays.
  ASSERT_TRUE(h.setParam("MAPF-MovablePark", true));
  h.fleet.publishRobots(robots);
  h.pass();
  EXPECT_EQ(raisedErrorText(52103), "<none>");
  EXPECT_EQ(raisedErrorText(52101), "R1,R2, have no charge point in map.");
}

TEST_F(AutoOrdersTest, NothingHappensWhileTheStartUpGateIsSet) {
  // R2 counts again but never reports, which keeps the gate set.
  h.robot("R2").dispatchable = kDispatchable;
  ASSERT_TRUE(h.setParam("AutoCharge", true));
  ASSERT_TRUE(h.setParam("AutoPark", true));
  pass(at("LM3", 8, 0, 0.15));
  // Makes sure the gate is what holds the orders back; at 0.15 with both switches on, R1 would
  // otherwise be due for one.
  ASSERT_TRUE(d().m_reboot_disconnect);
  EXPECT_EQ(nextOrder(), nullptr);
  EXPECT_TRUE(h.log.containing("[R1][updateAutoOrder|").empty());
}

}  // namespace
}  // namespace dispatcher_test
