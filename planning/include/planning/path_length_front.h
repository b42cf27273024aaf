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
  // network, or when no start is a landmark.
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
  bool grow(int32_t node, double enough);

  const SearchGraph* graph_ = nullptr;
  const GraphReach* reach_ = nullptr;
  std::vector<double> length_;   // per node: best walk found so far, < 0 none
  std::vector<char> settled_;    // per node: its walk is the shortest
  std::vector<Open> open_;       // heap, shortest first
  double radius_ = 0.0;          // every node not settled is at least this far
  bool reached_ = false;
};

}  // namespace algorithm
}  // namespace qlm
