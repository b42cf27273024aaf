// Building the dense search graph of a group.
#include "search_graph.h"

#include <algorithm>
#include <cmath>

namespace qlm {
namespace algorithm {

// Flattens the ordered landmark and path maps into arrays where a node's number is its landmark's
// rank by ascending id. The ids are collected first because indexOf searches them while the edges
// are laid down. Each node stores only where its edges begin, so a range ends where the next
// node's starts.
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
      step.turn = std::fabs(normalizeAngle(step.lastHeading - step.firstHeading));
    }
  }
  return step;
}

SearchGraph::SearchGraph(const std::map<int32_t, Landmark>& landmarks, const std::map<PathKey, PathCost>& baseMap) {
  ids_.reserve(landmarks.size());
  for (const auto& entry : landmarks) ids_.push_back(entry.first);
  nodes_.reserve(landmarks.size() + 1);
  for (const auto& [id, lm] : landmarks) {
    nodes_.push_back(Node{id, static_cast<uint32_t>(targets_.size()), lm.x, lm.y});
    for (const int32_t n : lm.neighbours) {
      // A neighbour that is no landmark is never entered by a search.
      const int32_t to = indexOf(n);
      if (to == NO_NODE) continue;
      auto path = baseMap.find(PathKey{id, n});
      targets_.push_back(to);
      // A neighbour without a base-map path still gets an edge, marked by exists being false.
      steps_.push_back(path == baseMap.end() ? StepData{} : StepData::of(path->second));
    }
  }
  // This closing entry ends the last landmark's edge range; size() leaves it out.
  nodes_.push_back(Node{NO_NODE, static_cast<uint32_t>(targets_.size()), 0.0, 0.0});
  targets_.shrink_to_fit();
  steps_.shrink_to_fit();
  // The base map is ordered by start then end: each node's paths are one run.
  pathFirst_.assign(ids_.size() + 1, 0);
  auto path = baseMap.begin();
  for (size_t i = 0; i < ids_.size(); ++i) {
    // Paths starting at no landmark are passed over: ids 1 and 3 with paths (1,3), (2,1), (3,1)
    // give pathFirst_ 0, 1, 2.
    pathFirst_[i] = static_cast<uint32_t>(pathTargets_.size());
    while (path != baseMap.end() && path->first.first < ids_[i]) ++path;
    for (; path != baseMap.end() && path->first.first == ids_[i]; ++path) pathTargets_.push_back(path->first.second);
  }
  pathFirst_[ids_.size()] = static_cast<uint32_t>(pathTargets_.size());
}

int32_t SearchGraph::indexOf(int32_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return NO_NODE;
  return static_cast<int32_t>(it - ids_.begin());
}

}  // namespace algorithm
}  // namespace qlm
