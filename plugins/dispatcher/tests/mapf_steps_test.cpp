// The multi-agent planner's steps on a real dispatcher: the initialisation
// from the robots' road networks, the robot position, the agent update and
// the planning run with its hand-over.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapf/error.h"
#include "planner_site.h"
#include "traffic/mapf_steps.h"

namespace dispatcher_test {
namespace {

TEST(MapfInitialisationTest, NumbersEveryGroupsPointsAndPlacesForeignOnesFarAway) {
  PlannerSite t;
  t.initialise();
  MapfContext& c = t.context();
  EXPECT_FALSE(t.d().m_mapf_init_pending);
  ASSERT_EQ(c.points.size(), 9u);
  ASSERT_EQ(c.agents.size(), 3u);
  EXPECT_EQ(c.robotOfAgent.at(2), "R3");
  EXPECT_DOUBLE_EQ(c.agents[0].safetyDistance, kSafety);
  EXPECT_EQ(c.agents[0].graph, c.graphs[0]);
  // Each group's points are placeholders in the other group's graphs.
  const struct {
    const char* robot;
    uint32_t own;
    uint32_t foreign;
  } cases[] = {{"R1", 3, 12}, {"R3", 12, 3}};
  for (const auto& k : cases) {
    const mapf::PointGraph& graph = t.graphOf(k.robot);
    EXPECT_EQ(graph.points[t.index(k.own)].key, 0) << k.robot;
    EXPECT_EQ(graph.points[t.index(k.foreign)].key, -1) << k.robot;
    EXPECT_EQ(graph.points[t.index(k.foreign)].x, 1e99) << k.robot;
    EXPECT_EQ(graph.points[t.index(k.foreign)].y, 1e99) << k.robot;
    EXPECT_TRUE(mapf::all_active(graph));
  }
  EXPECT_TRUE(mapf::have(t.graphOf("R1"), t.index(1), t.index(2)));
  EXPECT_FALSE(mapf::have(t.graphOf("R3"), t.index(1), t.index(2)));
  // The block group holds the region's point of group G and the point of
  // group H: every robot's points, not only the last robot's.
  EXPECT_EQ(c.blockGroupPoints.at("BG"), (std::set<uint32_t>{4, 12}));
}

TEST(MapfInitialisationTest, FlagsEndSwitchParkBinAndRegionPoints) {
  // Flags of each point of group G: defect, leaves, fluent, switpt.
  struct Flags {
    uint32_t id;
    bool defect, leaves, fluent, switpt;
  };
  struct Case {
    bool sleepInBin;
    std::vector<Flags> flags;
  };
  const Case cases[] = {
      {false,
       {{1, false, false, false, false},   // park neighbour at exactly the safety distance
        {2, true, true, false, false},     // park point
        {3, true, false, false, false},    // park neighbour closer than the safety distance
        {4, true, false, true, false},     // in the block group's region
        {5, true, true, false, false},     // CP5
        {6, true, false, false, true},     // SM6
        {7, true, false, false, false},    // the bin's point
        {9, false, false, false, false}}},  // "C" is neither a CP nor an SM point
      {true, {{7, false, false, false, false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sleepInBin);
    PlannerSite t;
    ASSERT_TRUE(t.h.setParam("MAPF-SleepInBin", k.sleepInBin));
    qlm::algorithm::Landmark c;
    c.id = 9;
    c.name = "C";
    c.x = 10;
    c.y = 10;
    t.topology("G").landmarks[9] = c;
    t.h.robot("R1").parkPoints = {2};
    t.topology("G").baseMap.at({2, 1}).cost = kSafety;
    t.topology("G").baseMap.at({2, 3}).cost = kSafety - 0.01;
    t.initialise();
    for (const char* robot : {"R1", "R2", "R3"}) {
      const mapf::PointGraph& graph = t.graphOf(robot);
      for (const Flags& f : k.flags) {
        const uint64_t i = t.index(f.id);
        EXPECT_EQ(mapf::is_defect(graph, i), f.defect) << robot << " " << f.id;
        EXPECT_EQ(mapf::is_leaves(graph, i), f.leaves) << robot << " " << f.id;
        EXPECT_EQ(mapf::is_fluent(graph, i), f.fluent) << robot << " " << f.id;
        EXPECT_EQ(mapf::is_switpt(graph, i), f.switpt) << robot << " " << f.id;
      }
    }
  }
}

TEST(MapfInitialisationTest, FinalPointMakesDeadEndsEndPoints) {
  PlannerSite t;
  ASSERT_TRUE(t.h.setParam("MAPF-FinalPoint", true));
  t.initialise();
  const mapf::PointGraph& graph = t.graphOf("R1");
  EXPECT_TRUE(mapf::is_leaves(graph, t.index(6)));   // SM6: one road back to LM1
  EXPECT_TRUE(mapf::is_leaves(graph, t.index(7)));   // LM7
  EXPECT_FALSE(mapf::is_leaves(graph, t.index(3)));  // on the line
}

TEST(MapfInitialisationTest, BrokenNetworksThrowAndKeepTheInitialisationPending) {
  const struct {
    const char* name;
    std::function<void(PlannerSite&)> breakIt;
    const char* thrown;
  } cases[] = {
      // A road of group G into group H's point, which G's graphs do not hold.
      {"foreign road",
       [](PlannerSite& t) {
         qlm::algorithm::PathCost road;
         road.ids = {1, 11};
         road.cost = 1.0;
         t.topology("G").baseMap[{1, 11}] = road;
       },
       "link"},
      {"no network", [](PlannerSite& t) { t.d().m_topology.groups.erase("H"); }, "MAPF_INITIALIZATION"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    k.breakIt(t);
    try {
      t.initialise();
      ADD_FAILURE() << "no throw";
    } catch (const mapf::MapfError& e) {
      EXPECT_STREQ(e.what(), k.thrown);
    }
    EXPECT_TRUE(t.d().m_mapf_init_pending);
    EXPECT_FALSE(t.context().ready);
  }
}

TEST(MapfStepsTest, RobotPositionTakesTheEntryThatMeetsThePathAndBlockGroupsMarkTheirMembers) {
  PlannerSite t;
  t.initialise();
  Robot& robot = t.h.robot("R1");
  robot.topoPositions = {{1, 2, 0.7}, {3, 2, 0.2}};
  uint32_t near = 0;
  uint32_t far = 0;
  // No path: the first entry, nearer end by the fraction.
  mapf::MAPF_ROBOT_POSITION(&t.d(), "R1", near, far);
  EXPECT_EQ(near, 2u);
  EXPECT_EQ(far, 1u);
  // A path ending at LM3: the entry with LM3 as an end.
  t.hold("R1", {2, 3});
  mapf::MAPF_ROBOT_POSITION(&t.d(), "R1", near, far);
  EXPECT_EQ(near, 3u);
  EXPECT_EQ(far, 2u);
  // A path that meets no entry: the last entry.
  t.hold("R1", {6, 1});
  robot.topoPositions = {{3, 4, 0.2}, {2, 3, 0.9}};
  mapf::MAPF_ROBOT_POSITION(&t.d(), "R1", near, far);
  EXPECT_EQ(near, 3u);
  EXPECT_EQ(far, 2u);
  EXPECT_THROW(mapf::MAPF_ROBOT_POSITION(&t.d(), "R9", near, far), mapf::LookupMiss);

  std::unordered_map<uint32_t, uint64_t> occupancy{{4, 7}, {1, 7}};
  mapf::markBlockGroups(occupancy, 12, 2);
  EXPECT_EQ(occupancy, (std::unordered_map<uint32_t, uint64_t>{{4, 2}, {12, 2}, {1, 7}}));
  mapf::markBlockGroups(occupancy, 3, 1);  // in no block group
  EXPECT_EQ(occupancy.size(), 3u);
}

TEST(MapfStepsTest, AgentUpdateTakesBlocksOverAndLetsRobotsGo) {
  PlannerSite t;
  t.initialise();
  MapfContext& c = t.context();
  const uint64_t none = c.points.size();
  t.place("R1", 1, 2, 0.2);
  t.place("R2", 3, 4, 0.9);
  t.place("R3", 11, 12, 0.0);
  t.h.robot("R3").dispatchable = kIgnored;  // ignored
  t.h.robot("R2").underControl = false;
  t.giveOrder("R1", "o1", "LM3");
  mapf::MAPF_AGENT_LOCATION(&t.d());
  EXPECT_TRUE(c.ready);
  EXPECT_FALSE(t.d().m_mapf_not_ready);
  // R1 takes its block over.
  EXPECT_EQ(c.tasks[0].key, "order:o1, block:b1");
  EXPECT_EQ(c.tasks[0].state, AgentTask::TASK_NEW);
  EXPECT_EQ(c.agents[0].start, t.index(1));
  EXPECT_EQ(c.agents[0].target, t.index(3));
  EXPECT_TRUE(c.agents[0].ready);
  EXPECT_TRUE(t.h.robot("R1").mapfUnfinished);
  // R2 is not under control: it keeps its start but is not planned.
  EXPECT_EQ(c.agents[1].start, t.index(4));
  EXPECT_EQ(c.agents[1].target, none);
  EXPECT_FALSE(c.agents[1].ready);
  // R3 is ignored: free, neither start nor target, its task cleared.
  EXPECT_EQ(c.agents[2].start, none);
  EXPECT_EQ(c.agents[2].target, none);
  EXPECT_FALSE(c.agents[2].ready);
  EXPECT_EQ(c.tasks[2].state, AgentTask::TASK_NONE);
  EXPECT_EQ(c.tasks[2].key, AgentTask().key);
  EXPECT_TRUE(t.h.robot("R3").mapfUnfinished);
  EXPECT_EQ(t.h.log.containing("[MAPF][R3|FREE!!!]").size(), 1u);

  // The same block again resets nothing.
  const size_t resets = t.h.log.containing("[R1][resetTask]").size();
  mapf::MAPF_AGENT_LOCATION(&t.d());
  EXPECT_EQ(t.h.log.containing("[R1][resetTask]").size(), resets);
  EXPECT_EQ(t.h.log.containing("[MAPF][R1|New Block]").size(), 1u);

  // Another next order releases the block.
  c.tasks[0].state = AgentTask::TASK_RUNNING;
  t.h.robot("R1").nextOrderId = "o2";
  mapf::MAPF_AGENT_LOCATION(&t.d());
  EXPECT_EQ(c.tasks[0].state, AgentTask::TASK_FINISHING);
  EXPECT_EQ(t.h.log.containing("[MAPF][R1|Release Auto Order Forcely|").size(), 1u);
}

TEST(MapfStepsTest, AgentUpdateEndsMovableParkBlocksAndRecoversStrayPaths) {
  PlannerSite t;
  t.initialise();
  MapfContext& c = t.context();
  t.place("R1", 1, 2, 0.0);
  t.giveOrder("R1", "park", "MAPF MOVABLE TARGET");
  mapf::MAPF_AGENT_LOCATION(&t.d());
  EXPECT_EQ(c.tasks[0].state, AgentTask::TASK_NEW);
  EXPECT_EQ(c.agents[0].target, c.points.size());
  // Back at TASK_NONE: the order ends.
  c.tasks[0].state = AgentTask::TASK_NONE;
  mapf::MAPF_AGENT_LOCATION(&t.d());
  EXPECT_EQ(t.h.log.containing("[MAPF][R1|Movable Park Termination]").size(), 1u);
  EXPECT_EQ(t.d().m_order_manager.getOrder("park")->state, ORDERSTATE::STOPPED);

  // A path that starts away from the robot is dropped; one that starts
  // at a point linked from it is kept.
  const struct {
    std::vector<int32_t> path;
    size_t recoveries;
  } cases[] = {{{4, 5}, 0}, {{1, 2}, 1}};
  size_t seen = 0;
  for (const auto& k : cases) {
    t.place("R2", 3, 2, 0.0);
    t.hold("R2", k.path);
    mapf::MAPF_AGENT_LOCATION(&t.d());
    seen += k.recoveries;
    EXPECT_EQ(t.h.log.containing("[MAPF][R2|Automatic Recovery]").size(), seen) << k.path.front();
  }
}

TEST(MapfRunTest, PlansCrossingRobotsAndReportsFailuresOneRunLate) {
  PlannerSite t;
  t.initialise();
  MapfContext& c = t.context();
  t.place("R1", 1, 2, 0.0);
  t.place("R2", 4, 3, 0.0);
  t.place("R3", 11, 12, 0.0);
  t.giveOrder("R1", "o1", "LM4");
  t.giveOrder("R2", "o2", "LM1");
  c.failedRobots << "r1, ";
  mapf::MAPF_AGENT_LOCATION(&t.d());
  mapf::MAPF_MULTIPATH_PLAN(&t.d());
  EXPECT_EQ(raisedErrorText(52119), "r1, Failed to Plan Path By MAPF.");
  EXPECT_EQ(raisedErrorText(52120), "<none>");
  EXPECT_EQ(t.h.log.containing("[MAPF][SRGA|").size(), 1u);
  EXPECT_LE(c.optimiser.bestCost, 1e8);
  EXPECT_EQ(t.h.log.containing("[MAPF][Successfully]").size(), 1u);
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(c.tasks[0].state, AgentTask::TASK_RUNNING);
  EXPECT_EQ(c.tasks[1].state, AgentTask::TASK_RUNNING);

  // The next run hands a piece of path to a robot that moves, joined to
  // the edge it stands on.
  mapf::MAPF_AGENT_LOCATION(&t.d());
  mapf::MAPF_MULTIPATH_PLAN(&t.d());
  const auto handed = t.h.log.containing("][setPath|");
  ASSERT_FALSE(handed.empty());
  // R2 stands at LM4 facing LM3: its piece starts there.
  for (const std::string& line : handed) EXPECT_EQ(line.rfind("[R2][setPath|", 0), 0u) << line;
  EXPECT_NE(handed.front().find("|4-3"), std::string::npos) << handed.front();

  // A run after one in which nobody failed or was blocked clears the errors.
  c.failedRobots = std::ostringstream();
  c.blockedRobots = std::ostringstream();
  mapf::MAPF_AGENT_LOCATION(&t.d());
  mapf::MAPF_MULTIPATH_PLAN(&t.d());
  EXPECT_EQ(raisedErrorText(52119), "<none>");
  EXPECT_EQ(raisedErrorText(52120), "<none>");
}

TEST(MapfAcceptanceTest, AcceptsSolutionPointsWhileTheRobotsKeepApart) {
  // R1 starts at `r1` (its robot holding `held`), R2 stands at `r2` with the
  // solution [r2], R3 is not placed; `tweak` changes R1's graph or the
  // agents first.
  struct Case {
    const char* name;
    uint32_t r1;
    std::vector<int32_t> held;
    std::vector<uint32_t> solution;
    uint32_t r2;
    std::function<void(PlannerSite&)> tweak;
    std::vector<uint32_t> accepted;
  };
  auto cost = [](PlannerSite& t, uint32_t a, uint32_t b, double value) {
    mapf::PointGraph& graph = t.graphOf("R1");
    graph.links[t.index(a)][t.index(b)] = value;
    graph.links[t.index(b)][t.index(a)] = value;
  };
  auto safety = [](PlannerSite& t, double r2) { t.context().agents[1].safetyDistance = r2; };
  auto nothing = [](PlannerSite&) {};
  const std::vector<Case> cases = {
      {"own start at t = 0", 1, {}, {1, 2}, 4, nothing, {1, 2}},
      {"one point", 1, {}, {1}, 4, nothing, {}},
      {"first two points equal", 1, {}, {1, 1, 2}, 4, nothing, {}},
      {"own point again", 1, {}, {1, 2, 1}, 4, nothing, {1, 2}},
      {"point of another robot", 1, {}, {1, 2, 3}, 3, nothing, {1, 2}},
      {"1.2 m along the network from a robot keeping 1.3", 1, {}, {1, 2}, 3,
       [&](PlannerSite& t) { cost(t, 2, 3, 1.2); safety(t, 1.3); }, {1}},
      {"1.2 m between robots keeping 0.9", 1, {}, {1, 2}, 3, [&](PlannerSite& t) { cost(t, 2, 3, 1.2); }, {1, 2}},
      {"1.2 m to an end point", 1, {}, {1, 2}, 3,
       [&](PlannerSite& t) {
         cost(t, 2, 3, 1.2);
         safety(t, 1.3);
         mapf::set_leaves(t.graphOf("R1"), t.index(3));
       },
       {1, 2}},
      {"1 m straight, 5 m along, physical collision", 1, {}, {1, 2}, 3,
       [&](PlannerSite& t) {
         cost(t, 2, 3, 5.0);
         safety(t, 1.3);
         t.graphOf("R1").points[t.index(3)].x = 3.0;
         t.context().agents[0].physicalCollision = true;
       },
       {1}},
      {"1 m straight, 5 m along", 1, {}, {1, 2}, 3,
       [&](PlannerSite& t) {
         cost(t, 2, 3, 5.0);
         safety(t, 1.3);
         t.graphOf("R1").points[t.index(3)].x = 3.0;
       },
       {1, 2}},
      {"7.9 m in hand takes one more point", 4, {4, 3, 2}, {2, 1, 7}, 5, [&](PlannerSite& t) { cost(t, 3, 2, 5.9); },
       {2, 1, 7}},
      {"8.1 m in hand", 4, {4, 3, 2}, {2, 1, 7}, 5, [&](PlannerSite& t) { cost(t, 3, 2, 6.1); }, {}},
      {"short last link to the target", 1, {}, {1, 2, 3, 4}, 4,
       [&](PlannerSite& t) { t.context().agents[0].target = t.index(4); }, {1, 2}},
      {"long last link to the target", 1, {}, {1, 2, 3, 4}, 4,
       [&](PlannerSite& t) {
         t.context().agents[0].target = t.index(4);
         cost(t, 3, 4, 6.0);
       },
       {1, 2, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    MapfContext& c = t.context();
    const uint64_t none = c.points.size();
    for (mapf::Agent& agent : c.agents) {
      agent.ready = true;
      agent.start = none;
      agent.target = none;
    }
    c.agents[0].start = t.index(k.r1);
    c.agents[1].start = t.index(k.r2);
    k.tweak(t);
    const std::vector<mapf::Agent> located = c.agents;
    if (!k.held.empty()) c.agents[0].start = t.index(static_cast<uint32_t>(k.held.back()));
    const auto accepted = mapf::acceptSolution(&t.d(), located, {k.solution, {k.r2}, {}}, {k.held, {}, {}});
    EXPECT_EQ(accepted[0], k.accepted);
    EXPECT_TRUE(accepted[1].empty());
  }
}

TEST(MapfRunTest, PassesWithMapfOnPlanAndSwitchingItOffReleasesTheRobots) {
  PlannerSite t;
  t.h.setParam("SleepTime", 1);
  t.h.setParam("AutoLock", false);
  t.h.fleet.publishRobots({RobotStatusBuilder("R1").ready(t.h.identity(), "m1"),
                           RobotStatusBuilder("R2").ready(t.h.identity(), "m1"),
                           RobotStatusBuilder("R3").ready(t.h.identity(), "m3")});
  ASSERT_TRUE(t.h.setParam("MAPF", true));
  t.h.pass();
  MapfContext& c = t.context();
  EXPECT_FALSE(t.d().m_mapf_init_pending);
  EXPECT_EQ(c.agents.size(), 3u);
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(t.h.log.containing("[MAPF][Initialization|").size(), 1u);

  ASSERT_TRUE(t.h.setParam("MAPF", false));
  t.h.pass();
  EXPECT_EQ(t.h.log.containing("Reset Task By Closing MAPF").size(), 3u);
  EXPECT_FALSE(c.ready);
  EXPECT_TRUE(c.agents.empty());
  EXPECT_TRUE(t.d().m_mapf_init_pending);
}

TEST(MapfRunTest, ClearEmptiesTheContextAndKeepsTheOptions) {
  PlannerSite t;
  t.initialise();
  mapf::MAPF_AGENT_LOCATION(&t.d());
  MapfContext& c = t.context();
  ASSERT_TRUE(c.ready);
  c.blockedRobots << "R1, ";
  mapf::MAPF_CLEAR();
  EXPECT_FALSE(c.ready);
  EXPECT_TRUE(c.agents.empty());
  EXPECT_TRUE(c.points.empty());
  EXPECT_TRUE(c.indexOfPoint.empty());
  EXPECT_TRUE(c.blockGroupPoints.empty());
  EXPECT_TRUE(c.blockedRobots.str().empty());
  EXPECT_EQ(c.optimiser.options().seed, c.options.seed);
  EXPECT_EQ(c.optimiser.options().workerCount, 1u);
}

}  // namespace
}  // namespace dispatcher_test
