// Point graph of the multi-agent planner: links and distances, the A*
// search with its tie-break and removed points, the path cache, the
// agent-pair rules, the key points, and the checks that fail by name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapf/agent_rules.h"
#include "mapf/error.h"
#include "mapf/genetic_workspace.h"
#include "mapf/path_cache.h"
#include "mapf/point_graph.h"
#include "mapf/population.h"
#include "mapf_fixtures.h"

namespace {

using mapf::Path;
using mapf::PointGraph;
using mapf_test::Layout;
using mapf_test::makeGraph;

TEST(MapfPointGraph, LinksAndDistancesFollowTheirRules) {
  // Four slots but only points 0 to 2 are filled at first. Point 3 stays uninitialised until the
  // end of the test, because the all_active check needs one such point to return false.
  PointGraph g(4);
  mapf::init_apoint(g, 0, 0.0, 0.0, 0);
  mapf::init_apoint(g, 1, 3.0, 4.0, 0);
  mapf::init_apoint(g, 2, 1.0, 1.0, -1);  // another group
  mapf::link(g, 0, 1, -1.0);
  // The two directions are separate links with their own costs: 0 to 1 costs the straight 5.0, 1
  // to 0 costs the given 2.5. The walk 0, 1, 0 in the table therefore measures 7.5 and not 10.
  mapf::link(g, 1, 0, 2.5);

  struct Case {
    const char* what;
    double got;
    double expected;
  };
  // The calls run while this table is built, so the graph must already hold its points and links
  // here; the loop below only compares. Points 0 and 1 form a 3-4-5 triangle, hence dist 5 and
  // manh 3 + 4 = 7.
  const Case cases[] = {
      {"negative cost stores the straight distance", mapf::edge(g, 0, 1), 5.0},
      {"an explicit cost is kept", mapf::edge(g, 1, 0), 2.5},
      {"edge to itself is 0 even without links", mapf::edge(g, 3, 3), 0.0},
      {"no link is unreachable", mapf::edge(g, 0, 2), mapf::kUnreachable},
      {"dist", mapf::dist(g, 0, 1), 5.0},
      {"manh", mapf::manh(g, 0, 1), 7.0},
      {"dist across keys", mapf::dist(g, 0, 2), mapf::kUnreachable},
      {"manh across keys", mapf::manh(g, 1, 2), mapf::kUnreachable},
      {"getx", mapf::getx(g, 1), 3.0},
      {"gety", mapf::gety(g, 1), 4.0},
      {"path length", mapf::path_length(g, Path{0, 1, 0}), 7.5},
      {"empty path length", mapf::path_length(g, Path{}), mapf::kUnreachable},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.expected) << c.what;

  EXPECT_TRUE(mapf::have(g, 3, 3));
  EXPECT_TRUE(mapf::have(g, 0, 1));
  EXPECT_FALSE(mapf::have(g, 0, 2));
  EXPECT_FALSE(mapf::all_active(g));
  mapf::init_apoint(g, 3, 9.0, 9.0, 0);
  EXPECT_TRUE(mapf::all_active(g));
  // A graph with no points counts as fully active, since no point in it is uninitialised.
  EXPECT_TRUE(mapf::all_active(PointGraph(0)));
}

TEST(MapfPointGraph, AstarEndsAndUnreachableTargets) {
  // 0 - 1 - 2, and 3 that has only an outgoing link.
  Layout layout = mapf_test::corridor(3);
  layout.points.emplace_back(5.0, 5.0);
  auto g = makeGraph(layout);
  // Added by hand because makeGraph lays each road in both directions. With only this outgoing
  // link, point 3 can start a search but can never be reached by one.
  mapf::link(*g, 3, 0, -1.0);

  EXPECT_EQ(mapf::astar(*g, 1, 1, false), (Path{1}));
  EXPECT_EQ(mapf::astar(*g, 0, 2, false), (Path{0, 1, 2}));
  EXPECT_EQ(mapf::astar(*g, 3, 2, false), (Path{3, 0, 1, 2}));
  // An unreachable target gives an empty path, not an exception, and astar_length turns the same
  // case into kUnreachable.
  EXPECT_TRUE(mapf::astar(*g, 0, 3, false).empty());
  EXPECT_DOUBLE_EQ(mapf::astar_length(*g, 0, 3, false), mapf::kUnreachable);
  EXPECT_DOUBLE_EQ(mapf::astar_length(*g, 0, 2, false), 2.0);
}

TEST(MapfPointGraph, AstarBreaksEqualKeysBySmallerIndex) {
  // A diamond from (0,0) to (2,0) over (1,1) and (1,-1): both routes cost
  // the same, so the route over the smaller index wins, whichever side it is.
  struct Case {
    double upperY;  // y of point 1; point 2 is the mirror image
    Path expected;
  };
  const Case cases[] = {{1.0, Path{0, 1, 3}}, {-1.0, Path{0, 1, 3}}};
  for (const Case& c : cases) {
    Layout layout;
    layout.points = {{0, 0}, {1, c.upperY}, {1, -c.upperY}, {2, 0}};
    // Each route costs twice the square root of 2, about 2.83. The roads over point 2 are listed
    // before those over point 1, so a search that favoured the first link added would return 0, 2,
    // 3 and fail.
    layout.roads = {{0, 2}, {0, 1}, {2, 3}, {1, 3}};
    EXPECT_EQ(mapf::astar(*makeGraph(layout), 0, 3, false), c.expected) << c.upperY;
  }
}

TEST(MapfPointGraph, RemovedPointIsCrossedOnlyWhenAllowed) {
  // Short way 0 - 1 - 2 over removed point 1, long way 0 - 3 - 4 - 2.
  Layout layout;
  // The short way costs 1 + 1 = 2 and the long way 2 + 2 + 2 = 6, so taking the long way can only
  // come from avoiding point 1, not from a tie.
  layout.points = {{0, 0}, {1, 0}, {2, 0}, {0, 2}, {2, 2}};
  layout.roads = {{0, 1}, {1, 2}, {0, 3}, {3, 4}, {4, 2}};
  auto g = makeGraph(layout);
  mapf::set_remove(*g, 1);

  EXPECT_EQ(mapf::astar(*g, 0, 2, true), (Path{0, 1, 2}));
  EXPECT_EQ(mapf::astar(*g, 0, 2, false), (Path{0, 3, 4, 2}));

  mapf::Worker worker;
  // The cached search behaves like astar with its last argument true: it goes through the removed
  // point, and its length is that of the short way.
  EXPECT_EQ(mapf::orgn(worker, 0, 2, g.get()).path, (Path{0, 1, 2}));
  EXPECT_DOUBLE_EQ(mapf::orgn(worker, 0, 2, g.get()).length, 2.0);

  // Key points follow the search that avoids removed points.
  auto agents = mapf_test::makeAgents(layout, {{0, 2}});
  // makeAgents builds a new graph for each agent, so the removal made on g above does not carry
  // over and has to be repeated on the agent's own graph.
  mapf::set_remove(*agents[0].graph, 1);
  mapf::Population pop(4, 3, 1, 5);
  mapf::build_keypoints(agents, pop);
  EXPECT_TRUE(mapf::is_inpath(*agents[0].graph, 3));
  EXPECT_FALSE(mapf::is_inpath(*agents[0].graph, 1));
}

TEST(MapfPointGraph, PathCacheKeepsGraphsWithDifferentLinksApart) {
  // Same points; one graph has a direct link 0 -> 2, the other does not.
  Layout layout = mapf_test::corridor(3);
  auto plain = makeGraph(layout);
  auto shortcut = makeGraph(layout);
  // The direct link costs 2, the same as 0 - 1 - 2. An entry served for the wrong graph would thus
  // have the right length, which is why the checks below compare paths.
  mapf::link(*shortcut, 0, 2, -1.0);
  auto twin = makeGraph(layout);
  // The layouts are refreshed after the extra link is in, so that they describe the final links.
  // Equal links must give equal layouts even in separate graph objects.
  plain->refreshLayout();
  shortcut->refreshLayout();
  twin->refreshLayout();
  EXPECT_EQ(plain->layout(), twin->layout());
  EXPECT_NE(plain->layout(), shortcut->layout());

  mapf::Worker worker;
  EXPECT_EQ(mapf::orgn(worker, 0, 2, plain.get()).path, (Path{0, 1, 2}));
  EXPECT_EQ(mapf::orgn(worker, 0, 2, shortcut.get()).path, (Path{0, 2}));
  EXPECT_EQ(mapf::orgn(worker, 0, 2, twin.get()).path, (Path{0, 1, 2}));
  // Three questions leave two entries: twin has the same layout as plain and reuses its path,
  // while shortcut needs its own.
  EXPECT_EQ(worker.cache.mainSize(), 2u);
}

TEST(MapfPointGraph, WorkersShareTheirSearchesThroughTheStoreWhichStaysBounded) {
  auto graph = makeGraph(mapf_test::corridor(6));
  graph->refreshLayout();
  mapf::SharedPathStore store;
  mapf::Worker first;
  mapf::Worker second;
  first.shared = second.shared = &store;
  EXPECT_EQ(mapf::orgn(first, 0, 5, graph.get()).path, (Path{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mapf::orgn(second, 0, 5, graph.get()).length, 5.0);  // from the store
  EXPECT_EQ(store.size(), 1u);
  // An answer that came from the store is also kept in the worker's own cache, while the store
  // still holds a single entry for the pair.
  EXPECT_EQ(second.cache.mainSize(), 1u);

  // Many more pairs than it may hold: every shard is cut back in time.
  const std::size_t points = 2 * mapf::SharedPathStore::kShards * mapf::SharedPathStore::kShardLimit;
  PointGraph loose(points);
  // These points have no links. The lookups below ask for the way from each point to itself, which
  // needs none, so filling the store with distinct pairs stays cheap.
  for (std::size_t i = 0; i < points; ++i) mapf::init_apoint(loose, i, static_cast<double>(i), 0.0, 0);
  loose.refreshLayout();
  mapf::CachedPath out;
  for (std::size_t i = 0; i < points; ++i) store.lookup(loose, i, i, out);
  // There are twice as many distinct pairs as the limit allows, so a store that dropped nothing
  // would exceed it. The last lookup must still return its own path after the cuts.
  EXPECT_LE(store.size(), mapf::SharedPathStore::kShards * mapf::SharedPathStore::kShardLimit);
  EXPECT_EQ(out.path, (Path{points - 1}));
}

TEST(MapfPointGraph, SeesAndConflictRules) {
  // Points: 0 (0,0), 1 (1,0), 2 (0.5,0.3) linked only far round, 3 leaves point at (0,0.15).
  Layout layout;
  // The roads lead from 0 to 2 over 1 and 4, about 1 + 20.02 + 19.71 = 40.7 m, although the two
  // points lie only 0.58 m apart. The conflict cases rely on this gap between straight and network
  // distance.
  layout.points = {{0, 0}, {1, 0}, {0.5, 0.3}, {0, 0.15}, {0, 20}, {0, 40}};
  layout.roads = {{0, 1}, {1, 4}, {4, 2}, {0, 3}};
  auto agents = mapf_test::makeAgents(layout, {{0, 1}, {1, 0}, {4, 4}, {5, 5}, {6, 6}});
  // The flag is set on both graphs because each agent carries its own copy of the site.
  mapf::set_leaves(*agents[0].graph, 3);
  mapf::set_leaves(*agents[1].graph, 3);
  agents[0].safetyDistance = 0.9;
  // The mean of 0.9 and 1.3 is 1.1. The pair 1.0 m apart lies outside agent 0's own 0.9 but inside
  // the mean, so that case shows that both agents' distances count.
  agents[1].safetyDistance = 1.3;  // mean radius 1.1
  agents[4].start = 6;              // the point count: no start

  struct SeeCase {
    std::size_t a;
    std::size_t b;
    bool expected;
  };
  const SeeCase sees[] = {
      {0, 1, true},   // linked and close
      {0, 2, false},  // 20 m apart, vision 15
      {2, 3, false},  // 20 m apart, not linked
      {0, 4, false},  // b has no start
      {4, 4, false},  // no start, not even itself
  };
  for (const SeeCase& c : sees) EXPECT_EQ(mapf::sees(agents[c.a], agents[c.b]), c.expected) << c.a << "," << c.b;
  agents[2].vision = 25.0;
  EXPECT_TRUE(mapf::sees(agents[0], agents[2]));  // the larger vision counts
  // Put back to 15 before the next check, so that a larger vision left over from this one cannot
  // be what makes an agent visible.
  agents[2].vision = 15.0;
  mapf::set_switpt(*agents[0].graph, 0);
  // Agent 3 starts on point 5, 40 m from agent 0 and far beyond a vision of 15, so only the
  // map-switch flag on agent 0's start can make this true.
  EXPECT_TRUE(mapf::sees(agents[0], agents[3]));  // a map-switch start sees everyone

  mapf::Worker worker;
  struct ConflictCase {
    const char* what;
    std::size_t p;
    std::size_t q;
    bool physical;
    bool expected;
  };
  const ConflictCase conflicts[] = {
      {"same point", 4, 4, false, true},
      {"1.0 apart on a link, radius 1.1", 0, 1, false, true},
      {"0.58 straight but 22 m along the network", 0, 2, false, false},
      {"0.58 straight counts with physical collision", 0, 2, true, true},
      {"0.15 from a leaves point, radius 0.2", 0, 3, false, true},
      {"1.0 from a leaves point, radius 0.2", 1, 3, false, false},
  };
  for (const ConflictCase& c : conflicts) {
    agents[0].physicalCollision = c.physical;
    EXPECT_EQ(mapf::conflict(worker, agents[0], agents[1], c.p, c.q), c.expected) << c.what;
  }

  mapf::Population pop(2, 3, agents.size(), layout.points.size());
  mapf::detect(pop, agents);
  // Agent 0 still starts on the map-switch point here. Agent 4 has no start and is the one left
  // inactive.
  EXPECT_EQ(pop.active, (std::vector<bool>{true, true, true, true, false}));
}

TEST(MapfPointGraph, KeyPointsStartGenesAndFlags) {
  // Corridor 0..5; three agents go 4 -> 0 and one goes 0 -> 4; agent 4 has no target.
  const Layout layout = mapf_test::corridor(6);
  // The last agent's target 6 equals the point count, which means no target; valid points are 0 to
  // 5.
  auto agents = mapf_test::makeAgents(layout, {{0, 4}, {4, 0}, {4, 0}, {4, 0}, {5, 6}});
  mapf::Population pop(3, 4, agents.size(), layout.points.size());
  // Point 5 lies on no agent's route, so the flag survives only if build_keypoints fails to clear
  // old ones.
  mapf::set_inpath(*agents[0].graph, 5);  // stale flag from an earlier run
  mapf::build_keypoints(agents, pop);

  for (std::size_t u = 0; u < pop.current.size(); ++u) {
    for (std::size_t a = 0; a < agents.size(); ++a) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Candidates 0 and 2 carry each agent's target in their last gene, and candidate 1 is
        // empty throughout. Gene 6, the point count, is the empty gene; for the agent without a
        // target both branches give 6.
        const mapf::Gene expected = (u % 2 == 0 && k == 3) ? agents[a].target : 6;
        EXPECT_EQ(pop.current[u].at(a, k), expected) << u << "," << a << "," << k;
      }
    }
  }
  // One entry per agent that has a target, in agent order and with duplicates kept: 0 appears
  // three times and the last agent adds nothing.
  EXPECT_EQ(pop.targets, (std::vector<std::size_t>{4, 0, 0, 0}));
  // Point 5 is a key point although the loop below expects it not to be flagged as in a path, so
  // the two sets must not be treated as one.
  EXPECT_EQ(pop.keyPoints, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  for (const auto& agent : agents) {
    const PointGraph& g = *agent.graph;
    for (std::size_t p = 0; p < 6; ++p) {
      // The flags must be the same in every agent's graph, including that of the agent without a
      // target, and not only in the graphs whose agents use the points.
      EXPECT_EQ(mapf::is_inpath(g, p), p <= 4) << p;
      // Steps 4->3 ... 1->0 are taken three times; their reverse once: the
      // forward agent's step targets are busier.
      EXPECT_EQ(mapf::is_busier(g, p), p >= 1 && p <= 4) << p;
    }
  }
}

TEST(MapfPointGraph, FailedChecksThrowTheOperationsName) {
  // Point 2 exists but is never initialised, while index 3 is out of range. The cases use both
  // ways in which a point can be unusable.
  PointGraph g(3);
  mapf::init_apoint(g, 0, 0, 0, 0);
  mapf::init_apoint(g, 1, 1, 0, 0);
  mapf::Worker worker;
  // Two candidates, three genes, one agent and three points. The cases below fail by not matching
  // these sizes, such as two agents for a population of one, or candidate index 2 when the last is
  // 1.
  mapf::Population pop(2, 3, 1, 3);
  std::vector<mapf::Agent> noAgents;
  std::vector<mapf::Agent> twoAgents(2);
  std::vector<double> scores(3);
  std::vector<Path> paths;
  double cost = 0.0;
  mapf::GeneticWorkspace optimiser;

  // The place is compared as text along with the name because one operation can have several
  // checks: link reports 227 when its first point is bad and 228 when its second is.
  struct Case {
    const char* name;
    const char* place;
    std::function<void()> call;
  };
  // The calls are wrapped in lambdas so that each runs inside the try block below; made directly
  // while the table is built, the first would throw out of the test.
  const Case cases[] = {
      {"init_apoint", "216", [&] { mapf::init_apoint(g, 3, 0, 0, 0); }},
      {"link", "227", [&] { mapf::link(g, 2, 0, 1.0); }},
      {"link", "228", [&] { mapf::link(g, 0, 2, 1.0); }},
      {"edge", "201", [&] { mapf::edge(g, 0, 3); }},
      {"have", "196", [&] { mapf::have(g, 3, 0); }},
      {"dist", "184", [&] { mapf::dist(g, 0, 3); }},
      {"manh", "190", [&] { mapf::manh(g, 3, 0); }},
      {"getx", "206", [&] { mapf::getx(g, 3); }},
      {"gety", "207", [&] { mapf::gety(g, 3); }},
      {"astar", "234", [&] { mapf::astar(g, 0, 3, true); }},
      {"is_remove", "MAPF_DEF_APOINT_PROPERTIES", [&] { mapf::is_remove(g, 3); }},
      {"set_busier", "MAPF_DEF_APOINT_PROPERTIES", [&] { mapf::set_busier(g, 3); }},
      {"orgn", "304", [&] { mapf::orgn(worker, 0, 1, nullptr); }},
      {"orgn", "304", [&] { mapf::orgn(worker, 0, 3, &g); }},
      {"detect", "443", [&] { mapf::detect(pop, twoAgents); }},
      {"build_keypoints", "570", [&] { mapf::build_keypoints(noAgents, pop); }},
      {"operator []", "430", [&] { pop[2]; }},
      {"reinit", "455", [&] { mapf::reinit(pop, 2); }},
      {"shrink", "531", [&] { mapf::shrink(pop, scores, cost); }},
      {"fit_decode_core", "650", [&] { mapf::fit_decode_core(twoAgents, pop, 0, worker, paths, cost); }},
      {"operator ()", "812", [&] { optimiser(noAgents, 7, 1.2); }},
      {"operator ()", "812", [&] { optimiser(twoAgents, 7, 1.2); }},  // agents without graphs
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only if the call returned normally. It records a failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const mapf::MapfError& e) {
      EXPECT_STREQ(e.what(), c.name);
      EXPECT_EQ(e.place(), c.place) << c.name;
    }
  }
}

}  // namespace
