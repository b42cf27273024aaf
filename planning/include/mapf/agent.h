// The planner's record of one agent (one robot), as the optimiser and the
// agent-pair rules read it.
#pragma once

#include <cstddef>
#include <memory>

#include "mapf/point_graph.h"

namespace mapf {

// Index meaning "no point" at construction; the planner uses the point
// count for a missing start or target once the site is known.
inline constexpr std::size_t kNoPoint = static_cast<std::size_t>(-1);

struct Agent {
  // The agent takes part in the planning run.
  bool ready = true;
  // The point the agent must reach.
  std::size_t target = kNoPoint;
  // The point from which the agent is planned.
  std::size_t start = kNoPoint;
  // Distance another agent must keep: twice the footprint's enclosing
  // radius plus 0.1.
  double safetyDistance = 0.0;
  // How far (metres) the agent looks for other agents.
  double vision = 15.0;
  // The agent's point graph; planning needs one.
  std::shared_ptr<PointGraph> graph;
  // Conflicts are judged by straight distance only.
  bool physicalCollision = false;
};

}  // namespace mapf
