// VyrSchedule: giving idle robots an order. Every idle robot picks its
// cheapest pending order (distance, priority and waiting time weighed);
// the pairs are published cheapest first, leaving out a pair whose target
// lies on or near one already published (that order is better joined to
// the robot going there in a later cycle).
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "easy_time_logger.h"
#include "scheduling/vyr_schedule.h"
#include "traffic/dispatch_site.h"
#include "utils/logger/logger.h"

namespace {

// Each idle robot examines at most this many pending orders per cycle.
constexpr size_t kMaxOrdersPerRobot = 100;

int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// Whole milliseconds from `receiveTicks` to `now`, in seconds.
double waitSeconds(int64_t receiveTicks, int64_t now) {
  return static_cast<double>((now - receiveTicks) / 10000) / 1000.0;
}

bool takenOrEnded(ORDERSTATE state) {
  return state == ORDERSTATE::RUNNING || state == ORDERSTATE::FINISHED || state == ORDERSTATE::FAILED ||
         state == ORDERSTATE::STOPPED;
}

}  // namespace

void VyrSchedule::searchNearestOrders(EasyTimeLogger& timer, const std::vector<std::string>& pendingOrders,
                                      NearestOrderSet& publishCandidates) {
  searchNearestOrders(timer, pendingOrders, publishCandidates, nowTicks());
}

void VyrSchedule::searchNearestOrders(EasyTimeLogger& timer, const std::vector<std::string>& pendingOrders,
                                      NearestOrderSet& publishCandidates, int64_t now) {
  OrderManager& orders = dispatcher->m_order_manager;
  const bool euclidean = dispatcher->UseEuclideanDistEstimation.get();
  std::vector<PairToWeigh> pairs;
  for (auto& item : dispatcher->m_robots) {
    timer.loopMark("RSN.robotloop");
    Robot& robot = item.second;
    auto found = robotSchedules.find(item.first);
    if (found == robotSchedules.end()) continue;
    RobotSchedule& schedule = found->second;
    schedule.nearestOrders.clear();
    if (!schedule.currentOrder.orderId.empty() || !schedule.futureOrders.empty()) {
      keptLengths_.erase(item.first);
      continue;
    }
    pairs.clear();
    size_t count = 0;
    for (const std::string& id : pendingOrders) {
      timer.loopMark("RSN.orderloop");
      if (++count > kMaxOrdersPerRobot) {
        QLM_LOG_TEXT(debug, "over max order number: " + std::to_string(kMaxOrdersPerRobot));
        break;
      }
      RobotOrder* order = orders.getOrder(id);
      if (!order) continue;
      if (order->group.empty()) {
        if (detailLog) QLM_LOG(debug, id, "group name is empty");
        continue;
      }
      if ((!order->vehicle.empty() && order->vehicle != robot.name) || robot.group != order->group ||
          !robotAdmits(robot, *order) || takenOrEnded(order->state))
        continue;
      const int32_t point = robot.location2Id(order->keyRoute);
      if (point < 0) continue;
      const double waited = waitSeconds(order->receiveTicks, now);
      if (euclidean) {
        const double distance = robot.taskDispatcher.getEuclideanDistEstimation(point);
        if (distance < 0) {
          refuseUnreachable(*order, point);
          continue;
        }
        const double cost = dispatcher->getAgvCost(distance, order->priority, waited);
        if (detailLog) QLM_LOG(debug, robot.name, "orderToRobot", point, distance, order->priority, waited, cost);
        schedule.nearestOrders.insert({robot.name, id, cost, point});
        continue;
      }
      if (!robotReaches(robot, point)) {
        refuseUnreachable(*order, point);
        continue;
      }
      pairs.push_back({order, point, waited});
    }
    if (!euclidean) weighPairs(robot, pairs, schedule.nearestOrders);
    if (!schedule.nearestOrders.empty()) {
      const NearestOrderCandidate& best = *schedule.nearestOrders.begin();
      publishCandidates.insert(best);
      QLM_LOG(debug, robot.name, "RobotNeareastOrder", best.cost, best.orderId);
    }
  }
  // Robots that left the site keep nothing.
  for (auto it = keptLengths_.begin(); it != keptLengths_.end();) {
    it = dispatcher->m_robots.count(it->first) ? std::next(it) : keptLengths_.erase(it);
  }
}

bool VyrSchedule::robotReaches(const Robot& robot, int32_t point) {
  qlm::algorithm::AstarTopology& topology = dispatcher->m_topology;
  for (const qlm::algorithm::TopoPos& start : robot.topoPositions) {
    if (topology.pathExists(robot.name, start, point)) return true;
  }
  return false;
}

