// Strongly connected components of a group's search graph (Tarjan's
// algorithm, without recursion), reachability between them, and the
// ratio of counted step length to straight distance.
#include "graph_reach.h"

#include <algorithm>
#include <limits>

#include "planning/numeric.h"

namespace qlm {
namespace algorithm {

namespace {

// Reachability sets kept at once before the memo starts afresh.
constexpr size_t kMemoLimit = 4096;

}  // namespace

GraphReach::GraphReach(const SearchGraph& graph, const std::map<PathKey, SharedCurve>& paths) {
  findComponents(graph);
  // A search counts each step by the length of its curve, or 0 when the
  // group holds no curve for it; the path is at least as long as the ratio
  // times the sum of its steps' straight distances, which is at least the
  // straight distance between its ends.
  double ratio = 1.0;
  edgeLength_.assign(graph.edgeCount(), 0.0);
  for (int32_t n = 0; n < static_cast<int32_t>(graph.size()); ++n) {
    const SearchGraph::Node& from = graph.node(n);
    for (uint32_t e = graph.firstEdge(n); e != graph.firstEdge(n + 1); ++e) {
      const SearchGraph::Node& to = graph.node(graph.target(e));
      auto path = paths.find(PathKey{from.id, to.id});
      const double length = path == paths.end() || !path->second ? 0.0 : path->second->getTotalLength();
      edgeLength_[e] = length;
      const double chord = distance(Point{from.x, from.y}, Point{to.x, to.y});
      if (chord <= 0.0) continue;
      ratio = std::min(ratio, std::max(0.0, length / chord));
    }
  }
  lengthRatio_ = ratio;
}

void GraphReach::findComponents(const SearchGraph& graph) {
  const int32_t count = static_cast<int32_t>(graph.size());
  constexpr int32_t kUnseen = -1;
  std::vector<int32_t> index(static_cast<size_t>(count), kUnseen);
  std::vector<int32_t> low(static_cast<size_t>(count), 0);
  std::vector<char> onStack(static_cast<size_t>(count), 0);
  std::vector<int32_t> stack;
  component_.assign(static_cast<size_t>(count), kUnseen);
  int32_t next = 0;
  int32_t components = 0;
  // (node, next edge to look at) frames of the depth-first walk.
  std::vector<std::pair<int32_t, uint32_t>> walk;
  for (int32_t root = 0; root < count; ++root) {
    if (index[static_cast<size_t>(root)] != kUnseen) continue;
    walk.emplace_back(root, graph.firstEdge(root));
    index[static_cast<size_t>(root)] = low[static_cast<size_t>(root)] = next++;
    stack.push_back(root);
    onStack[static_cast<size_t>(root)] = 1;
    while (!walk.empty()) {
      const int32_t v = walk.back().first;
      uint32_t& e = walk.back().second;
      if (e != graph.firstEdge(v + 1)) {
        const int32_t w = graph.target(e++);
        if (index[static_cast<size_t>(w)] == kUnseen) {
          index[static_cast<size_t>(w)] = low[static_cast<size_t>(w)] = next++;
          stack.push_back(w);
          onStack[static_cast<size_t>(w)] = 1;
          walk.emplace_back(w, graph.firstEdge(w));
        } else if (onStack[static_cast<size_t>(w)]) {
          low[static_cast<size_t>(v)] = std::min(low[static_cast<size_t>(v)], index[static_cast<size_t>(w)]);
        }
        continue;
      }
      walk.pop_back();
      if (!walk.empty()) {
        const int32_t parent = walk.back().first;
        low[static_cast<size_t>(parent)] = std::min(low[static_cast<size_t>(parent)], low[static_cast<size_t>(v)]);
      }
      if (low[static_cast<size_t>(v)] != index[static_cast<size_t>(v)]) continue;
      int32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        onStack[static_cast<size_t>(w)] = 0;
        component_[static_cast<size_t>(w)] = components;
      } while (w != v);
      ++components;
    }
  }
  componentEdges_.assign(static_cast<size_t>(components), {});
  for (int32_t n = 0; n < count; ++n) {
    const int32_t c = component_[static_cast<size_t>(n)];
    for (uint32_t e = graph.firstEdge(n); e != graph.firstEdge(n + 1); ++e) {
      const int32_t d = component_[static_cast<size_t>(graph.target(e))];
      if (d != c) componentEdges_[static_cast<size_t>(c)].push_back(d);
    }
  }
  for (auto& edges : componentEdges_) {
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  }
}

const std::vector<uint64_t>& GraphReach::reachableFrom(int32_t component) const {
  auto found = memo_.find(component);
  if (found != memo_.end()) return found->second;
  if (memo_.size() >= kMemoLimit) memo_.clear();
  std::vector<uint64_t> seen((componentEdges_.size() + 63) / 64, 0);
  std::vector<int32_t> todo{component};
  seen[static_cast<size_t>(component) / 64] |= uint64_t{1} << (component % 64);
  while (!todo.empty()) {
    const int32_t c = todo.back();
    todo.pop_back();
    for (const int32_t d : componentEdges_[static_cast<size_t>(c)]) {
      uint64_t& word = seen[static_cast<size_t>(d) / 64];
      const uint64_t bit = uint64_t{1} << (d % 64);
      if (word & bit) continue;
      word |= bit;
      todo.push_back(d);
    }
  }
  return memo_.emplace(component, std::move(seen)).first->second;
}

bool GraphReach::reaches(int32_t from, int32_t to) const {
  if (from < 0 || to < 0 || static_cast<size_t>(from) >= component_.size() ||
      static_cast<size_t>(to) >= component_.size())
    return false;
  const int32_t a = component_[static_cast<size_t>(from)];
  const int32_t b = component_[static_cast<size_t>(to)];
  if (a == b) return true;
  // Components are numbered in reverse topological order: a component only
  // leads to components of lower numbers.
  if (b > a) return false;
  const std::vector<uint64_t>& seen = reachableFrom(a);
  return (seen[static_cast<size_t>(b) / 64] >> (b % 64)) & 1U;
}

}  // namespace algorithm
}  // namespace qlm
