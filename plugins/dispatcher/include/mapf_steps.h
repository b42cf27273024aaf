// The multi-agent planner as the dispatch pass drives it: its process-wide
// context and its cycle steps.
//
// The robot phase (VyrDispatcher::runOrder) calls the steps through
// mapf::plannerSteps(), which holds the real steps unless a test replaced
// them; every step may throw (a text, a number, mapf::MapfError), and
// runOrder catches what they throw. The steps read and write the context
// and the dispatcher's m_mapf_init_pending / m_mapf_not_ready.
//
// The steps' bodies are placeholders until the planner is wired into the
// pass: they change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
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

class VyrDispatcher;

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

 private:
  MapfContext() = default;
};

// The cycle steps (each with the dispatcher; see the file comment).
void MAPF_INITIALIZATION(VyrDispatcher* dispatcher);
void MAPF_AGENT_LOCATION(VyrDispatcher* dispatcher);
void MAPF_MULTIPATH_PLAN(VyrDispatcher* dispatcher);
// Empties the context and clears `ready`.
void MAPF_CLEAR();
// The point ids of the edge the robot stands on.
void MAPF_ROBOT_POSITION(VyrDispatcher* dispatcher, const std::string& robot, uint32_t& near, uint32_t& far);
// Enters every member of each block group holding `pointId` into `occupancy`
// (point id -> agent index) with `agent`.
void markBlockGroups(std::unordered_map<uint32_t, uint64_t>& occupancy, uint32_t pointId, uint64_t agent);

// The steps the robot phase calls.
struct PlannerSteps {
  std::function<void(VyrDispatcher*)> initialization = MAPF_INITIALIZATION;
  std::function<void(VyrDispatcher*)> agentLocation = MAPF_AGENT_LOCATION;
  std::function<void(VyrDispatcher*)> multipathPlan = MAPF_MULTIPATH_PLAN;
  std::function<void()> clear = MAPF_CLEAR;
};

// The steps in force; tests assign their own and put back PlannerSteps()
// afterwards. Set while no dispatch pass runs.
PlannerSteps& plannerSteps();

}  // namespace mapf