void VyrSchedule::refuseUnreachable(RobotOrder& order, int32_t point) {
  const std::string text = "Cannot find path to " + order.keyRoute + " " + std::to_string(point);
  QLM_LOG_TEXT(error, text);
  if (!order.errors.count(60009)) order.setError(60009, text);
  terminateOrder(order.id);
}

// The robot's path length to an order is known from an earlier pass while
// the robot stands where it stood, the order's point and the site's network
// are the same; otherwise the lower bound (straight distance, priority and
// waiting time) orders the pairs, and the search runs only for those whose
// bound does not exceed the best cost found so far. The result is the set
// the search of every pair would give in its first element: the lowest cost,
// among equal costs the earliest order in the list.
void VyrSchedule::weighPairs(Robot& robot, const std::vector<PairToWeigh>& pairs, NearestOrderSet& out) {
  qlm::algorithm::AstarTopology& topology = dispatcher->m_topology;
  KeptPathLengths& kept = keptLengths_[robot.name];
  if (kept.generation != topology.generation() || !(kept.positions == robot.topoPositions)) {
    kept.lengths.clear();
    kept.generation = topology.generation();
    kept.positions = robot.topoPositions;
  }
  // A negative bound: no cheaper pair can come.
  const bool bounded = dispatcher->m_dist_ratio >= 0.0;
  struct Weighed {
    double cost;
    double bound;
    double least;  // lower bound of the pair's length
    size_t index;
    double length;  // negative: not known yet
  };
  std::vector<Weighed> weighed(pairs.size());
  double bestCost = 0.0;
  size_t bestIndex = pairs.size();
  auto offer = [&](const Weighed& w) {
    if (bestIndex == pairs.size() || w.cost < bestCost || (w.cost == bestCost && w.index < bestIndex)) {
      bestCost = w.cost;
      bestIndex = w.index;
    }
  };
  std::vector<size_t> unknown;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const PairToWeigh& p = pairs[i];
    Weighed& w = weighed[i];
    w.index = i;
    w.length = -1.0;
    auto found = kept.lengths.find(p.order->id);
    if (found != kept.lengths.end() && found->second.first == p.point) {
      w.length = found->second.second;
      w.cost = dispatcher->getAgvCost(w.length, p.order->priority, p.waited);
      offer(w);
      continue;
    }
    double lowest = -1.0;
    if (bounded) {
      for (const qlm::algorithm::TopoPos& start : robot.topoPositions) {
        const double b = topology.pathCostLowerBound(robot.name, start, p.point);
        if (b >= 0.0 && (lowest < 0.0 || b < lowest)) lowest = b;
      }
    }
    w.least = std::max(0.0, lowest);
    w.bound = dispatcher->getAgvCost(w.least, p.order->priority, p.waited);
    unknown.push_back(i);
  }
  std::stable_sort(unknown.begin(), unknown.end(),
                   [&](size_t a, size_t b) { return weighed[a].bound < weighed[b].bound; });
  auto search = [&](Weighed& w) {
    const PairToWeigh& p = pairs[w.index];
    std::vector<int32_t> path;
    w.length = robot.taskDispatcher.planMinPath(path, p.point);
    if (w.length < 0) {
      // Not expected: the network said a path exists. Refused as a pair
      // without a path always was.
      refuseUnreachable(*p.order, p.point);
      return;
    }
    w.cost = dispatcher->getAgvCost(w.length, p.order->priority, p.waited);
    if (detailLog) QLM_LOG(debug, robot.name, "orderToRobot", p.point, w.length, p.order->priority, p.waited, w.cost);
    offer(w);
  };
  const double ratio = dispatcher->m_dist_ratio;
  if (!bounded || ratio <= 0.0 || unknown.size() < 2 ||
      !kept.front.start(topology, robot.name, robot.topoPositions)) {
    for (const size_t i : unknown) {
      Weighed& w = weighed[i];
      if (bounded && bestIndex != pairs.size() && w.bound > bestCost) break;
      search(w);
    }
  } else {
    // The bounds are raised to the robot's shortest walks as the front
    // reaches the pairs' points, lowest bound first: a pair is searched once
    // its bound is final and still the lowest, and the rest are left once
    // the lowest bound costs more than the best pair found. The front grows
    // only as far as the next lowest bound (or the best cost) asks.
    enum Front : uint8_t { kNotAsked, kPartial, kFinal };
    std::vector<Front> front(pairs.size(), kNotAsked);
    constexpr double kAll = std::numeric_limits<double>::infinity();
    std::vector<size_t> open = unknown;
    while (!open.empty()) {
      size_t k = 0;
      double next = kAll;
      for (size_t j = 1; j < open.size(); ++j) {
        const double b = weighed[open[j]].bound;
        if (b < weighed[open[k]].bound) {
          next = std::min(next, weighed[open[k]].bound);
          k = j;
        } else {
          next = std::min(next, b);
        }
      }
      Weighed& w = weighed[open[k]];
      if (bestIndex != pairs.size() && w.bound > bestCost) break;
      if (front[w.index] == kFinal) {
        search(w);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      const PairToWeigh& p = pairs[w.index];
      double enough = kAll;
      if (front[w.index] == kNotAsked) {
        const double target = bestIndex != pairs.size() ? std::min(next, bestCost) : next;
        if (target < kAll) enough = w.least + (target - w.bound) / ratio + 1e-6;
      }
      const double walked = kept.front.lowerBound(p.point, enough);
      front[w.index] = kept.front.reached() || walked < 0.0 || enough == kAll ? kFinal : kPartial;
      if (walked > w.least) {
        w.least = walked;
        w.bound = dispatcher->getAgvCost(walked, p.order->priority, p.waited);
      }
    }
  }
  std::unordered_map<std::string, std::pair<int32_t, double>> lengths;
  for (const Weighed& w : weighed) {
    if (w.length < 0) continue;
    const PairToWeigh& p = pairs[w.index];
    lengths.emplace(p.order->id, std::make_pair(p.point, w.length));
    out.insert({robot.name, p.order->id, w.cost, p.point});
  }
  kept.lengths = std::move(lengths);
}

