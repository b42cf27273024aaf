// YieldRule: the one robot of a ring that gives way (see the header).
#include "traffic/yield_rule.h"

#include <algorithm>
#include <vector>

#include "traffic/robot.h"
#include "utils/logger/logger.h"

namespace {

std::pair<std::string, std::string> pairOf(const std::string& a, const std::string& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// The holder of the edge stands on its waiter's way.
bool onTheWay(const WaitEdge& edge) {
  return !edge.outside && (edge.kind == WaitEdge::OCCUPIED_PATH || edge.kind == WaitEdge::AVOID_SPACE);
}

}  // namespace

void YieldRule::forgetPast(const BlockOf& blockOf) {
  for (auto entry = memory_.begin(); entry != memory_.end();) {
    const std::string block = blockOf(entry->second.yielder);
    if (block.empty() || block != entry->second.block) {
      entry = memory_.erase(entry);
    } else {
      ++entry;
    }
  }
}

YieldRule::Choice YieldRule::choose(const CircularWait& ring, const BlockOf& blockOf) {
  forgetPast(blockOf);
  std::vector<Choice> candidates;
  for (const WaitEdge& edge : ring.edges) {
    if (!onTheWay(edge)) continue;
    auto known = memory_.find(pairOf(edge.waiter, edge.holder));
    if (known != memory_.end()) {
      // The pair met before: the robot that gave way gives way again, the
      // other never does.
      if (known->second.yielder == edge.holder) {
        Choice again{edge.holder, edge.waiter, !known->second.announced};
        known->second.announced = true;
        return again;
      }
      continue;
    }
    candidates.push_back({edge.holder, edge.waiter});
  }
  if (candidates.empty()) return Choice();
  Choice chosen = candidates.front();
  for (const Choice& c : candidates) {
    if (c.yielder > chosen.yielder) chosen = c;
  }
  memory_[pairOf(chosen.yielder, chosen.other)] = {chosen.yielder, blockOf(chosen.yielder), false, true};
  chosen.fresh = true;
  return chosen;
}

void YieldRule::cannotYield(const std::string& yielder, const std::string& other, const std::string& otherBlock) {
  auto known = memory_.find(pairOf(yielder, other));
  if (known == memory_.end() || known->second.yielder != yielder || known->second.passed || otherBlock.empty()) return;
  known->second = {other, otherBlock, true, false};
}

std::string meetingBlockOf(const Robot& robot) {
  if (robot.getCurBlockId().empty()) return std::string();
  return robot.getCurOrderId() + "/" + robot.getCurBlockId();
}

void giveWayInCircularWaits(const WaitForGraph& graph, YieldRule& rule, std::map<std::string, Robot>& robots) {
  const YieldRule::BlockOf blockOf = [&](const std::string& name) {
    auto robot = robots.find(name);
    return robot == robots.end() ? std::string() : meetingBlockOf(robot->second);
  };
  for (const CircularWait& ring : graph.findCycles()) {
    const std::vector<std::string> names = ring.robots();
    bool giving = false;
    for (const std::string& name : names) {
      auto robot = robots.find(name);
      if (robot == robots.end() || !robot->second.taskDispatcher.yielding()) continue;
      // Its move off the way is stopped in this ring (every robot of a
      // ring waits for the next): it gives the move up, the turn passes.
      giving = true;
      robot->second.taskDispatcher.yieldStopped();
    }
    if (giving) continue;
    const YieldRule::Choice choice = rule.choose(ring, blockOf);
    auto yielder = robots.find(choice.yielder);
    if (yielder == robots.end()) continue;
    if (choice.fresh) QLM_LOG(info, "GiveWay", choice.yielder, choice.other);
    yielder->second.taskDispatcher.requestYield(choice.other);
  }
}
