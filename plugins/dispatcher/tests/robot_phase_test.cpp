// The robot phase of a pass with the planner steps replaced: the planner
// options while MAPF is off, failing and succeeding planner steps, and the
// robot queries other steps use.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapf/error.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "traffic/mapf_steps.h"
#include "utils/error_codes.h"

namespace dispatcher_test {
namespace {

using qlm::ErrorCodes;

// Two robots on a four-point line A-B-C-D ("LM1" to "LM4"), both connected
// and under control, so the robot phase runs.
class RobotPhase {
 public:
  // The scene is loaded before the parameters are set and the phase is started; the statuses come
  // last. Publishing does not run a pass, so each test can still replace planner steps or publish
  // another status before its first pass().
  RobotPhase() {
    SiteBuilder site;
    site.group("G", {"R1", "R2"});
    MapBuilder map("m1");
    // LM7 gets no road. It serves as a place where a robot stands on a point and not on an edge.
    map.point("LM1", 0, 0).point("LM2", 2, 0).point("LM3", 4, 0).point("LM4", 6, 0).point("LM7", 8, 0);
    map.road("LM1", "LM2").road("LM2", "LM3").road("LM3", "LM4");
    for (const char* r : {"R1", "R2"}) site.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", map.text());
    std::string error;
    // A constructor cannot use the fatal gtest assertions, which return from the function, so a
    // scene that does not load is reported by throwing.
    if (!h.setScene(site.archive(), error)) throw std::runtime_error(error);
    h.setParam("SleepTime", 1);
    h.setParam("AutoLock", false);
    h.startPhase();
    h.fleet.publishRobots({RobotStatusBuilder("R1").ready(h.identity(), "m1"),
                           RobotStatusBuilder("R2").ready(h.identity(), "m1")});
  }


