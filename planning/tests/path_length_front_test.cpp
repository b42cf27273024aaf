// The shortest-walk front started again from the same landmarks: it keeps
// the walk it has grown and replays it. Checked against the front as it was
// before (kept here as the reference: a fresh search per start, grown only
// as far as asked) on generated networks and question sequences: the same
// bounds to the bit and the same "reached" answers, pass after pass, with
// robots that stand, move, share one front, and a network that changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "../src/graph_reach.h"
#include "../src/search_graph.h"
#include "planning/astar_topology.h"
#include "planning/path_length_front.h"
#include "site_maps.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

// The front before it kept anything: Dijkstra's search from the start
// nodes, run on each question until the target is settled or the shortest
// open walk reaches `enough`.
class ReferenceFront {
 public:
  bool start(const TopoGraph& group, const std::vector<TopoPos>& starts) {
    graph_ = group.searchGraph.get();
    reach_ = group.reach.get();
    length_.assign(graph_->size(), -1.0);
    settled_.assign(graph_->size(), 0);
    open_.clear();
    radius_ = 0.0;
    reached_ = false;
    for (const TopoPos& from : starts) {
      const int32_t node = graph_->indexOf(from.targetId);
      if (node == SearchGraph::NO_NODE || length_[static_cast<size_t>(node)] == 0.0) continue;
      length_[static_cast<size_t>(node)] = 0.0;
      open_.push_back(Open{0.0, node});
    }
    if (open_.empty()) graph_ = nullptr;
    return graph_ != nullptr;
  }

  double lowerBound(int32_t target, double enough) {
    reached_ = false;
    if (!graph_) return -1.0;
    const int32_t node = graph_->indexOf(target);
    if (node == SearchGraph::NO_NODE) return -1.0;
    if (grow(node, enough)) {
      reached_ = true;
      return margin(length_[static_cast<size_t>(node)]);
    }
    if (open_.empty()) return -1.0;
    return margin(radius_);
  }
  bool reached() const { return reached_; }
  // A walk length found so far (settled or not), -1 none: the question
  // sequences ask with these as `enough` to hit ties.
  double lengthOf(size_t node) const { return node < length_.size() ? length_[node] : -1.0; }

 private:
  struct Open {
    double length;
    int32_t node;
  };
  struct LongerFirst {
    bool operator()(const Open& a, const Open& b) const { return a.length > b.length; }
  };
  static double margin(double length) { return std::max(0.0, length * (1.0 - 1e-9) - 1e-9); }

  bool grow(int32_t target, double enough) {
    while (!settled_[static_cast<size_t>(target)] && !open_.empty()) {
      const Open top = open_.front();
      if (top.length >= enough) {
        radius_ = std::max(radius_, top.length);
        return false;
      }
      std::pop_heap(open_.begin(), open_.end(), LongerFirst());
      open_.pop_back();
      const size_t at = static_cast<size_t>(top.node);
      if (settled_[at] || top.length != length_[at]) continue;
      settled_[at] = 1;
      radius_ = std::max(radius_, top.length);
      for (uint32_t e = graph_->firstEdge(top.node); e != graph_->firstEdge(top.node + 1); ++e) {
        const size_t to = static_cast<size_t>(graph_->target(e));
        if (settled_[to]) continue;
        const double length = top.length + reach_->edgeLength(e);
        if (length_[to] >= 0.0 && length_[to] <= length) continue;
        length_[to] = length;
        open_.push_back(Open{length, static_cast<int32_t>(to)});
        std::push_heap(open_.begin(), open_.end(), LongerFirst());
      }
    }
    return settled_[static_cast<size_t>(target)] != 0;
  }

