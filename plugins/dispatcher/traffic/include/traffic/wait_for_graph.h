// Who waits for whom in this pass: for each robot the executor stopped, the
// robot or outside holder that stops it and the resource it waits for. The
// executor's collision step records an edge for every conflict it puts into
// a stopped robot's blocked error (52106); after the executor steps of the
// pass the dispatcher looks for circular waits among the robots, logs each
// new one once and adds it to the blocked text of the robots on it.
//
// A robot that gave way and waits at its place off the way of the robot
// it lets pass waits for that robot too, though no executor stops it.
//
// An outside holder (another system holding a block group, a door, a lift)
// is never part of a circular wait: it waits for no robot of ours. A chain
// of waits that does not close is no circular wait.
//
// Member of DispatchSite; no lock of its own (dispatcher lock).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Robot;

// One robot waiting for a holder.
struct WaitEdge {
  enum Kind : int32_t {
    OCCUPIED_PATH = 0,  // the holder robot's occupied path
    AVOID_SPACE = 1,    // the holder robot's avoid space
    BLOCK_GROUP = 2,    // a block group (its path or landmark on the way)
    MUTEX_REGION = 3,   // a mutex region of a block group the holder holds
    DOOR = 4,
    LIFT = 5,
    GIVING_WAY = 6,     // the waiter stands off the holder robot's way until it has passed
  };

  std::string waiter;    // the stopped robot
  std::string holder;    // the robot or outside holder that stops it
  bool outside = false;  // the holder is not a robot of this dispatcher
  int32_t kind = OCCUPIED_PATH;
  std::string resource;  // block group, mutex region, door or lift name; empty for a robot's path or avoid space
  std::string group;     // for a mutex region: its block group

  bool operator==(const WaitEdge& other) const;
};

// The resource of an edge as words: "block group 3", "mutex region
// MR-Packing of block group 1", "occupied path", ...
std::string waitResourceText(const WaitEdge& edge);

// Robots waiting on each other in a ring: edges[i].holder is
// edges[i + 1].waiter and the last edge's holder is the first one's waiter.
// Starts at the robot with the smallest name.
struct CircularWait {
  std::vector<WaitEdge> edges;

  // The robots on the ring, in ring order.
  std::vector<std::string> robots() const;
  // "Circular wait: A waits for B at block group 3, B waits for A at
  // occupied path." A robot giving way reads "A gives way to B".
  std::string text() const;
};

class WaitForGraph {
 public:
  // Forgets the edges of the previous pass (not which circular waits were
  // already reported).
  void clear();
  // Records that a robot waits; the same edge twice is kept once.
  void add(const WaitEdge& edge);
  const std::vector<WaitEdge>& edges() const { return edges_; }

  // The circular waits among the robots, sorted by their first robot's
  // name. For every robot (in name order) not yet on a found ring the
  // shortest ring through it is taken (ties by robot name), so a robot
  // starts at most one ring and the rings do not depend on the order the
  // edges were recorded in. Between two robots the first recorded edge
  // stands for the pair.
  std::vector<CircularWait> findCycles() const;

  // Of `cycles` (this pass's), those that were not there in the previous
  // call: each circular wait is logged once while it lasts, and again when
  // it forms anew after it has gone.
  std::vector<CircularWait> newCycles(const std::vector<CircularWait>& cycles);

 private:
  std::vector<WaitEdge> edges_;      // in recording order
  std::set<std::string> reported_;   // texts of the previous call's circular waits
};

// After the executor steps of a pass: finds the circular waits of `graph`,
// logs each new one as a warning and appends each ring's text to the
// blocked text (52106) of every robot on it. Returns the new ones (those
// it logged).
std::vector<CircularWait> reportCircularWaits(WaitForGraph& graph, std::map<std::string, Robot>& robots);
