// Building the dense search graph of a group.
#include "search_graph.h"

#include <algorithm>

namespace qlm {
namespace algorithm {

// Copies the values out of the curve, so a search on the dense graph need not follow the curve
// pointer. Missing parts keep their defaults.
StepData StepData::of(const PathCost& entry) {
  StepData step;
  step.exists = true;
  step.cost = entry.cost;
  if (entry.curve) {
    step.curvature = entry.curve->maxCurvature;
    if (!entry.curve->pathHeadings.empty()) {
      step.hasHeadings = true;
      step.firstHeading = entry.curve->pathHeadings.front();
      step.lastHeading = entry.curve->pathHeadings.back();
    }
  }
  return step;
}

SearchGraph::SearchGraph(const std::map<int32_t, Landmark>& landmarks, const std::map<PathKey, PathCost>& baseMap) {
  ids_.reserve(landmarks.size());
  // The map iterates in ascending id order, which the binary search in indexOf needs. All ids must
  // be in place before the loop below looks up neighbours.
  for (const auto& entry : landmarks) ids_.push_back(entry.first);
  nodes_.reserve(landmarks.size() + 1);
  for (const auto& [id, lm] : landmarks) {
    nodes_.push_back(Node{id, lm.x, lm.y, static_cast<uint32_t>(edges_.size())});
    for (const int32_t n : lm.neighbours) {
      // A neighbour that is no landmark is never entered by a search.
      const int32_t to = indexOf(n);
      if (to == NO_NODE) continue;
      Edge edge{to, StepData{}};
      auto path = baseMap.find(PathKey{id, n});
      // Without a path the edge is still kept, with exists false.
      if (path != baseMap.end()) edge.step = StepData::of(path->second);
      edges_.push_back(edge);
    }
  }
  // This end marker closes the last node's edge range: nodes with 2 and 3 edges get firstEdge 0
  // and 2, and the marker gets 5.
  nodes_.push_back(Node{NO_NODE, 0.0, 0.0, static_cast<uint32_t>(edges_.size())});
  nodes_.shrink_to_fit();
  edges_.shrink_to_fit();
}

int32_t SearchGraph::indexOf(int32_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return NO_NODE;
  return static_cast<int32_t>(it - ids_.begin());
}

}  // namespace algorithm
}  // namespace qlm