  const SearchGraph* graph_ = nullptr;
  const GraphReach* reach_ = nullptr;
  std::vector<double> length_;
  std::vector<char> settled_;
  std::vector<Open> open_;
  double radius_ = 0.0;
  bool reached_ = false;
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two parts not linked to each other, one-way, curved and missing links;
// `seed` varies the network.
void buildNetwork(AstarTopology& topo, uint32_t seed) {
  topo.clear();
  test::insertArea(topo, "A", test::mixedGrid(14, 10, 1.5, seed));
  test::insertArea(topo, "B", test::mixedGrid(5, 5, 1.5, seed + 1, 1001, {40, 0}));
  topo.init();
}

TEST(PathLengthFront, KeptFrontAnswersAsAFreshOne) {
  constexpr int kRobots = 12;
  constexpr int kPasses = 60;
  AstarTopology topo;
  buildNetwork(topo, 21);
  std::mt19937 rng(31);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto place = [&](std::vector<TopoPos>& starts) {
    const TopoGraph& graph = topo.groups.at("G");
    const PathKey on = std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())))->first;
    const double p = std::uniform_real_distribution<double>(0, 1)(rng);
    if (pick(3) == 0) {
      starts = {{on.first, on.first, 1.0}};
    } else {
      // Between two landmarks, in either order: the order of the starts
      // is part of what a kept walk was grown from.
      starts = {{on.first, on.second, p}, {on.second, on.first, 1.0 - p}};
      if (pick(2) == 0) std::swap(starts[0], starts[1]);
    }
  };
  std::vector<std::vector<TopoPos>> robots(kRobots);
  for (auto& starts : robots) place(starts);
  std::map<int, PathLengthFront> kept;  // one per robot
  PathLengthFront shared;               // one for every robot, in turn
  size_t reached = 0, partial = 0, none = 0, replayedPasses = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass == kPasses / 2) buildNetwork(topo, 22);  // new tables, new generation
    if (pass == kPasses / 3) topo.setAngleFactor(0.3);  // same tables, new generation
    for (int r = 0; r < kRobots; ++r) {
      if (pick(5) == 0) place(robots[r]);
      else if (pass > 0) ++replayedPasses;
    }
    const TopoGraph& graph = topo.groups.at("G");
    for (int r = 0; r < kRobots; ++r) {
      SCOPED_TRACE("pass " + std::to_string(pass) + " robot " + std::to_string(r));
      ReferenceFront fresh;
      const bool started = fresh.start(graph, robots[r]);
      ASSERT_EQ(kept[r].start(topo, "R1", robots[r]), started);
      ASSERT_EQ(shared.start(topo, "R1", robots[r]), started);
      const int questions = 1 + static_cast<int>(pick(12));
      for (int q = 0; q < questions; ++q) {
        const int32_t target = pick(20) == 0 ? 99999
                                            : std::next(graph.landmarks.begin(),
                                                        static_cast<long>(pick(graph.landmarks.size())))->first;
        double enough = std::numeric_limits<double>::infinity();
        switch (pick(4)) {
          case 0: enough = std::uniform_real_distribution<double>(0, 25)(rng); break;
          case 1: enough = fresh.lengthOf(pick(graph.landmarks.size())); break;  // a tie with a walk
          default: break;
        }
        const double expected = fresh.lowerBound(target, enough);
        const double own = kept[r].lowerBound(target, enough);
        const double turn = shared.lowerBound(target, enough);
        ASSERT_TRUE(sameBits(own, expected)) << own << " " << expected << " target " << target;
        ASSERT_TRUE(sameBits(turn, expected)) << turn << " " << expected << " target " << target;
        ASSERT_EQ(kept[r].reached(), fresh.reached());
        ASSERT_EQ(shared.reached(), fresh.reached());
        if (expected < 0.0) ++none;
        else ++(fresh.reached() ? reached : partial);
      }
    }
  }
  // The run covered what it compares.
  EXPECT_GT(replayedPasses, 300u);
  EXPECT_GT(reached, 1000u);
  EXPECT_GT(partial, 300u);
  EXPECT_GT(none, 100u);
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
