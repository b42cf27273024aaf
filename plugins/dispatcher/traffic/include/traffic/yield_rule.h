// Who gives way in a circular wait that no block group could prevent:
// robots head-on outside any group, a robot stopped by another's path.
//
// Only a robot that stands on someone's way can free it by moving: in a
// ring, a robot that another one waits for at its occupied path or avoid
// space. Of these, exactly one gives way per ring: the one that gave way
// to the same robot before while its block lasts (so a pair never swaps
// back and forth), else the one whose name comes last (a fixed order, so
// two robots never both give way to each other). While that memory lasts
// the other robot of the pair never gives way to the one that did, unless
// the chosen robot finds no place to go: then the turn passes to the other
// robot once, for the rest of that meeting.
//
// Member of DispatchSite; no lock of its own (dispatcher lock).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "traffic/wait_for_graph.h"

class Robot;

class YieldRule {
 public:
  // The robot that gives way in a ring and the one it moves off the way of.
  struct Choice {
    std::string yielder;
    std::string other;
    bool fresh = false;  // decided in this call (said once in the log)
    bool operator==(const Choice& o) const { return yielder == o.yielder && other == o.other; }
  };

  // The current block of a robot ("" when it has none): a memory lasts
  // while the robot that gave way keeps its block.
  using BlockOf = std::function<std::string(const std::string& robot)>;

  // The robot that gives way in `ring`; empty when none can. Remembers it.
  Choice choose(const CircularWait& ring, const BlockOf& blockOf);
  // `yielder` found no place off `other`'s way: the pair's other robot gives
  // way instead, while `otherBlock` (its current block) lasts. The turn
  // passes once per meeting, so the pair never swaps back and forth.
  void cannotYield(const std::string& yielder, const std::string& other, const std::string& otherBlock);

 private:
  struct Yielded {
    std::string yielder;
    std::string block;
    bool passed = false;     // the first robot chosen had no place to go
    bool announced = false;  // the choice was returned once already
  };
  // Forgets the pairs whose robot that gave way has moved on to another
  // block; the memory holds at most one entry per pair of robots with a block.
  void forgetPast(const BlockOf& blockOf);

  std::map<std::pair<std::string, std::string>, Yielded> memory_;  // by the pair's names in order
};

// The block a meeting with `robot` lasts for: its order and current block
// ("" when it has none).
std::string meetingBlockOf(const Robot& robot);

// After the circular waits of a pass are reported: in each ring of
// `graph` with no robot giving way yet, the robot `rule` chooses is asked
// to give way in its next step (TaskDispatcher::requestYield).
void giveWayInCircularWaits(const WaitForGraph& graph, YieldRule& rule, std::map<std::string, Robot>& robots);
