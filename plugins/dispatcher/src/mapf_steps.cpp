// The multi-agent planner's context and its cycle steps as the dispatch
// pass calls them. The steps are placeholders until the planner is wired
// into the pass: they change nothing.
#include "mapf_steps.h"

namespace mapf {

MapfContext& MapfContext::instance() {
  static MapfContext* context = new MapfContext();  // used until the process ends
  return *context;
}

void MAPF_INITIALIZATION(VyrDispatcher*) {}

void MAPF_AGENT_LOCATION(VyrDispatcher*) {}

void MAPF_MULTIPATH_PLAN(VyrDispatcher*) {}

void MAPF_CLEAR() {}

void MAPF_ROBOT_POSITION(VyrDispatcher*, const std::string&, uint32_t&, uint32_t&) {}

void markBlockGroups(std::unordered_map<uint32_t, uint64_t>&, uint32_t, uint64_t) {}

PlannerSteps& plannerSteps() {
  static PlannerSteps steps;
  return steps;
}

}  // namespace mapf
