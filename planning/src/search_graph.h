// The dense form of a group's network that the topological A* walks: the
// landmarks as numbered nodes (in id order) and, per node, its neighbours in
// the order of its neighbour list with what a step onto each costs. Built
// by AstarTopology::init from the group's landmarks and base map; never
// changed afterwards, so copies of the group share it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

// What a search reads of one path: its cost and its curve's headings and
// curvature.
struct StepData {
  double cost = 0.0;
  double firstHeading = 0.0;
  double lastHeading = 0.0;
  double turn = 0.0;         // |lastHeading - firstHeading| as an angle, 0 without headings
  double curvature = 0.0;    // the curve's largest curvature, 0 without a curve
  bool exists = false;       // the cost map holds the path
  bool hasHeadings = false;  // the curve has a heading list

  static StepData of(const PathCost& entry);
  // The heading a robot arrives with at the path's end: its last heading,
  // 0 when the path or its headings are missing.
  double arrivalHeading() const { return hasHeadings ? lastHeading : 0.0; }
};

class SearchGraph {
 public:
  static constexpr int32_t NO_NODE = -1;

  struct Node {
    int32_t id;
    uint32_t firstEdge;  // edges [firstEdge, next node's firstEdge)
    double x;
    double y;
  };

  SearchGraph(const std::map<int32_t, Landmark>& landmarks, const std::map<PathKey, PathCost>& baseMap);

  size_t size() const { return nodes_.size() - 1; }
  // Node index of a landmark id, NO_NODE when the id is no landmark.
  int32_t indexOf(int32_t id) const;
  const Node& node(int32_t index) const { return nodes_[static_cast<size_t>(index)]; }
  // The node's edges are [firstEdge(node), firstEdge(node + 1)): each leads
  // to target(e) over the base map's path step(e). Targets are kept apart
  // from the steps so that a look at a node's neighbours reads little.
  uint32_t firstEdge(int32_t index) const { return nodes_[static_cast<size_t>(index)].firstEdge; }
  int32_t target(uint32_t edge) const { return targets_[edge]; }
  const StepData& step(uint32_t edge) const { return steps_[edge]; }
  // The number of edges of all nodes.
  size_t edgeCount() const { return targets_.size(); }
  // Whether the base map the graph was built from holds the path from the
  // node's landmark to the landmark `toId` (a neighbour or not).
  bool basePath(int32_t index, int32_t toId) const {
    const size_t i = static_cast<size_t>(index);
    for (uint32_t k = pathFirst_[i]; k != pathFirst_[i + 1]; ++k) {
      if (pathTargets_[k] == toId) return true;
    }
    return false;
  }

 private:
  std::vector<int32_t> ids_;    // node index -> landmark id, ascending
  std::vector<Node> nodes_;     // one more than there are landmarks: the end of the last edge list
  std::vector<int32_t> targets_;
  std::vector<StepData> steps_;
  // Per node, the landmark ids its base-map paths lead to:
  // pathTargets_[pathFirst_[node] .. pathFirst_[node + 1]).
  std::vector<uint32_t> pathFirst_;
  std::vector<int32_t> pathTargets_;
};

}  // namespace algorithm
}  // namespace qlm