std::vector<NearestOrderCandidate> VyrSchedule::choosePublished(const NearestOrderSet& publishCandidates) {
  std::vector<NearestOrderCandidate> published;
  if (publishCandidates.empty()) return published;
  OrderManager& orders = dispatcher->m_order_manager;
  auto it = publishCandidates.begin();
  published.push_back(*it);
  for (++it; it != publishCandidates.end(); ++it) {
    const NearestOrderCandidate& c = *it;
    const RobotOrder* order = orders.getOrder(c.orderId);
    if (!order) continue;
    const bool load = isLoadTask(order->firstBinTask);
    bool blocked = false;
    for (const NearestOrderCandidate& p : published) {
      // One order goes to one robot: the cheapest pair took it already.
      if (p.orderId == c.orderId) {
        blocked = true;
        break;
      }
      const RobotOrder* other = orders.getOrder(p.orderId);
      if (!other || other->group != order->group) continue;
      if (load && isLoadTask(other->firstBinTask)) {
        const Robot* robot = findRobot(p.robot);
        // p's robot has no room to take c as well: c may go to its own robot.
        if (robot && robot->emptyContainerCount - 1 < 1) {
          if (detailLog) QLM_LOG(debug, p.robot, "cannot load", robot->emptyContainerCount);
          continue;
        }
      }
      if (p.pointId == c.pointId) {
        if (detailLog) QLM_LOG_TEXT(debug, "cannot pubulish because same point! " + std::to_string(c.pointId));
        blocked = true;
        break;
      }
      // A negative cost (no path) counts as near as well. A pair surely
      // far enough apart needs no search.
      const qlm::algorithm::TopoPos from{p.pointId, p.pointId, 1.0};
      if (dispatcher->m_topology.pathExists(c.robot, from, c.pointId) &&
          dispatcher->m_topology.pathCostLowerBound(c.robot, from, c.pointId) >= joinableDist)
        continue;
      const double d = getPointPathCost(c.robot, p.pointId, c.pointId);
      if (joinableDist > d) {
        if (detailLog) QLM_LOG(debug, "cannot pubulish because too near! ", p.pointId, c.pointId, d);
        blocked = true;
        break;
      }
    }
    if (!blocked) published.push_back(c);
  }
  return published;
}

void VyrSchedule::publishOrders(const std::vector<NearestOrderCandidate>& published) {
  for (const NearestOrderCandidate& record : published) {
    RobotOrder* order = dispatcher->m_order_manager.getOrder(record.orderId);
    if (!order || (order->state != ORDERSTATE::TOBEDISPATCHED && order->state != ORDERSTATE::CREATED)) continue;
    order->setVehicle(record.robot);
    handOver(makeSetOrderCommand(*order).dump());
  }
}
