// WaitForGraph: the waits of one pass and the circular waits among them.
#include "traffic/wait_for_graph.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "dispatcher_errors.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

namespace {

// Collects who-waits-for-whom edges, finds closed rings among them and turns each ring into a
// sentence for the log and the robots' error messages. Edges go in through add, findCycles reads
// them without changing them, and newCycles compares the rings' sentences with those of its
// previous call. That memory is separate from the edges, so a ring that lasts over several passes
// is logged once although the edges are cleared and added again.
const char* const kCircularWaitText = "Circular wait: ";

}  // namespace

bool WaitEdge::operator==(const WaitEdge& other) const {
  return waiter == other.waiter && holder == other.holder && outside == other.outside && kind == other.kind &&
         resource == other.resource && group == other.group;
}

std::string waitResourceText(const WaitEdge& edge) {
  switch (edge.kind) {
    case WaitEdge::OCCUPIED_PATH:
      return "occupied path";
    case WaitEdge::AVOID_SPACE:
      return "avoid space";
    case WaitEdge::BLOCK_GROUP:
      return "block group " + edge.resource;
    case WaitEdge::MUTEX_REGION:
      return edge.group.empty() ? "mutex region " + edge.resource
                                : "mutex region " + edge.resource + " of block group " + edge.group;
    case WaitEdge::DOOR:
      return "door " + edge.resource;
    case WaitEdge::LIFT:
      return "lift " + edge.resource;
    case WaitEdge::GIVING_WAY:
      return "giving way";
    default:
      return edge.resource;
  }
}

std::vector<std::string> CircularWait::robots() const {
  std::vector<std::string> out;
  out.reserve(edges.size());
  for (const WaitEdge& edge : edges) out.push_back(edge.waiter);
  return out;
}

// Also the ring's identity in newCycles: the same robots waiting at another resource give another
// text. Example: "Circular wait: A waits for B at door D1, B gives way to A."
std::string CircularWait::text() const {
  std::string out = kCircularWaitText;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) out += ", ";
    if (edges[i].kind == WaitEdge::GIVING_WAY) {
      out += edges[i].waiter + " gives way to " + edges[i].holder;
    } else {
      out += edges[i].waiter + " waits for " + edges[i].holder + " at " + waitResourceText(edges[i]);
    }
  }
  return out + ".";
}

void WaitForGraph::clear() { edges_.clear(); }

// Equality covers all six fields, so one pair may keep several edges that differ in kind or
// resource. Insertion order matters: findCycles shows the first edge of a pair.
void WaitForGraph::add(const WaitEdge& edge) {
  if (std::find(edges_.begin(), edges_.end(), edge) == edges_.end()) edges_.push_back(edge);
}

std::vector<CircularWait> WaitForGraph::findCycles() const {
  // Robot to the robots it waits for (sorted, once each), and the first
  // recorded edge of each pair.
  std::map<std::string, std::set<std::string>> next;
  std::map<std::pair<std::string, std::string>, const WaitEdge*> pairEdge;
  for (const WaitEdge& edge : edges_) {
    // Without self-waits every ring has at least two robots, and without empty holders an empty
    // `last` below can mean that no ring was found.
    if (edge.outside || edge.holder.empty() || edge.holder == edge.waiter) continue;
    next[edge.waiter].insert(edge.holder);
    pairEdge.emplace(std::make_pair(edge.waiter, edge.holder), &edge);
  }

  std::vector<CircularWait> cycles;
  std::set<std::string> onRing;
  for (const auto& start : next) {
    // A robot already on a ring starts no search, so no ring is found twice. It can still be part
    // of a ring found from another start.
    if (onRing.count(start.first)) continue;
    // Breadth first from the robot; the first edge back to it closes the
    // shortest ring through it.
    std::map<std::string, std::string> parent;
    std::deque<std::string> queue{start.first};
    std::string last;  // the robot whose edge closes the ring
    while (!queue.empty() && last.empty()) {
      const std::string current = queue.front();
      queue.pop_front();
      auto out = next.find(current);
      if (out == next.end()) continue;
      for (const std::string& holder : out->second) {
        if (holder == start.first) {
          last = current;
          break;
        }
        if (parent.count(holder)) continue;
        parent[holder] = current;
        queue.push_back(holder);
      }
    }
    if (last.empty()) continue;
    std::vector<std::string> ring{last};
    while (ring.back() != start.first) ring.push_back(parent.at(ring.back()));
    std::reverse(ring.begin(), ring.end());  // start ... last
    // Starts the ring at its smallest name and keeps the waiting order, so C, A, B becomes A, B,
    // C. The text then doesn't depend on where the search began.
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end()), ring.end());
    CircularWait cycle;
    for (size_t i = 0; i < ring.size(); ++i) {
      // The modulo closes the ring: for A, B, C the edges are A to B, B to C and C to A. Edges are
      // copied, so the result outlives clear().
      cycle.edges.push_back(*pairEdge.at({ring[i], ring[(i + 1) % ring.size()]}));
      onRing.insert(ring[i]);
    }
    cycles.push_back(std::move(cycle));
  }
  std::sort(cycles.begin(), cycles.end(),
            [](const CircularWait& a, const CircularWait& b) { return a.robots() < b.robots(); });
  return cycles;
}

std::vector<CircularWait> WaitForGraph::newCycles(const std::vector<CircularWait>& cycles) {
  std::set<std::string> current;
  std::vector<CircularWait> fresh;
  for (const CircularWait& cycle : cycles) {
    std::string text = cycle.text();
    if (!reported_.count(text)) fresh.push_back(cycle);
    current.insert(std::move(text));
  }
  // Replaces the memory instead of adding to it: a ring missing from one call counts as new when
  // it returns. Callers must therefore pass the full list each time.
  reported_ = std::move(current);
  return fresh;
}

std::vector<CircularWait> reportCircularWaits(WaitForGraph& graph, std::map<std::string, Robot>& robots) {
  const std::vector<CircularWait> cycles = graph.findCycles();
  std::vector<CircularWait> fresh = graph.newCycles(cycles);
  for (const CircularWait& cycle : fresh) QLM_LOG(warning, "CircularWait", cycle.text());
  // Goes through all rings, not just the fresh ones, but extends only an existing blocked message.
  // A robot on two rings gets both texts.
  for (const CircularWait& cycle : cycles) {
    const std::string text = cycle.text();
    for (const std::string& name : cycle.robots()) {
      auto robot = robots.find(name);
      if (robot == robots.end()) continue;
      auto blocked = robot->second.errorMsgs.find(kRobotErrorBlocked);
      if (blocked != robot->second.errorMsgs.end()) blocked->second += " " + text;
    }
  }
  return fresh;
}
