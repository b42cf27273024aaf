// Lower bounds of the path lengths the topological A* counts from a robot's
// position, grown on demand: a shortest-walk search over the group's base
// map from the robot's start landmarks, by the lengths the A* adds up for
// its steps. Whatever path the A* finds (noise on or off, from its cache or
// not), its counted length is at least the shortest walk's, so a pair whose
// bound already costs more than the best pair found can be left unsearched.
//
// The front is grown only as far as its callers ask: a bound for a landmark
// beyond it is the front's radius. It reads the topology's tables and must
// not outlive a change of them (its start() is called again per robot).
//
// A front started again from the same start landmarks on the same tables
// keeps the walk it has grown and replays it: its answers are then, to the
// bit, those of a fresh front asked the same questions since the start
// (how far a fresh front would have grown decides both the radius it gives
// and whether a target counts as reached).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

class AstarTopology;
class GraphReach;
class SearchGraph;

class PathLengthFront {
 public:
  PathLengthFront();
  ~PathLengthFront();

  // Starts a front from the landmarks (targetId) of `starts` over the
  // robot's group; false (no front) for an unknown robot, group or an empty
  // network, or when no start is a landmark. The walk grown so far is kept
  // when the landmarks, the group's tables and the topology's generation
  // are those of the last start.
  bool start(AstarTopology& topology, const std::string& robot, const std::vector<TopoPos>& starts);
  // A lower bound of the length AStarAlgorithm gives from any of the starts
  // to the landmark `target` (it adds the part of the robot's current path
  // still ahead, which only lengthens it). The front grows until it has
  // reached the target or its radius is at least `enough`; the bound is the
  // target's shortest walk once reached, the radius before. -1 when the
  // target is no landmark or no walk leads to it (the front ran out).
  double lowerBound(int32_t target, double enough);
  // Whether the last lowerBound reached its target: its bound is final.
  bool reached() const { return reached_; }

 private:
  struct Open {
    double length;
    int32_t node;
  };
  // One step of the search as it ran: the length taken off the heap and the
  // node it settled (-1: an outdated entry, dropped).
  struct Step {
    double length;
    int32_t node;
  };
  static constexpr uint32_t kNotSettled = UINT32_MAX;

  bool grow(int32_t node, double enough);
  // Runs the search one step further and records it; false when the heap
  // is empty.
  bool searchStep();
  bool settledBefore(int32_t node, size_t step) const {
    return settledAt_[static_cast<size_t>(node)] < step;
  }

  const SearchGraph* graph_ = nullptr;
  const GraphReach* reach_ = nullptr;
  // What the kept walk was grown on and from: its group's tables, the
  // topology's generation and the start landmarks in the order given.
  const SearchGraph* keptGraph_ = nullptr;
  const GraphReach* keptReach_ = nullptr;
  uint64_t keptGeneration_ = 0;
  std::vector<int32_t> keptStarts_;

  std::vector<double> length_;     // per node: best walk found so far, < 0 none
  std::vector<uint32_t> settledAt_;  // per node: the step that settled it, kNotSettled before
  std::vector<Open> open_;         // heap, shortest first
  std::vector<Step> steps_;        // the search's steps so far, in order
  // The fresh front replayed since start(): the steps it has taken and
  // the radius it has grown to (every node not settled is at least this
  // far).
  size_t replayed_ = 0;
  double radius_ = 0.0;
  bool reached_ = false;
};

}  // namespace algorithm
}  // namespace qlm
