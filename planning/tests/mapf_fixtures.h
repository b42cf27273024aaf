// Small sites for the multi-agent planner's tests: point graphs built from
// coordinates and two-way roads, agents placed on them, and an independent
// check that decoded paths keep agents apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "mapf/agent.h"
#include "mapf/point_graph.h"

namespace mapf_test {

struct Layout {
  std::vector<std::pair<double, double>> points;
  std::vector<std::pair<std::size_t, std::size_t>> roads;  // two-way, cost = straight distance
};

inline std::shared_ptr<mapf::PointGraph> makeGraph(const Layout& layout) {
  auto graph = std::make_shared<mapf::PointGraph>(layout.points.size());
  for (std::size_t i = 0; i < layout.points.size(); ++i) {
    mapf::init_apoint(*graph, i, layout.points[i].first, layout.points[i].second, 0);
  }
  for (const auto& [a, b] : layout.roads) {
    mapf::link(*graph, a, b, -1.0);
    mapf::link(*graph, b, a, -1.0);
  }
  return graph;
}

// One agent per (start, target), each with its own copy of the site's
// graph, as the planner gives every robot its own graph. Footprint radius
// 0.4: safety distance 0.9.
inline std::vector<mapf::Agent> makeAgents(const Layout& layout,
                                           const std::vector<std::pair<std::size_t, std::size_t>>& tasks) {
  std::vector<mapf::Agent> agents;
  for (const auto& [start, target] : tasks) {
    mapf::Agent agent;
    agent.graph = makeGraph(layout);
    agent.start = start;
    agent.target = target;
    agent.safetyDistance = 2 * 0.4 + 0.1;
    agents.push_back(agent);
  }
  return agents;
}

// A straight corridor 0 ... length-1 along x, 1 m apart.
inline Layout corridor(std::size_t length) {
  Layout layout;
  for (std::size_t i = 0; i < length; ++i) layout.points.emplace_back(static_cast<double>(i), 0.0);
  for (std::size_t i = 1; i < length; ++i) layout.roads.emplace_back(i - 1, i);
  return layout;
}

// Point p of a path held at its last point after its end.
inline std::size_t at(const mapf::Path& path, std::size_t t) { return path[std::min(t, path.size() - 1)]; }

// True when no two agents share a point at the same step or swap points
// between two steps (with 1 m spacing and a 0.9 m safety distance these
// are the only conflicts).
inline bool keepsApart(const std::vector<mapf::Path>& paths) {
  std::size_t horizon = 0;
  for (const auto& p : paths) horizon = std::max(horizon, p.size());
  for (std::size_t t = 0; t < horizon; ++t) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (paths[i].empty() || paths[j].empty()) continue;
        if (at(paths[i], t) == at(paths[j], t)) return false;
        if (t > 0 && at(paths[i], t) == at(paths[j], t - 1) && at(paths[j], t) == at(paths[i], t - 1)) return false;
      }
    }
  }
  return true;
}

}  // namespace mapf_test
