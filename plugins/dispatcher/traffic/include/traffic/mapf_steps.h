// The multi-agent planner as the dispatch pass drives it: its process-wide
// context and its cycle steps.
//
// The robot phase (VyrDispatcher::runOrder) calls the steps through
// mapf::plannerSteps(), which holds the real steps unless a test replaced
// them; every step may throw (mapf::MapfError, mapf::LookupMiss), and
// runOrder catches what they throw. The steps read and write the context
// and the dispatcher's m_mapf_init_pending / m_mapf_not_ready.
//
// MAPF_INITIALIZATION (mapf_steps.cpp) builds the planner's picture of the
// site once per scene or option change; MAPF_AGENT_LOCATION (same file)
// updates every agent from its robot on each pass; MAPF_MULTIPATH_PLAN
// (mapf_run.cpp) runs the optimiser, accepts the solution step by step and
// hands the accepted paths to the robots' task dispatchers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapf/agent.h"
#include "mapf/genetic_workspace.h"
#include "mapf/point_graph.h"

class DispatchSite;
struct CircularWait;

namespace mapf {

// The block an agent works on.
struct AgentTask {
  static constexpr uint32_t TASK_NONE = 0;       // no block to plan
  static constexpr uint32_t TASK_NEW = 1;        // a new block was taken over
  static constexpr uint32_t TASK_RUNNING = 2;    // the block is driven by planner paths
  static constexpr uint32_t TASK_FINISHING = 3;  // the last part was handed over, or the block is released

  std::string key = "MAPF ID None <&*@%$^&*%>";  // "order:<id>, block:<id>"
  int64_t target = -1;                           // point index of the block's target
  uint32_t state = TASK_NONE;
};

// One point of the planner's graph.
struct MapPoint {
  uint32_t id = 0;  // the site's point id
  std::string name;
};

// The planner's process-wide state. Agents are numbered in the order the
// dispatcher's robot map iterates (by name); points in the order
// MAPF_INITIALIZATION first meets them.
class MapfContext {
 public:
  static MapfContext& instance();

  bool ready = false;  // holds planning data
  GeneticWorkspace optimiser;
  std::vector<Agent> agents;
  std::vector<std::shared_ptr<PointGraph>> graphs;  // one per agent, shared with its Agent
  std::vector<AgentTask> tasks;
  std::vector<MapPoint> points;
  std::vector<uint64_t> idleCycles;
  std::unordered_map<uint32_t, uint64_t> indexOfPoint;
  std::unordered_map<uint32_t, std::string> nameOfPoint;
  std::unordered_map<uint64_t, std::string> robotOfAgent;
  std::unordered_map<std::string, uint64_t> agentOfRobot;
  std::unordered_map<std::string, std::set<uint32_t>> blockGroupPoints;
  std::ostringstream failedRobots;   // robots not planned in a run (error 52119)
  std::ostringstream blockedRobots;  // robots left blocked by a run (error 52120)
  // What every MAPF_CLEAR builds its new workspace with: the production
  // defaults; tests set a seed, a worker count and a small generation cap.
  // The seed also drives the choice of "MAPF TESTING TARGET" points.
  GeneticWorkspace::Options options;
  // When this pass's agent update began, and the seconds the last planning
  // run took beyond its optimiser: the optimiser gets what is left of
  // MAPF-TimeLimit after both.
  std::chrono::steady_clock::time_point updateStarted = std::chrono::steady_clock::now();
  double budgetReserve = 0.0;

 private:
  MapfContext() = default;
};

// A miss in one of the planner's look-up tables (point id -> index or
// name, robot -> agent, an order's block): what() is the look-up's number,
// which tells the place of the look-up.
class LookupMiss : public std::exception {
 public:
  explicit LookupMiss(uint64_t place);
  uint64_t place() const { return place_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  uint64_t place_;
  std::string text_;
};

// The point index and name of a site point id; LookupMiss(place) when the
// planner does not know the id.
uint64_t pointIndex(uint32_t pointId, uint64_t place);
const std::string& pointName(uint32_t pointId, uint64_t place);

// The cycle steps (each with the dispatcher; see the file comment).
void MAPF_INITIALIZATION(DispatchSite* dispatcher);
void MAPF_AGENT_LOCATION(DispatchSite* dispatcher);
void MAPF_MULTIPATH_PLAN(DispatchSite* dispatcher);
// Empties the context and clears `ready`.
void MAPF_CLEAR();
// The point ids of the edge the robot stands on.
void MAPF_ROBOT_POSITION(DispatchSite* dispatcher, const std::string& robot, uint32_t& near, uint32_t& far);
// Enters every member of each block group holding `pointId` into `occupancy`
// (point id -> agent index) with `agent`.
void markBlockGroups(std::unordered_map<uint32_t, uint64_t>& occupancy, uint32_t pointId, uint64_t agent);

// After the circular waits of a pass are reported (`rings`, the wait-for
// graph's cycles): a robot on a ring that the planner holds (it has no
// blocked text of the executor's) shows the ring as its blocked text (52106).
void showHeldRobotsOnRings(DispatchSite* dispatcher, const std::vector<CircularWait>& rings);

// After that: a robot on a ring that holds a path the executor has sent
// none of (the executor stops it before its first move) gives that path
// up, so that the next planning run plans it afresh from where it stands
// instead of keeping the way the ring waits for. A path already sent
// cannot be called back and stays, and so does one whose last piece was
// handed over (the block would read as done where the robot stands).
void giveUpUnsentPathsOnRings(DispatchSite* dispatcher, const std::vector<CircularWait>& rings);

// The acceptance stage of a planning run on a given solution: agent i's
// solution path `solution[i]` and the path its robot holds `held[i]` (point
// ids), the agents as the agent update left them in `located` and as the
// run starts them in the context. Returns the accepted path of each agent.
// LookupMiss when the sizes do not match the agents.
std::vector<std::vector<uint32_t>> acceptSolution(DispatchSite* dispatcher, const std::vector<Agent>& located,
                                                  const std::vector<std::vector<uint32_t>>& solution,
                                                  const std::vector<std::vector<int32_t>>& held);

// Runs the optimiser of a planning run on the agents with the step limit
// and the time limit (seconds); the result is left in `optimiser`.
void runOptimiser(GeneticWorkspace& optimiser, const std::vector<Agent>& agents, std::size_t steps, double timeLimit);

// The steps the robot phase calls, and the solver the planning run calls
// (tests put in a solution of their own there).
struct PlannerSteps {
  std::function<void(DispatchSite*)> initialization = MAPF_INITIALIZATION;
  std::function<void(DispatchSite*)> agentLocation = MAPF_AGENT_LOCATION;
  std::function<void(DispatchSite*)> multipathPlan = MAPF_MULTIPATH_PLAN;
  std::function<void()> clear = MAPF_CLEAR;
  std::function<void(GeneticWorkspace&, const std::vector<Agent>&, std::size_t, double)> solve = runOptimiser;
};

// The steps in force; tests assign their own and put back PlannerSteps()
// afterwards. Set while no dispatch pass runs.
PlannerSteps& plannerSteps();

}  // namespace mapf
