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
    mapf::showHeldRobotsOnRings(&t.d());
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
