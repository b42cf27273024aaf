// Whole dispatch passes with MAPF on: three scripted robots on crossing
// orders are planned together, drive the paths the planner hands them and
// finish their orders; a robot stopped short of another at a point follows
// it out instead of locking both. The optimiser is seeded and its generation cap ends
// every run long before MAPF-TimeLimit, so the runs are reproducible and
// do not depend on the number of workers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scripted_robot.h"
#include "support/site_builder.h"
#include "traffic/mapf_steps.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// A 3 x 3 grid, 3 m apart, roads both ways along rows and columns:
//   LM7 LM8 LM9
//   LM4 LM5 LM6
//   LM1 LM2 LM3
std::string gridMap() {
  MapBuilder map("m1");
  for (int i = 0; i < 9; ++i) map.point("LM" + std::to_string(i + 1), (i % 3) * 3.0, (i / 3) * 3.0);
  for (int i = 0; i < 9; ++i) {
    const std::string p = "LM" + std::to_string(i + 1);
    if (i % 3 < 2) map.road(p, "LM" + std::to_string(i + 2));
    if (i < 6) map.road(p, "LM" + std::to_string(i + 4));
  }
  return map.text();
}

// The harness on a one-map site of `robots` with MAPF on, the optimiser
// seeded and capped, its scoring on `workers` threads.
void startMapfSite(DispatcherHarness& h, const std::vector<std::string>& robots, const std::string& map,
                   size_t workers) {
  std::string error;
  EXPECT_TRUE(h.setScene(oneMapSiteArchive(robots, map), error)) << error;
  EXPECT_TRUE(h.setParam("AutoLock", false));
  EXPECT_TRUE(h.setParam("DelayFinishTime", 1));
  EXPECT_TRUE(h.setParam("MAPF", true));
  EXPECT_TRUE(h.setParam("MAPF-TimeLimit", 10.0));
  mapf::MapfContext& context = mapf::MapfContext::instance();
  context.options = mapf::GeneticWorkspace::Options();
  context.options.seed = 77;
  context.options.workerCount = workers;
  context.options.generationCap = 30;
  h.startPhase();
}

// Each robot gets an order "o-<robot>" of one block at its target.
std::vector<RobotOrder*> giveOrders(DispatcherHarness& h, const std::map<std::string, std::string>& targets) {
  std::vector<RobotOrder*> orders;
  for (const auto& target : targets) {
    const std::string id = "o-" + target.first;
    json request = {{"id", id}, {"complete", true}, {"blocks", {{{"blockId", "b1"}, {"location", target.second}}}}};
    h.dispatcher().m_order_manager.addOrder(request, ChargeType::NORMAL);
    RobotOrder& order = *h.dispatcher().m_order_manager.getOrder(id);
    Robot& robot = h.robot(target.first);
    EXPECT_TRUE(robot.orderToRobot(order)) << order.notices[80001].desc;
    order.syncOrderState(ORDERSTATE::CREATED);
    robot.setNextOrderId(id);
    orders.push_back(&order);
  }
  return orders;
}

bool finished(const std::vector<RobotOrder*>& orders) {
  for (const RobotOrder* order : orders) {
    if (order->state != ORDERSTATE::FINISHED) return false;
  }
  return true;
}

struct Outcome {
  bool finished = false;
  int passes = 0;
  bool blockedRaised = false;  // error 52106 seen in any pass
  std::map<std::string, std::vector<std::string>> edges;  // each robot's steps, "source>target"
};

// Runs the crossing orders to their end with `workers` scoring threads.
Outcome runCrossing(size_t workers) {
  DispatcherHarness h;
  startMapfSite(h, {"R1", "R2", "R3"}, gridMap(), workers);

  ScriptedRobot r1{h, "R1", "m1", "LM4", 0.0, 3.0};
  ScriptedRobot r2{h, "R2", "m1", "LM2", 3.0, 0.0, 1.5707963267948966};
  ScriptedRobot r3{h, "R3", "m1", "LM9", 6.0, 6.0, 3.141592653589793};
  const std::vector<ScriptedRobot*> robots = {&r1, &r2, &r3};
  runPass(h, robots);  // the robots come under control

  const std::vector<RobotOrder*> orders = giveOrders(h, {{"R1", "LM6"}, {"R2", "LM8"}, {"R3", "LM1"}});

  Outcome out;
  for (; out.passes < 600 && !finished(orders); ++out.passes) {
    h.clock.advanceMs(250);
    runPass(h, robots);
    out.blockedRaised = out.blockedRaised || raisedErrorText(52106) != "<none>";
  }
  out.finished = finished(orders);
  for (const ScriptedRobot* robot : robots) {
    for (const json& step : robot->steps()) {
      out.edges[robot->name()].push_back(step.value("source_id", "") + ">" + step.value("id", ""));
    }
  }
  EXPECT_FALSE(h.log.containing("[MAPF][Successfully]").empty());
  EXPECT_FALSE(h.log.containing("][setPath|").empty());
  return out;
}

TEST(MapfFlowTest, CrossingRobotsArePlannedTogetherAndFinishTheSameWithOneOrFourWorkers) {
  const Outcome one = runCrossing(1);
  ASSERT_TRUE(one.finished) << "after " << one.passes << " passes";
  EXPECT_FALSE(one.blockedRaised);
  const std::map<std::string, std::string> ends = {{"R1", "LM6"}, {"R2", "LM8"}, {"R3", "LM1"}};
  for (const auto& end : ends) {
    const auto& edges = one.edges.at(end.first);
    ASSERT_FALSE(edges.empty()) << end.first;
    EXPECT_EQ(edges.back().substr(edges.back().find('>') + 1), end.second) << end.first;
  }

  const Outcome four = runCrossing(4);
  EXPECT_TRUE(four.finished);
  EXPECT_FALSE(four.blockedRaised);
  EXPECT_EQ(four.passes, one.passes);
  EXPECT_EQ(four.edges, one.edges);
}

TEST(MapfFlowTest, ARobotThatStoppedShortOfAnotherAtAPointFollowsItOut) {
  // One lane, roads both ways: LM1 (0,0) - LM2 (3,0) - LM3 (6,0) - LM4 (9,0).
  // R2 stands at LM2; R1 stopped on the way in, 1.2 m short of it. R2
  // goes on to LM4, R1 to LM3: R1 can only follow.
  MapBuilder map("m1");
  for (int i = 0; i < 4; ++i) map.point("LM" + std::to_string(i + 1), i * 3.0, 0.0);
  for (int i = 1; i < 4; ++i) map.road("LM" + std::to_string(i), "LM" + std::to_string(i + 1));
  DispatcherHarness h;
  startMapfSite(h, {"R1", "R2"}, map.text(), 1);
  ScriptedRobot r1{h, "R1", "m1", "", 1.8, 0.0};
  ScriptedRobot r2{h, "R2", "m1", "LM2", 3.0, 0.0};
  const std::vector<ScriptedRobot*> robots = {&r1, &r2};
  runPass(h, robots);
  const std::vector<RobotOrder*> orders = giveOrders(h, {{"R1", "LM3"}, {"R2", "LM4"}});
  int passes = 0;
  for (; passes < 400 && !finished(orders); ++passes) {
    h.clock.advanceMs(250);
    runPass(h, robots);
  }
  EXPECT_TRUE(finished(orders)) << "after " << passes << " passes";
  EXPECT_TRUE(h.log.containing("[CircularWait]").empty());
  EXPECT_FALSE(h.log.containing("Behind Robot At Start").empty());
}

}  // namespace
}  // namespace dispatcher_test
