// The robots' re-planning searches run ahead in parallel before their task
// steps, on a generated fleet of 100 robots driving to far points of a grid
// over many passes with changing cost raises (search noise off): every
// robot's step must come out as the plain sequential steps give it (its
// path, its tasks, its order state, the log lines but for search times),
// also when the costs change between the searches run ahead and the steps,
// which must then search again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/fleet_site.h"
#include "support/site_builder.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::PathKey;

// What a robot's task step left behind.
struct Outcome {
  std::vector<int32_t> nextPath;
  std::vector<std::string> tasks;  // each task as sent
  int orderState = 0;
  bool operator==(const Outcome& o) const {
    return nextPath == o.nextPath && tasks == o.tasks && orderState == o.orderState;
  }
};

// The robots' steps of a pass and the log lines they wrote, the search
// times taken out.
struct StepResult {
  std::map<std::string, Outcome> robots;
  std::vector<std::string> log;
};

std::vector<PathKey> edgesOf(const std::vector<int32_t>& path, size_t from, size_t count) {
  std::vector<PathKey> edges;
  for (size_t i = from; i + 1 < path.size() && edges.size() < count; ++i) edges.push_back({path[i], path[i + 1]});
  return edges;
}

class ReplanAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loadFleetSite(h, site, error)) << error;
    d().m_topology.setNoiseSource([] { return 0; });
    d().MAPF.set(false);
    std::mt19937 random(7);
    const int points = site.columns * site.columns;
    std::vector<int> order(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (int r = 0; r < site.robots; ++r) {
      // From a point to one at least half the grid away, first along the
      // row, then the column.
      const int from = order[static_cast<size_t>(r)];
      int to = order[static_cast<size_t>(points - 1 - r)];
      const int fc = from % site.columns, fr = from / site.columns;
      if (std::abs(to % site.columns - fc) + std::abs(to / site.columns - fr) < site.columns / 2) {
        to = (site.columns - 1 - fr) * site.columns + (site.columns - 1 - fc);
      }
      std::vector<int> walk{from};
      while (walk.back() % site.columns != to % site.columns) walk.push_back(walk.back() + (to % site.columns > walk.back() % site.columns ? 1 : -1));
      while (walk.back() != to) walk.push_back(walk.back() + (to > walk.back() ? site.columns : -site.columns));
      drive(gridRobotId(r), walk, gridPointName(0, to));
    }
  }

  VyrDispatcher& d() { return h.dispatcher(); }

  // The robot follows `walk` (grid indices) to a block at `location`.
  void drive(const std::string& name, const std::vector<int>& walk, const std::string& location) {
    Robot& robot = h.robot(name);
    const std::string id = "o-" + name;
    nlohmann::json request = {{"id", id}, {"blocks", {{{"blockId", "b1"}, {"location", location}}}}};
    d().m_order_manager.addOrder(request, ChargeType::NORMAL);
    RobotOrder& order = *d().m_order_manager.getOrder(id);
    Block block;
    block.blockId = "b1";
    block.location = location;
    block.operation = "Wait";
    order.blocks["b1"] = block;
    order.currentBlockIndex = 0;
    order.state = ORDERSTATE::RUNNING;
    robot.curOrderId = id;
    robot.underControl = true;
    robot.dispatchState = ORDERSTATE::RUNNING;
    TaskDispatcher& tasks = robot.taskDispatcher;
    tasks.m_new_block = false;
    tasks.m_block = block;
    tasks.m_step = TaskDispatcher::FOLLOW_PATH;
    tasks.m_order_state = ORDERSTATE::RUNNING;
    tasks.m_next_path.clear();
    for (const int point : walk) {
      int32_t pointId = -1;
      robot.getIdByLm(gridPointName(0, point), pointId);
      tasks.m_next_path.push_back(pointId);
    }
  }

  // A pass's raises: about a third of the robots hold the first edges of
  // their paths, some by more.
  struct Raise {
    std::string robot;
    std::vector<PathKey> edges;
    double cost;
  };
  std::vector<Raise> drawRaises(std::mt19937& random) {
    std::vector<Raise> raises;
    for (auto& [name, robot] : d().m_robots) {
      const int draw = std::uniform_int_distribution<int>(0, 8)(random);
      if (draw < 3) raises.push_back({name, edgesOf(robot.taskDispatcher.m_next_path, 0, 2 + draw), 3.0 + draw});
    }
    return raises;
  }
  void apply(const std::vector<Raise>& raises) {
    d().m_topology.resetRobotMaps();
    for (const Raise& raise : raises) d().m_topology.updateCostByPath(raise.robot, raise.edges, raise.cost);
  }

  // Every robot's task step, after the searches run ahead or not; `between`
  // runs after them, before the steps.
  template <typename Between>
  StepResult steps(bool ahead, Between between) {
    d().m_replan_ahead = ahead;
    h.log.clear();
    d().prefetchReplans();
    between();
    for (auto& entry : d().m_robots) entry.second.runTask();
    d().m_topology.dropPrefetchedReplans();
    StepResult result;
    const std::regex searchTime("AStartBasedOnPathCost\\|[^|\\]]*");
    for (const auto& line : h.log.lines()) {
      result.log.push_back(std::regex_replace(line.message, searchTime, "AStartBasedOnPathCost|t"));
    }
    for (auto& [name, robot] : d().m_robots) {
      Outcome& out = result.robots[name];
      out.nextPath = robot.taskDispatcher.m_next_path;
      for (const RobotMoveTask& task : robot.taskDispatcher.m_task_list) out.tasks.push_back(task.toJSON().dump());
      out.orderState = static_cast<int>(robot.taskDispatcher.m_order_state);
      robot.taskDispatcher.recycleTasks();
    }
    return result;
  }

  // Passes of the fleet: each the sequential steps on a copy of the robots
  // and the topology, then the steps with the searches run ahead on the
  // same state, compared robot by robot. The robots move on by a point
  // now and then. `between(pass)` changes costs after the searches ahead.
  template <typename Between>
  void comparePasses(int passes, Between between) {
    std::mt19937 random(11);
    int replanned = 0;
    for (int pass = 0; pass < passes; ++pass) {
      const std::vector<Raise> raises = drawRaises(random);
      apply(raises);
      const std::map<std::string, Robot> robots = d().m_robots;
      const qlm::algorithm::AstarTopology topology = d().m_topology;
      const StepResult plain = steps(false, [&] { between(pass); });
      d().m_robots = robots;
      d().m_topology = topology;
      // The copy's table of raises still points into the tables it was
      // copied from: the raises are made again.
      apply(raises);
      const StepResult ahead = steps(true, [&] { between(pass); });
      for (const auto& [name, expected] : plain.robots) {
        SCOPED_TRACE("pass " + std::to_string(pass) + " robot " + name);
        const Outcome& got = ahead.robots.at(name);
        EXPECT_EQ(got.nextPath, expected.nextPath);
        EXPECT_EQ(got.tasks, expected.tasks);
        EXPECT_EQ(got.orderState, expected.orderState);
        if (!expected.tasks.empty()) ++replanned;
      }
      EXPECT_EQ(ahead.log, plain.log) << "pass " << pass;
      for (auto& entry : d().m_robots) {
        std::vector<int32_t>& path = entry.second.taskDispatcher.m_next_path;
        if (path.size() > 3 && std::uniform_int_distribution<int>(0, 2)(random) == 0) path.erase(path.begin());
      }
    }
    // The fleet took other routes now and then.
    EXPECT_GT(replanned, passes);
  }

  FleetSite site;
  DispatcherHarness h;
};

