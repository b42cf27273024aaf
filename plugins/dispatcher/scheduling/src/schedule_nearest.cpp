// VyrSchedule: giving idle robots an order. Every idle robot picks its
// cheapest pending order (distance, priority and waiting time weighed);
// the pairs are published cheapest first, leaving out a pair whose target
// lies on or near one already published (that order is better joined to
// the robot going there in a later cycle).
#include <chrono>
#include <string>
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
  OrderManager& orders = dispatcher->m_order_manager;
  const bool euclidean = dispatcher->UseEuclideanDistEstimation.get();
  // One time for the whole search, so that robots weigh an order alike.
  const int64_t now = nowTicks();
  for (auto& item : dispatcher->m_robots) {
    timer.loopMark("RSN.robotloop");
    Robot& robot = item.second;
    auto found = robotSchedules.find(item.first);
    if (found == robotSchedules.end()) continue;
    RobotSchedule& schedule = found->second;
    schedule.nearestOrders.clear();
    if (!schedule.currentOrder.orderId.empty() || !schedule.futureOrders.empty()) continue;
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
      double distance;
      if (euclidean) {
        distance = robot.taskDispatcher.getEuclideanDistEstimation(point);
      } else {
        std::vector<int32_t> path;
        distance = robot.taskDispatcher.planMinPath(path, point);
      }
      const double waited = waitSeconds(order->receiveTicks, now);
      const double cost = dispatcher->getAgvCost(distance, order->priority, waited);
      if (detailLog) QLM_LOG(debug, robot.name, "orderToRobot", point, distance, order->priority, waited, cost);
      if (distance < 0) {
        const std::string text = "Cannot find path to " + order->keyRoute + " " + std::to_string(point);
        QLM_LOG_TEXT(error, text);
        if (!order->errors.count(60009)) order->setError(60009, text);
        terminateOrder(id);
        continue;
      }
      schedule.nearestOrders.insert({robot.name, id, cost, point});
    }
    if (!schedule.nearestOrders.empty()) {
      const NearestOrderCandidate& best = *schedule.nearestOrders.begin();
      publishCandidates.insert(best);
      QLM_LOG(debug, robot.name, "RobotNeareastOrder", best.cost, best.orderId);
    }
  }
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
      // A negative cost (no path) counts as near as well.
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
