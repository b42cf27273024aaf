// The growing shortest-walk front of PathLengthFront: Dijkstra's search over
// a group's search graph by counted step lengths, from several start nodes
// at once, run only as far as a bound is asked for. Its steps are recorded
// so that a front started again from the same nodes replays them instead
// of searching anew.
#include "planning/path_length_front.h"

#include <algorithm>

#include "graph_reach.h"
#include "planning/astar_topology.h"
#include "search_graph.h"

namespace qlm {
namespace algorithm {

namespace {

// The margin covers the rounding of sums added up in another order.
double withMargin(double length) { return std::max(0.0, length * (1.0 - 1e-9) - 1e-9); }

struct LongerFirst {
  template <typename Open>
  bool operator()(const Open& a, const Open& b) const {
    return a.length > b.length;
  }
};

}  // namespace

PathLengthFront::PathLengthFront() = default;
PathLengthFront::~PathLengthFront() = default;

bool PathLengthFront::start(AstarTopology& topology, const std::string& robot, const std::vector<TopoPos>& starts) {
  graph_ = nullptr;
  reach_ = nullptr;
  replayed_ = 0;
  radius_ = 0.0;
  reached_ = false;
  auto rg = topology.robotGroup.find(robot);
  if (rg == topology.robotGroup.end()) return false;
  auto group = topology.groups.find(rg->second);
  if (group == topology.groups.end() || group->second.paths.empty()) return false;
  const SearchGraph& graph = AstarTopology::searchGraphOf(group->second);
  const GraphReach& reach = AstarTopology::reachOf(group->second);
  std::vector<int32_t> nodes;
  nodes.reserve(starts.size());
  for (const TopoPos& from : starts) {
    const int32_t node = graph.indexOf(from.targetId);
    if (node == SearchGraph::NO_NODE || std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
    nodes.push_back(node);
  }
  if (nodes.empty()) return false;
  graph_ = &graph;
  reach_ = &reach;
  if (keptGraph_ == &graph && keptReach_ == &reach && keptGeneration_ == topology.generation() &&
      keptStarts_ == nodes)
    return true;
  keptGraph_ = &graph;
  keptReach_ = &reach;
  keptGeneration_ = topology.generation();
  keptStarts_ = nodes;
  length_.assign(graph.size(), -1.0);
  settledAt_.assign(graph.size(), kNotSettled);
  open_.clear();
  steps_.clear();
  for (const int32_t node : nodes) {
    length_[static_cast<size_t>(node)] = 0.0;
    open_.push_back(Open{0.0, node});
  }
  return true;
}

bool PathLengthFront::searchStep() {
  if (open_.empty()) return false;
  const Open top = open_.front();
  std::pop_heap(open_.begin(), open_.end(), LongerFirst());
  open_.pop_back();
  const size_t at = static_cast<size_t>(top.node);
  if (settledAt_[at] != kNotSettled || top.length != length_[at]) {
    steps_.push_back(Step{top.length, -1});
    return true;
  }
  settledAt_[at] = static_cast<uint32_t>(steps_.size());
  steps_.push_back(Step{top.length, top.node});
  const SearchGraph& graph = *graph_;
  for (uint32_t e = graph.firstEdge(top.node); e != graph.firstEdge(top.node + 1); ++e) {
    const size_t to = static_cast<size_t>(graph.target(e));
    if (settledAt_[to] != kNotSettled) continue;
    const double length = top.length + reach_->edgeLength(e);
    if (length_[to] >= 0.0 && length_[to] <= length) continue;
    length_[to] = length;
    open_.push_back(Open{length, static_cast<int32_t>(to)});
    std::push_heap(open_.begin(), open_.end(), LongerFirst());
  }
  return true;
}

// Replays the recorded steps as a fresh front would take them, and runs the
// search further where the record ends.
bool PathLengthFront::grow(int32_t target, double enough) {
  while (!settledBefore(target, replayed_)) {
    if (replayed_ == steps_.size() && !searchStep()) break;
    const Step& step = steps_[replayed_];
    if (step.length >= enough) {
      // No node left to settle is nearer than the shortest open walk.
      radius_ = std::max(radius_, step.length);
      return false;
    }
    ++replayed_;
    if (step.node >= 0) radius_ = std::max(radius_, step.length);
  }
  return settledBefore(target, replayed_);
}

double PathLengthFront::lowerBound(int32_t target, double enough) {
  reached_ = false;
  if (!graph_) return -1.0;
  const int32_t node = graph_->indexOf(target);
  if (node == SearchGraph::NO_NODE) return -1.0;
  if (grow(node, enough)) {
    reached_ = true;
    return withMargin(length_[static_cast<size_t>(node)]);
  }
  // Ran out: no walk leads there.
  if (replayed_ == steps_.size() && open_.empty()) return -1.0;
  return withMargin(radius_);
}

}  // namespace algorithm
}  // namespace qlm