  DispatcherHarness h;
};

// All three options are on while MAPF is off, and each raises its own code. Switching one off
// clears its error and leaves the others; turning MAPF on clears the rest.
TEST(RobotPhaseTest, PlannerOptionsWhileMapfIsOffRaiseTheirErrorsUntilSwitchedOff) {
  RobotPhase t;
  const std::vector<std::pair<const char*, uint16_t>> options = {
      {"MAPF-MovablePark", 52115}, {"MAPF-FinalPoint", 52116}, {"MAPF-PhysicalCollision", 52117}};
  // Matched to options by position. The texts are compared whole, spelling included, so they must
  // change together with the messages.
  const std::vector<std::string> texts = {
      "MovablePark: MAPF is off. You should turn off MovablePark or turn on MAPF.",
      "FinalPoint: MAPF is off. You should turn off FinalPoint or turn on MAPF.",
      "PhysicalCollosion: MAPF is off. You should turn off PhysicalCollosion or turn on MAPF."};
  for (const auto& option : options) ASSERT_TRUE(t.h.setParam(option.first, true));
  // The options are examined during a pass, so each change of a parameter is followed by one
  // before the errors are read.
  t.h.pass();
  for (size_t i = 0; i < options.size(); ++i) EXPECT_EQ(raisedErrorText(options[i].second), texts[i]);
  ASSERT_TRUE(t.h.setParam("MAPF-FinalPoint", false));
  t.h.pass();
  EXPECT_EQ(raisedErrorText(52116), "<none>");
  EXPECT_EQ(raisedErrorText(52115), texts[0]);
  // With MAPF on the options are allowed.
  ASSERT_TRUE(t.h.setParam("MAPF", true));
  t.h.pass();
  EXPECT_EQ(raisedErrorText(52115), "<none>");
  EXPECT_EQ(raisedErrorText(52117), "<none>");
}

// A planner step may throw anything, not just exceptions derived from std::exception. Whatever it
// throws must end in one log line and an unusable plan, with the rest of the pass still running.
TEST(RobotPhaseTest, PlannerStepFailuresAreCaughtLoggedAndMarkThePlanUnusable) {
  struct Case {
    std::function<void()> fail;
    const char* logged;
  };
  // Catch clauses match the thrown type without number conversions: a uint64_t is logged by its
  // value 42, while the int 7 ends up as unknown.
  const std::vector<Case> cases = {
      {[] { throw mapf::MapfError("astar", "3"); }, "astar"},
      {[] { throw std::runtime_error("map data"); }, "map data"},
      {[] { throw "point index 9"; }, "point index 9"},
      {[] { throw std::string("edge 4-5"); }, "edge 4-5"},
      {[] { throw uint64_t{42}; }, "42"},
      {[] { throw 7; }, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new site for every case, so the flags and log lines left by one failure cannot satisfy the
    // checks of the next.
    RobotPhase t;
    ASSERT_TRUE(t.h.setParam("MAPF", true));
    int planned = 0;
    // The replaced step throws before anything marks the initialisation as done, so the pass must
    // not go on to multipathPlan.
    mapf::plannerSteps().initialization = [&](DispatchSite*) { c.fail(); };
    mapf::plannerSteps().multipathPlan = [&](DispatchSite*) { ++planned; };
    t.h.pass();
    VyrDispatcher& d = t.h.dispatcher();
    EXPECT_EQ(t.h.log.containing(std::string("[MAPF C++ exception][") + c.logged + "]").size(), 1u);
    // The initialisation stays due after the failure, and planned stays 0 because planning without
    // it is skipped.
    EXPECT_TRUE(d.m_mapf_init_pending);
    EXPECT_EQ(planned, 0);
    EXPECT_EQ(raisedErrorText(52118), "MAPF failed to recast data of map.");
    for (const auto& robot : d.m_robots) EXPECT_TRUE(robot.second.mapfUnfinished) << robot.first;
    // posterInstance is the last time record of the pass. Finding it proves that the exception did
    // not escape and cut the pass short.
    EXPECT_EQ(d.m_time_cost_records.back().label, "posterInstance") << "the rest of the pass did not run";
  }
}

TEST(RobotPhaseTest, UsablePlanClearsTheFailureAndAnOptionChangeReinitialises) {
  RobotPhase t;
  VyrDispatcher& d = t.h.dispatcher();
  ASSERT_TRUE(t.h.setParam("MAPF", true));
  // Raised by hand, so that its absence after the pass shows that a usable plan clears it.
  ErrorCodes::Instance()->setError(52118, "MAPF failed to recast data of map.");
  int planned = 0;
  // The stubs clear the two flags that otherwise keep the plan from being used. With both cleared,
  // the pass reaches multipathPlan, and planned becomes 1.
  mapf::plannerSteps().initialization = [](DispatchSite* dispatcher) { dispatcher->m_mapf_init_pending = false; };
  mapf::plannerSteps().agentLocation = [](DispatchSite* dispatcher) { dispatcher->m_mapf_not_ready = false; };
  mapf::plannerSteps().multipathPlan = [&](DispatchSite*) { ++planned; };
  t.h.pass();
  EXPECT_EQ(planned, 1);
  EXPECT_EQ(raisedErrorText(52118), "<none>");
  EXPECT_EQ(t.h.log.containing("[MAPF][END|false|false]").size(), 1u);

  // A planning step that fails: the plan is not usable in this pass.
  mapf::plannerSteps().multipathPlan = [](DispatchSite*) { throw std::runtime_error("no solution"); };
  t.h.pass();
  // The agentLocation stub is still in place and clears this flag in the same pass, so finding it
  // set means that the failure in planning set it again afterwards.
  EXPECT_TRUE(d.m_mapf_not_ready);
  EXPECT_EQ(raisedErrorText(52118), "MAPF failed to recast data of map.");

  // Switching an option that shapes the planner's data forces a new
  // initialisation and skips this pass's planning.
  mapf::plannerSteps().multipathPlan = [&](DispatchSite*) { ++planned; };
  ASSERT_TRUE(t.h.setParam("MAPF-FinalPoint", true));
  t.h.pass();
  // Still 1: the pass that notices the changed option initialises again without planning. The pass
  // after it plans as usual and brings the count to 2.
  EXPECT_EQ(planned, 1);
  EXPECT_EQ(t.h.log.containing("[MAPF][Auto Re-Init MAPF by Using Final Point]").size(), 1u);
  t.h.pass();
  EXPECT_EQ(planned, 2);
  // A second option with the same effect but its own log text.
  ASSERT_TRUE(t.h.setParam("MAPF-SleepInBin", true));
  t.h.pass();
  EXPECT_EQ(t.h.log.containing("[MAPF][Auto Re-Init MAPF by Using Sleepping Strategy]").size(), 1u);
}

// MAPF is off while the planner context is still marked ready. The first pass must reset both
// robots; the second must not reset them again.
TEST(RobotPhaseTest, ClosingMapfWhileThePlannerHoldsDataResetsEveryRobotOnce) {
  RobotPhase t;
  int cleared = 0;
  // Stands in for the real clearing and drops the ready mark, so the second pass finds no planner
  // data left.
  mapf::plannerSteps().clear = [&] {
    mapf::MapfContext::instance().ready = false;
    ++cleared;
  };
  mapf::MapfContext::instance().ready = true;
  t.h.robot("R1").resetPending = false;  // only the closing resets
  t.h.pass();
  // One line for R1 and one for R2. The count is still 2 after the second pass.
  EXPECT_EQ(t.h.log.containing("Reset Task By Closing MAPF").size(), 2u);
  EXPECT_EQ(t.h.log.containing("[R1][resetTask]").size(), 1u);
  t.h.pass();
  EXPECT_EQ(t.h.log.containing("Reset Task By Closing MAPF").size(), 2u);
  // Clearing is called in both passes, although there was data in the first one only; the robots'
  // reset is what happens once.
  EXPECT_EQ(cleared, 2);
  EXPECT_FALSE(mapf::MapfContext::instance().ready);
}

// The robot is at 0.4 of the edge from 2 to 3. The five tasks shrink to two segments: the edge it
// is on, and the edge from 3 to 4 ahead of it.
TEST(RobotPhaseTest, OccupiedSegmentsFollowTheCurrentMoveAndTheTasksAhead) {
  RobotPhase t;
  t.h.fleet.publishRobots({RobotStatusBuilder("R1").ready(t.h.identity(), "m1").onPath("LM2", "LM3", 0.4)});
  // The published position reaches the robot through a pass, so this must come before the query.
  t.h.pass();
  VyrDispatcher& d = t.h.dispatcher();
  Robot& robot = t.h.robot("R1");
  auto task = [](int32_t from, int32_t to, double start, double end) {
    RobotMoveTask m;
    m.source_point_id = from;
    m.target_point_id = to;
    m.start_percentage = start;
    m.percentage = end;
    return m;
  };
  RobotMoveTask self = task(3, 4, 0.0, 1.0);
  // Shares its points with the tasks before it but is marked as a step on the spot; it must not
  // add a third segment.
  self.id = SELF_POSITION;
  const std::vector<RobotMoveTask> tasks = {task(1, 2, 0.0, 1.0), task(2, 3, 0.0, 0.3), task(3, 4, 0.0, 0.5),
                                            task(3, 4, 0.5, 1.0), self};
  const auto segments = d.getOccupiedSegments(robot, tasks);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(std::make_pair(segments[0].fromId, segments[0].toId), std::make_pair(2, 3));
  // The task on this edge ends at 0.3, behind the robot at 0.4. The segment therefore shrinks to
  // the robot's own place, 0.4 to 0.4, and does not run backwards.
  EXPECT_DOUBLE_EQ(segments[0].startFraction, 0.4);
  EXPECT_DOUBLE_EQ(segments[0].endFraction, 0.4);
  EXPECT_EQ(std::make_pair(segments[1].fromId, segments[1].toId), std::make_pair(3, 4));
  // Two tasks cover this edge, 0.0 to 0.5 and 0.5 to 1.0; they are joined into one segment from
  // 0.0 to 1.0.
  EXPECT_DOUBLE_EQ(segments[1].startFraction, 0.0);
  EXPECT_DOUBLE_EQ(segments[1].endFraction, 1.0);
  EXPECT_FALSE(segments[1].flag);
  EXPECT_DOUBLE_EQ(segments[1].angle, 999.0);

  // Without tasks, the robot's places on the network.
  robot.topoPositions = {{7, 7, 1.0}, {-1, 7, 0.5}};
  const auto standing = d.getOccupiedSegments(robot, {});
  ASSERT_EQ(standing.size(), 1u);
  EXPECT_EQ(std::make_pair(standing[0].fromId, standing[0].toId), std::make_pair(7, 7));
  EXPECT_DOUBLE_EQ(standing[0].startFraction, 1.0);
  EXPECT_DOUBLE_EQ(standing[0].endFraction, 1.0);
}

TEST(RobotQueriesTest, TagsCostsPointNamesAndBlockLists) {
  DispatcherHarness h;
  VyrDispatcher& d = h.dispatcher();

  std::map<std::string, bool> allowed;
  // A unit needs exactly a name and a value. The empty unit and the bare R2 are skipped, each with
  // its own log line, and R1 is still read.
  d.getRobotsByTag("R1:1,,R2", allowed);
  EXPECT_EQ(allowed, (std::map<std::string, bool>{{"R1", true}}));
  EXPECT_EQ(h.log.containing("[Text][unit_data size wrong: ]").size(), 1u);
  EXPECT_EQ(h.log.containing("[Text][unit_data size wrong: R2]").size(), 1u);
  // Any non-zero number counts as true, so R3 with 2 is allowed; the unreadable x of R4 gives
  // false. R5 has three parts and is left out.
  d.getRobotsByTag("R1:0,R3:2,R4:x,R5:1:2", allowed);
  EXPECT_EQ(allowed, (std::map<std::string, bool>{{"R1", false}, {"R3", true}, {"R4", false}}));
  d.getRobotsByTag("", allowed);
  EXPECT_EQ(h.log.containing("[Text][Empty tag]").size(), 1u);
  std::map<std::string, double> delays;
  d.getRobotsByTag("R1:2.5,R2:7", delays);
  EXPECT_EQ(delays, (std::map<std::string, double>{{"R1", 2.5}, {"R2", 7.0}}));

  EXPECT_DOUBLE_EQ(d.getAgvCost(10.0, 2, 30.0), -200020.0);

  int32_t id = 0;
  std::string className;
  // The outputs are reused across the calls, so a value left over from the previous name would
  // show. Digits without letters get the class LM, and a name without a readable number gets id 0.
  d.splitPointName("CP12", id, className);
  EXPECT_EQ(std::make_pair(id, className), std::make_pair(12, std::string("CP")));
  d.splitPointName("7", id, className);
  EXPECT_EQ(std::make_pair(id, className), std::make_pair(7, std::string("LM")));
  d.splitPointName("PPx", id, className);
  EXPECT_EQ(std::make_pair(id, className), std::make_pair(0, std::string("PP")));

  std::vector<qlm::utils::db::BlockDO> blocks(2);
  blocks[0].id = "b1";
  blocks[1].id = "b2";
  // The list must name the same blocks in the same order: swapping them or leaving one out fails.
  // An empty list matches no blocks at all.
  EXPECT_TRUE(d.checkBlockIdList("b1,b2", blocks));
  EXPECT_FALSE(d.checkBlockIdList("b2,b1", blocks));
  EXPECT_FALSE(d.checkBlockIdList("b1", blocks));
  EXPECT_TRUE(d.checkBlockIdList("", {}));
  EXPECT_FALSE(d.checkBlockIdList("b1", {}));
}

}  // namespace
}  // namespace dispatcher_test
