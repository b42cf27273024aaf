// What a search over a group's base map can reach, and how short a path
// can be, known without searching: the strongly connected components of the
// search graph with reachability between them, and the least ratio of a
// step's counted length to the straight distance between its landmarks.
// Built from the group's search graph and curves; never changed afterwards,
// so copies of the group share it. Its reachability memo fills as queries
// come and belongs to the thread that owns the topology.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/topo_types.h"
#include "search_graph.h"

namespace qlm {
namespace algorithm {

class GraphReach {
 public:
  GraphReach(const SearchGraph& graph, const std::map<PathKey, SharedCurve>& paths);

  // Whether a walk over the graph's edges leads from node `from` to node
  // `to` (node indexes of the search graph).
  bool reaches(int32_t from, int32_t to) const;
  // A factor k such that the length a search counts for any path between two
  // landmarks is at least k times their straight distance; in [0, 1].
  double lengthRatio() const { return lengthRatio_; }
  // The length a search counts for the graph's edge `e`: its curve's
  // length, 0 when the group holds no curve for it.
  double edgeLength(uint32_t e) const { return edgeLength_[e]; }

 private:
  void findComponents(const SearchGraph& graph);
  const std::vector<uint64_t>& reachableFrom(int32_t component) const;

  std::vector<int32_t> component_;                   // node -> its component
  std::vector<std::vector<int32_t>> componentEdges_;  // component -> components it leads to directly
  // Component -> bit set of the components it reaches; filled on demand and
  // emptied when it holds more than kMemoLimit sets.
  mutable std::unordered_map<int32_t, std::vector<uint64_t>> memo_;
  double lengthRatio_ = 0.0;
  std::vector<double> edgeLength_;  // per search-graph edge
};

}  // namespace algorithm
}  // namespace qlm
