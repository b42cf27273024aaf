// The multi-agent planning run with solutions of the test's own (the
// solver replaced): which solutions count, how the failed and blocked
// robots are reported, what each robot is handed as its state allows; and
// whole passes with the real steps: option changes and failing steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "planner_site.h"
#include "traffic/mapf_steps.h"

namespace dispatcher_test {
namespace {

// The text of the robot's hand-overs in the log ("3|1-2-3"), "" when none.
std::string handedTo(PlannerSite& t, const std::string& robot) {
  const auto lines = t.h.log.containing("[" + robot + "][setPath|");
  if (lines.empty()) return "";
  const std::string& line = lines.back();
  const size_t start = line.find("setPath|") + 8;
  return line.substr(start, line.rfind(']') - start);
}

// One agent update and one planning run, as a pass with MAPF on makes them.
void plan(PlannerSite& t) {
  mapf::MAPF_AGENT_LOCATION(&t.d());
  mapf::MAPF_MULTIPATH_PLAN(&t.d());
}

TEST(MapfRunTest, SolutionsAboveTheValidCostHandNothingOverAndPathsEndAtTheFirstNoPoint) {
  const size_t none = 9;  // the site's point count
  struct Case {
    const char* name;
    std::vector<uint32_t> solution;  // point ids; 0 stands for "no point"
    double cost;
    bool valid;
    const char* multiPath;  // names the run read
    const char* handed;
  };
  const Case cases[] = {
      {"cost exactly 1e8", {1, 2, 3}, 1e8, true, "LM1|LM2|LM3", "3|1-2-3"},
      {"cost just above 1e8", {1, 2, 3}, std::nextafter(1e8, 2e8), false, "LM1|LM2|LM3", ""},
      {"no point inside the path", {1, 2, 0, 3}, 0.0, true, "LM1|LM2", "2|1-2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    MapfContext& c = t.context();
    ASSERT_EQ(c.points.size(), none);
    t.place("R1", 1, 2, 0.0);
    t.giveOrder("R1", "o1", "LM3");
    mapf::MAPF_AGENT_LOCATION(&t.d());
    c.tasks[0].state = AgentTask::TASK_RUNNING;
    std::vector<size_t> path;
    for (uint32_t id : k.solution) path.push_back(id ? t.index(id) : none);
    t.solveWith({path, {}, {}}, k.cost);
    mapf::MAPF_MULTIPATH_PLAN(&t.d());

    EXPECT_EQ(t.h.log.containing(std::string("[MAPF][R1|Multi Path|") + k.multiPath + "]").size(), 1u);
    EXPECT_EQ(t.d().m_mapf_not_ready, !k.valid);
    EXPECT_EQ(t.h.log.containing("[MAPF][Invalid Solution]").size(), k.valid ? 0u : 1u);
    EXPECT_EQ(t.h.log.containing("[MAPF][Successfully]").size(), k.valid ? 1u : 0u);
    EXPECT_EQ(handedTo(t, "R1"), k.handed);
    // Only a hand-over that reaches the target finishes the block.
    const bool reaches = std::string(k.handed).find("-3") != std::string::npos;
    EXPECT_EQ(c.tasks[0].state, reaches ? AgentTask::TASK_FINISHING : AgentTask::TASK_RUNNING);
    EXPECT_EQ(t.h.robot("R1").mapfUnfinished, !reaches);
  }
}

TEST(MapfRunTest, FailedAndBlockedRobotsAreReportedOneRunLateAndClearedAfterACleanRun) {
  PlannerSite t;
  t.initialise();
  t.place("R1", 1, 2, 0.0);
  t.place("R2", 4, 3, 0.0);
  t.giveOrder("R1", "o1", "LM3");
  t.giveOrder("R2", "o2", "LM2");
  // R1 gets no path (failed), R2 a path but holds nothing (blocked).
  t.solveWithIds({{1}, {4, 3}, {}});
  const std::string failed = "R1, Failed to Plan Path By MAPF.";
  const std::string blocked = "R2, Is Blocked (From MAPF)";
  struct Run {
    bool clean;  // the robots have no order: nothing to fail
    std::string failed;
    std::string blocked;
  };
  const Run runs[] = {
      {false, "<none>", "<none>"},  // recorded, reported by the next run
      {false, failed, blocked},
      {true, failed, blocked},       // still the last run's records
      {true, "<none>", "<none>"},    // after a clean run
  };
  int n = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(++n);
    if (run.clean) {
      for (const char* robot : {"R1", "R2"}) t.h.robot(robot).dispatchState = ORDERSTATE::FINISHED;
    }
    plan(t);
    EXPECT_EQ(raisedErrorText(52119), run.failed);
    EXPECT_EQ(raisedErrorText(52120), run.blocked);
  }
}

TEST(MapfHandOverTest, AcceptedPathsReachTheRobotsAsTheirStateAllows) {
  // R1 stands on the edge from `from` to `to` at `fraction`, `offset`
  // metres along x from the near end, holds `held`, works on a block to
  // `target` (a new one, or one the planner drives already) and gets
  // `solution`.
  struct Case {
    const char* name;
    int32_t from, to;
    double fraction, offset;
    std::vector<int32_t> held;
    const char* target;
    bool running;
    bool charging;
    std::vector<uint32_t> solution;
    const char* handed;
    uint32_t state;  // the task afterwards
    bool selfPlan;
  };
  const Case cases[] = {
      {"on its target", 3, 4, 0.0, 0.0, {}, "LM3", false, false, {3}, "", AgentTask::TASK_NONE, true},
      {"on its target, charging", 3, 4, 0.0, 0.0, {}, "LM3", false, true, {3}, "", AgentTask::TASK_RUNNING, false},
      {"3 points left", 1, 2, 0.0, 0.0, {1, 2, 3}, "LM4", true, false, {3, 4}, "2|3-4", AgentTask::TASK_FINISHING,
       false},
      {"4 points left", 1, 2, 0.0, 0.0, {7, 1, 2, 3}, "LM4", true, false, {3, 4}, "", AgentTask::TASK_RUNNING, false},
      {"0.10 from the near end", 2, 3, 0.0, 0.10, {}, "LM7", true, false, {2, 1, 7}, "3|2-1-7",
       AgentTask::TASK_FINISHING, false},
      {"0.20 from the near end", 2, 3, 0.0, 0.20, {}, "LM7", true, false, {2, 1, 7}, "4|3-2-1-7",
       AgentTask::TASK_FINISHING, false},
      {"0.20 from the near end, leaving by the far end", 2, 3, 0.0, 0.20, {}, "LM4", true, false, {2, 3, 4},
       "3|2-3-4", AgentTask::TASK_FINISHING, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    MapfContext& c = t.context();
    t.place("R1", k.from, k.to, k.fraction);
    Robot& robot = t.h.robot("R1");
    robot.x += k.offset;
    t.giveOrder("R1", "o1", k.target);
    if (k.charging) {
      robot.dispatchState = ORDERSTATE::WAITING;  // a robot driving an order is never charging
      robot.status.mutable_battery()->set_is_charging(true);
    }
    mapf::MAPF_AGENT_LOCATION(&t.d());
    ASSERT_EQ(c.tasks[0].state, AgentTask::TASK_NEW);
    if (k.running) c.tasks[0].state = AgentTask::TASK_RUNNING;
    if (!k.held.empty()) t.hold("R1", k.held);  // after the new block's reset
    t.solveWithIds({k.solution, {}, {}});
    mapf::MAPF_MULTIPATH_PLAN(&t.d());
    EXPECT_EQ(handedTo(t, "R1"), k.handed);
    EXPECT_EQ(c.tasks[0].state, k.state);
    EXPECT_EQ(robot.mapfSelfPlan, k.selfPlan);
    EXPECT_EQ(t.h.log.containing("[MAPF][R1|Inplace Or Onestep Task|").size(), k.selfPlan ? 1u : 0u);
    EXPECT_EQ(t.h.log.containing("[MAPF][R1|To Fix Path|").size(),
              std::string(k.handed).size() > 0 && k.handed[0] == '4' ? 1u : 0u);
  }
}

TEST(MapfHandOverTest, IdleRobotInTheWayGetsAMovableParkOrderAfterMoreThanThreeIdlePasses) {
  struct Case {
    std::vector<uint32_t> solution;
    int orderedAt;  // the run that adds the order; 0: none in 6 runs
  };
  const Case cases[] = {{{2, 3}, 4}, {{2}, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.solution.size());
    PlannerSite t;
    ASSERT_TRUE(t.h.setParam("MAPF-MovablePark", true));
    t.initialise();
    t.place("R1", 2, 3, 0.0);
    t.h.robot("R1").dispatchState = ORDERSTATE::FINISHED;
    t.solveWithIds({k.solution, {}, {}});
    int orderedAt = 0;
    for (int run = 1; run <= 6 && !orderedAt; ++run) {
      plan(t);
      if (!t.h.log.containing("[MAPF][R1|Add Movable Park Order|").empty()) orderedAt = run;
    }
    EXPECT_EQ(orderedAt, k.orderedAt);
    if (!orderedAt) continue;
    const std::string id = t.h.robot("R1").getNextOrderId();
    EXPECT_EQ(t.h.log.containing("[MAPF][R1|Add Movable Park Order|" + id + "]").size(), 1u);
    const RobotOrder* order = t.d().m_order_manager.getOrder(id);
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->blockIdList.size(), 1u);
    EXPECT_EQ(order->blocks.at(order->blockIdList[0]).location, "MAPF MOVABLE TARGET");
  }
}

// Whole passes with MAPF on and the real steps, the robots connected.
class MapfCycle : public PlannerSite {
 public:
  MapfCycle() {
    h.setParam("SleepTime", 1);
    h.setParam("AutoLock", false);
    h.fleet.publishRobots({RobotStatusBuilder("R1").ready(h.identity(), "m1"),
                           RobotStatusBuilder("R2").ready(h.identity(), "m1"),
                           RobotStatusBuilder("R3").ready(h.identity(), "m3")});
    if (!h.setParam("MAPF", true)) throw std::runtime_error("MAPF");
  }
  size_t initialisations() { return h.log.containing("[MAPF][Initialization|").size(); }
  size_t runs() { return h.log.containing("[MAPF][SRGA|").size(); }
};

TEST(MapfCycleTest, SwitchingBinsAsTransitPointsSkipsPlanningForAPassAndReinitialises) {
  MapfCycle t;
  t.h.pass();
  ASSERT_EQ(t.initialisations(), 1u);
  ASSERT_EQ(t.runs(), 1u);
  ASSERT_TRUE(t.h.setParam("MAPF-SleepInBin", true));
  t.h.pass();
  EXPECT_EQ(t.h.log.containing("[MAPF][Auto Re-Init MAPF by Using Sleepping Strategy]").size(), 1u);
  EXPECT_EQ(t.runs(), 1u);
  EXPECT_TRUE(t.d().m_mapf_init_pending);
  EXPECT_EQ(raisedErrorText(52118), "MAPF failed to recast data of map.");
  t.h.pass();
  EXPECT_EQ(t.initialisations(), 2u);
  EXPECT_EQ(t.runs(), 2u);
  EXPECT_FALSE(t.d().m_mapf_init_pending);
  EXPECT_FALSE(t.d().m_mapf_not_ready);
  EXPECT_EQ(raisedErrorText(52118), "<none>");
  // The bin's point is no longer a defect point.
  EXPECT_FALSE(mapf::is_defect(t.graphOf("R1"), t.index(7)));
}

TEST(MapfCycleTest, AStepThatThrowsLeavesTheNextPassPlanningAgain) {
  // A step that throws on its first call only, then is the real one.
  auto once = [](std::function<void(DispatchSite*)> real) {
    auto thrown = std::make_shared<bool>(false);
    return [real, thrown](DispatchSite* d) {
      if (!*thrown) {
        *thrown = true;
        throw mapf::LookupMiss(999);
      }
      real(d);
    };
  };
  struct Case {
    const char* step;
    std::function<void(mapf::PlannerSteps&)> fail;
  };
  const Case cases[] = {
      {"agent update", [&](mapf::PlannerSteps& s) { s.agentLocation = once(mapf::MAPF_AGENT_LOCATION); }},
      {"planning run", [&](mapf::PlannerSteps& s) { s.multipathPlan = once(mapf::MAPF_MULTIPATH_PLAN); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    MapfCycle t;
    t.h.pass();
    auto planned = [&] { return t.h.log.containing("[MAPF][Successfully]").size(); };
    ASSERT_EQ(planned(), 1u);
    k.fail(mapf::plannerSteps());
    t.h.pass();
    EXPECT_EQ(t.h.log.containing("[MAPF C++ exception][999]").size(), 1u);
    EXPECT_EQ(planned(), 1u);
    EXPECT_EQ(raisedErrorText(52118), "MAPF failed to recast data of map.");
    t.h.pass();
    EXPECT_EQ(planned(), 2u);
    EXPECT_FALSE(t.d().m_mapf_init_pending);
    EXPECT_FALSE(t.d().m_mapf_not_ready);
    EXPECT_TRUE(t.context().ready);
    EXPECT_EQ(raisedErrorText(52118), "<none>");
  }
}

}  // namespace
}  // namespace dispatcher_test
