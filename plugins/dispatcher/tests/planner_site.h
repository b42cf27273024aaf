// A small site for the multi-agent planner's tests, with its dispatcher
// set up and the planner's options made reproducible (fixed seed, one
// worker, a small generation cap), and the calls that place robots, give
// them orders and paths, and put a solution of the test's own into a
// planning run.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "support/test_plugins.h"
#include "traffic/mapf_steps.h"

namespace dispatcher_test {

using mapf::AgentTask;
using mapf::MapfContext;

constexpr double kRadius = 0.4;
constexpr double kSafety = 2.0 * kRadius + 0.1;

// Group "G" (R1, R2) on map m1:
//   SM6 (0,2)
//    |
//   LM1 (0,0) - LM2 (2,0) - LM3 (4,0) - LM4 (6,0) - CP5 (8,0)
//    |
//   LM7 (0,-2), the bin "Bin-1"
// with the mutex region "Mutex-4" round LM4; group "H" (R3) on map m3:
// LM11 (0,10) - LM12 (2,10). The block group "BG" names the region, LM12
// and a name that is neither.
class PlannerSite {
 public:
  PlannerSite() {
    SiteBuilder site;
    site.group("G", {"R1", "R2"}).group("H", {"R3"});
    MapBuilder m1("m1");
    m1.point("LM1", 0, 0).point("LM2", 2, 0).point("LM3", 4, 0).point("LM4", 6, 0).point("CP5", 8, 0);
    m1.point("SM6", 0, 2).point("LM7", 0, -2);
    m1.road("LM1", "LM2").road("LM2", "LM3").road("LM3", "LM4").road("LM4", "CP5").road("LM1", "SM6").road("LM7", "LM1");
    m1.bin("Bin-1", "LM7");
    const std::string m3 = MapBuilder("m3").point("LM11", 0, 10).point("LM12", 2, 10).road("LM11", "LM12").text();
    for (const char* r : {"R1", "R2"}) {
      site.robotModel(r, robotModelJson("circle", 0, 0, 0, kRadius)).robotMap("A", r, "m1.smap", m1.text());
    }
    site.robotModel("R3", robotModelJson("circle", 0, 0, 0, kRadius)).robotMap("A", "R3", "m3.smap", m3);
    site.region("A", "MutexRegion", "Mutex-4", {{5.5, -0.5}, {6.5, -0.5}, {6.5, 0.5}, {5.5, 0.5}});
    site.blockGroup("BG", {"Mutex-4", "LM12", "Nowhere"});
    std::string error;
    if (!h.setScene(site.archive(), error)) throw std::runtime_error(error);
    h.startPhase();
    MapfContext& context = MapfContext::instance();
    context.options = mapf::GeneticWorkspace::Options();
    context.options.seed = 20261214;
    context.options.workerCount = 1;
    context.options.generationCap = 30;
  }

  VyrDispatcher& d() { return h.dispatcher(); }
  MapfContext& context() { return MapfContext::instance(); }
  qlm::algorithm::TopoGraph& topology(const std::string& group) { return d().m_topology.groups.at(group); }
  uint64_t index(uint32_t id) { return context().indexOfPoint.at(id); }
  mapf::PointGraph& graphOf(const std::string& robot) { return *context().graphs.at(context().agentOfRobot.at(robot)); }

  // Runs the initialisation as a pass with MAPF on does after a scene load.
  void initialise() {
    d().m_mapf_init_pending = true;
    mapf::MAPF_INITIALIZATION(&d());
  }
  // Robot `name` stands on the edge from `from` to `to`, under control.
  void place(const std::string& name, int32_t from, int32_t to, double fraction) {
    Robot& robot = h.robot(name);
    robot.topoPositions = {{from, to, fraction}};
    robot.underControl = true;
    robot.dispatchable = kDispatchable;
    const auto& lm = topology(robot.group).landmarks.at(fraction > 0.5 ? to : from);
    robot.x = lm.x;
    robot.y = lm.y;
  }
  // The robot holds `points` as move tasks it was sent.
  void hold(const std::string& name, const std::vector<int32_t>& points) {
    std::vector<RobotMoveTask> tasks;
    for (size_t k = 1; k < points.size(); ++k) {
      RobotMoveTask task;
      task.source_point_id = points[k - 1];
      task.target_point_id = points[k];
      task.task_id = "t" + std::to_string(k);
      tasks.push_back(task);
    }
    h.robot(name).taskExcutor.m_excutor_list = tasks;
    h.robot(name).taskExcutor.m_out_list = tasks;
  }
  // An order `id` of one block at `location` becomes the robot's current
  // order, running.
  void giveOrder(const std::string& name, const std::string& id, const std::string& location) {
    nlohmann::json request = {{"id", id}, {"blocks", {{{"blockId", "b1"}, {"location", location}}}}};
    d().m_order_manager.addOrder(request, ChargeType::NORMAL);
    RobotOrder& order = *d().m_order_manager.getOrder(id);
    order.blocks["b1"].location = location;
    order.currentBlockIndex = 0;
    Robot& robot = h.robot(name);
    robot.curOrderId = id;
    robot.nextOrderId = id;
    robot.dispatchState = ORDERSTATE::RUNNING;
  }

  // The planning runs from now on take `paths` (point indices, one path
  // per agent) as the optimiser's solution, with `bestCost`.
  void solveWith(const std::vector<std::vector<size_t>>& paths, double bestCost = 0.0) {
    mapf::plannerSteps().solve = [paths, bestCost](mapf::GeneticWorkspace& optimiser,
                                                   const std::vector<mapf::Agent>&, size_t, double) {
      optimiser.paths.assign(paths.begin(), paths.end());
      optimiser.bestCost = bestCost;
    };
  }
  // The same with the paths as point ids.
  void solveWithIds(const std::vector<std::vector<uint32_t>>& ids, double bestCost = 0.0) {
    std::vector<std::vector<size_t>> paths;
    for (const auto& path : ids) {
      paths.emplace_back();
      for (uint32_t id : path) paths.back().push_back(index(id));
    }
    solveWith(paths, bestCost);
  }

  DispatcherHarness h;
};

}  // namespace dispatcher_test
