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
  bool exists = false;       // the cost map holds the path
  double cost = 0.0;
  bool hasHeadings = false;  // the curve has a heading list
  double firstHeading = 0.0;
  double lastHeading = 0.0;
  double curvature = 0.0;    // the curve's largest curvature, 0 without a curve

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
    double x;
    double y;
    uint32_t firstEdge;  // edges [firstEdge, next node's firstEdge)
  };
  struct Edge {
    int32_t to;  // node index of the neighbour
    StepData step;  // the path in the base map
  };

  SearchGraph(const std::map<int32_t, Landmark>& landmarks, const std::map<PathKey, PathCost>& baseMap);

  size_t size() const { return nodes_.size(); }
  // Node index of a landmark id, NO_NODE when the id is no landmark.
  int32_t indexOf(int32_t id) const;
  const Node& node(int32_t index) const { return nodes_[static_cast<size_t>(index)]; }
  const Edge* edgesBegin(int32_t index) const { return edges_.data() + nodes_[static_cast<size_t>(index)].firstEdge; }
  const Edge* edgesEnd(int32_t index) const { return edges_.data() + nodes_[static_cast<size_t>(index) + 1].firstEdge; }

 private:
  std::vector<int32_t> ids_;  // node index -> landmark id, ascending
  std::vector<Node> nodes_;   // one more than there are landmarks: the end of the last edge list
  std::vector<Edge> edges_;
};

}  // namespace algorithm
}  // namespace qlm
