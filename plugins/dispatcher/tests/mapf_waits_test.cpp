// Who waits for whom with the multi-agent planner: a robot the planning run
// hands nothing because another robot's point, nearness or block group
// stops it waits for that robot; rings among them are reported in the
// blocked text; and a chain of block groups is taken whole or not at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher_errors.h"
#include "planner_site.h"
#include "traffic/mapf_steps.h"
#include "traffic/wait_for_graph.h"

namespace dispatcher_test {
namespace {

TEST(MapfAcceptanceTest, ChainOfBlockGroupsIsTakenWholeOrNotAtAll) {
  // The aisle LM2-LM3 and (with `room`) LM4 are groups with no point
  // between them. R1 at LM1 is planned through the aisle to LM4, where R2
  // stands with `r2`'s solution.
  struct Case {
    const char* name;
    bool room;
    std::vector<uint32_t> r2;
    std::vector<uint32_t> r1Accepted;
    std::vector<uint32_t> r2Accepted;
  };
  const Case cases[] = {
      // R1 in the aisle would shut R2 in: it waits before the aisle.
      {"holder leaves through the aisle", true, {4, 3, 2, 1}, {1}, {4, 3, 2}},
      // Where R2 goes next is not known: the aisle stays free for it.
      {"holder stands", true, {4}, {1}, {}},
      // R2 needs nothing of R1's way: R1 drives up to it as ever.
      {"holder leaves the other way", true, {4, 5}, {1, 2, 3}, {4, 5}},
      // R2 stands just after the aisle, at no group: only its point stops R1.
      {"robot after the aisle", false, {4}, {1, 2, 3}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    MapfContext& c = t.context();
    c.blockGroupPoints = {{"Aisle", {2, 3}}};
    if (k.room) c.blockGroupPoints["Room"] = {4};
    const uint64_t none = c.points.size();
    for (mapf::Agent& agent : c.agents) {
      agent.ready = true;
      agent.start = none;
      agent.target = none;
    }
    c.agents[0].start = t.index(1);
    c.agents[1].start = t.index(4);
    const std::vector<mapf::Agent> located = c.agents;
    const auto accepted = mapf::acceptSolution(&t.d(), located, {{1, 2, 3, 4}, k.r2, {}}, {{}, {}, {}});
    EXPECT_EQ(accepted[0], k.r1Accepted);
    EXPECT_EQ(accepted[1], k.r2Accepted);
  }
}

// Where a robot stands on the line LM1 (0,0) - LM2 (2,0) - LM3 (4,0) - ...
struct Stand {
  int32_t from, to;
  double fraction;
};

void stand(PlannerSite& t, const std::string& name, const Stand& at) {
  t.place(name, at.from, at.to, at.fraction);
  Robot& robot = t.h.robot(name);
  robot.x = 2.0 * (at.from - 1) + 2.0 * (at.to - at.from) * at.fraction;
  robot.y = 0.0;
}

// Both robots hold no path and have a block to CP5; the planning run gets
// the solutions `s1` and `s2`. The agents the optimiser was asked to plan
// standing.
std::vector<bool> planBoth(PlannerSite& t, const std::vector<uint32_t>& s1, const std::vector<uint32_t>& s2) {
  MapfContext& c = t.context();
  t.giveOrder("R1", "o1", "CP5");
  t.giveOrder("R2", "o2", "CP5");
  mapf::MAPF_AGENT_LOCATION(&t.d());
  c.tasks[0].state = AgentTask::TASK_RUNNING;
  c.tasks[1].state = AgentTask::TASK_RUNNING;
  t.solveWithIds({s1, s2, {}});
  std::vector<bool> standing;
  const auto solve = mapf::plannerSteps().solve;
  mapf::plannerSteps().solve = [&](mapf::GeneticWorkspace& optimiser, const std::vector<mapf::Agent>& agents,
                                   size_t steps, double limit) {
    for (const mapf::Agent& agent : agents) standing.push_back(!agent.ready);
    solve(optimiser, agents, steps, limit);
  };
  t.d().m_wait_for.clear();
  mapf::MAPF_MULTIPATH_PLAN(&t.d());
  mapf::plannerSteps().solve = solve;
  return standing;
}

TEST(MapfRunTest, ARobotDrivingIntoThePointAnotherStandsOnWaitsForIt) {
  struct Case {
    const char* name;
    Stand r1, r2;
    const char* behind;  // the robot planned standing, waiting for the other; "" none
  };
  const Case cases[] = {
      // Planned from LM3 first, R1 would stop behind R2 and hold the way on
      // that R2 then waits for.
      {"driving in behind the one standing", {2, 3, 0.8}, {2, 3, 1.0}, "R1"},
      {"the one standing first in the order", {2, 3, 1.0}, {2, 3, 0.8}, "R2"},
      // Driving away from LM3 (or at it already), R1 is behind nobody.
      {"leaving the point", {3, 4, 0.3}, {2, 3, 1.0}, ""},
      {"at the point too", {2, 3, 0.96}, {2, 3, 1.0}, ""},
      // Nobody stands at LM3: planned as before.
      {"both driving in", {2, 3, 0.8}, {4, 3, 0.8}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    stand(t, "R1", k.r1);
    stand(t, "R2", k.r2);
    const std::vector<bool> standing = planBoth(t, {3, 4, 5}, {3, 4, 5});
    ASSERT_EQ(t.context().agents[0].start, t.index(3));
    ASSERT_EQ(t.context().agents[1].start, t.index(3));
    const std::string behind = k.behind;
    ASSERT_EQ(standing.size(), 3u);
    EXPECT_EQ(standing[0], behind == "R1");
    EXPECT_EQ(standing[1], behind == "R2");
    if (behind.empty()) continue;
    // Even with a solution that moves it, the robot behind is handed
    // nothing and waits for the one standing, which drives on.
    const std::string ahead = behind == "R1" ? "R2" : "R1";
    EXPECT_TRUE(t.h.robot(behind).taskDispatcher.m_mapf_path.empty());
    EXPECT_FALSE(t.h.robot(ahead).taskDispatcher.m_mapf_path.empty());
    ASSERT_EQ(t.d().m_wait_for.edges().size(), 1u);
    const WaitEdge& wait = t.d().m_wait_for.edges().front();
    EXPECT_EQ(wait.waiter + ">" + wait.holder + " " + waitResourceText(wait), behind + ">" + ahead + " occupied path");
  }
}

TEST(MapfRunTest, ARobotOnARingGivesUpThePathItWasNotSentAnyOfAndWaitsBehind) {
  // R1 drives into LM3, where R2 stands; R1 holds the path on to CP5, and
  // waits for R2 (the executor's stop), R2 for R1 (the planner's hold).
  struct Case {
    const char* name;
    bool sent;        // R1 was sent the first move of its path
    bool lastPiece;   // its path was the block's last piece
    bool ring;        // R2 waits for R1 too
    bool givenUp;
  };
  const Case cases[] = {
      {"unsent path on a ring", false, false, true, true},
      {"a path sent cannot be called back", true, false, true, false},
      {"the block's last piece stays", false, true, true, false},
      {"no ring", false, false, false, false},
  };
  const std::vector<int32_t> path = {2, 3, 4, 5};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    stand(t, "R1", {2, 3, 0.8});
    stand(t, "R2", {2, 3, 1.0});
    t.hold("R1", path);
    Robot& r1 = t.h.robot("R1");
    if (!k.sent) r1.taskExcutor.m_out_list.clear();
    r1.taskExcutor.m_block_id = "b1";
    r1.mapfUnfinished = !k.lastPiece;
    t.d().m_wait_for.clear();
    t.d().m_wait_for.add({"R1", "R2", false, WaitEdge::OCCUPIED_PATH, "", ""});
    if (k.ring) t.d().m_wait_for.add({"R2", "R1", false, WaitEdge::OCCUPIED_PATH, "", ""});
    mapf::giveUpUnsentPathsOnRings(&t.d(), t.d().m_wait_for.findCycles());
    EXPECT_EQ(r1.taskExcutor.m_excutor_list.empty(), k.givenUp);
    EXPECT_EQ(r1.taskExcutor.m_block_id, "b1");
    EXPECT_EQ(t.h.log.containing("Unsent Path Given Up").size(), k.givenUp ? 1u : 0u);
  }

  // The next run plans both afresh from LM3: R2 drives on, R1 waits for
  // it, and the ring is gone.
  PlannerSite t;
  t.initialise();
  stand(t, "R1", {2, 3, 0.8});
  stand(t, "R2", {2, 3, 1.0});
  planBoth(t, {3, 4, 5}, {3, 4, 5});
  EXPECT_TRUE(t.h.robot("R1").taskDispatcher.m_mapf_path.empty());
  EXPECT_FALSE(t.h.robot("R2").taskDispatcher.m_mapf_path.empty());
  EXPECT_TRUE(t.d().m_wait_for.findCycles().empty());
}

TEST(MapfRunTest, RobotsThePlannerHoldsWaitForTheirHoldersAndTheirRingIsReported) {
  // R1 and R2 work on blocks the planner drives, hold no path and get the
  // solutions `s1` and `s2`; R2 keeps `r2Safety` from others; LM3 and LM4
  // form the block group BG.
  struct Case {
    const char* name;
    int32_t r1, r2;  // where they stand
    std::vector<uint32_t> s1, s2;
    double r2Safety;
    std::string ring;  // "" when nobody waits
  };
  const Case cases[] = {
      {"head-on", 2, 3, {2, 3, 4}, {3, 2, 1}, kSafety,
       "Circular wait: R1 waits for R2 at occupied path, R2 waits for R1 at occupied path."},
      // The optimiser lets R1 wait where it stands first: R1 waits for the
      // robot on the rest of its way.
      {"head-on, one told to wait", 2, 3, {2, 2, 3, 4}, {3, 2, 1}, kSafety,
       "Circular wait: R1 waits for R2 at occupied path, R2 waits for R1 at occupied path."},
      {"block group and nearness", 2, 4, {2, 3}, {4, 3, 2}, 2.5,
       "Circular wait: R1 waits for R2 at block group BG, R2 waits for R1 at occupied path."},
      // R1 waits for the group R2 leaves: a wait, no ring.
      {"one waits", 2, 4, {2, 3}, {4, 5}, kSafety, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlannerSite t;
    t.initialise();
    MapfContext& c = t.context();
    c.blockGroupPoints = {{"BG", {3, 4}}};
    c.agents[1].safetyDistance = k.r2Safety;
    t.place("R1", k.r1, k.r1 + 1, 0.0);
    t.place("R2", k.r2, k.r2 - 1, 0.0);
    t.giveOrder("R1", "o1", "LM4");
    t.giveOrder("R2", "o2", "LM1");
    mapf::MAPF_AGENT_LOCATION(&t.d());
    c.tasks[0].state = AgentTask::TASK_RUNNING;
    c.tasks[1].state = AgentTask::TASK_RUNNING;
    t.solveWithIds({k.s1, k.s2, {}});
    t.d().m_wait_for.clear();
    mapf::MAPF_MULTIPATH_PLAN(&t.d());

    const std::vector<CircularWait> fresh = reportCircularWaits(t.d().m_wait_for, t.d().m_robots);
    mapf::showHeldRobotsOnRings(&t.d(), t.d().m_wait_for.findCycles());
    if (k.ring.empty()) {
      ASSERT_EQ(t.d().m_wait_for.edges().size(), 1u);
      const WaitEdge& wait = t.d().m_wait_for.edges().front();
      EXPECT_EQ(wait.waiter + ">" + wait.holder + " " + waitResourceText(wait), "R1>R2 block group BG");
      EXPECT_TRUE(fresh.empty());
      // Without a ring nothing changes in what the robots show.
      for (const char* robot : {"R1", "R2"}) EXPECT_EQ(t.h.robot(robot).errorMsgs.count(kRobotErrorBlocked), 0u);
      continue;
    }
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].text(), k.ring);
    for (const char* robot : {"R1", "R2"}) EXPECT_EQ(t.h.robot(robot).errorMsgs.at(kRobotErrorBlocked), k.ring);
    EXPECT_EQ(t.h.log.containing("[CircularWait][" + k.ring + "]").size(), 1u);
    // Still standing in the next pass: not logged again.
    EXPECT_TRUE(reportCircularWaits(t.d().m_wait_for, t.d().m_robots).empty());
  }
}

}  // namespace
}  // namespace dispatcher_test