TEST_F(ReplanAheadTest, StepsTakeTheSearchesRunAheadAndComeOutAsSequentialSteps) {
  comparePasses(12, [](int) {});
  const auto& counts = d().m_topology.prefetchCounts();
  // Most searches ahead are taken; none is stale, as nothing changes them.
  EXPECT_GT(counts.run, 300u);
  EXPECT_EQ(counts.taken, counts.run);
  EXPECT_EQ(counts.stale, 0u);
}

TEST_F(ReplanAheadTest, CostsChangedAfterTheSearchesAheadMakeTheStepsSearchAgain) {
  // Every other pass, after the searches ahead, something outside the
  // fleet holds the edges just ahead of a third of the robots.
  comparePasses(12, [this](int pass) {
    if (pass % 2 == 0) return;
    int n = 0;
    for (auto& [name, robot] : d().m_robots) {
      if (n++ % 3 != pass % 3) continue;
      d().m_topology.updateCostByPath("WMS", edgesOf(robot.taskDispatcher.m_next_path, 1, 3), 50.0);
    }
  });
  const auto& counts = d().m_topology.prefetchCounts();
  EXPECT_GT(counts.taken, 100u);
  EXPECT_GT(counts.stale, 50u);
  EXPECT_EQ(counts.taken + counts.stale, counts.run);
}

}  // namespace
}  // namespace dispatcher_test
