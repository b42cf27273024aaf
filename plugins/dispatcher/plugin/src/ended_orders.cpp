// Ended orders leaving memory: once per second, after a pass whose changes
// are stored, the orders and simple orders that ended at least
// EndedOrderRetention seconds ago leave memory, unless something of the
// dispatcher still refers to them. Commands and queries on them later find
// them in storage (OrderManager::reloadEnded,
// VyrSchedule::reloadEndedSimpleOrder).
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "stopwatch.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

// How often the ended orders are looked at.
constexpr int64_t kEvictionIntervalNs = 1000000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Every order and simple order id the robots, the scheduler's schedules and
// lists and the dispatcher's lists refer to.
std::unordered_set<std::string> referencedOrderIds(const VyrDispatcher& d) {
  std::unordered_set<std::string> ids;
  auto add = [&ids](const std::string& id) {
    if (!id.empty()) ids.insert(id);
  };
  for (const auto& entry : d.m_robots) {
    const Robot& robot = entry.second;
    add(robot.curOrderId);
    add(robot.nextOrderId);
    add(robot.lastSendOrderId);
  }
  auto addEntry = [&add](const ScheduleEntry& entry) {
    add(entry.orderId);
    add(entry.simpleOrderId);
  };
  for (const auto& item : d.m_schedule.robotSchedules) {
    const RobotSchedule& schedule = item.second;
    addEntry(schedule.currentOrder);
    for (const auto& entry : schedule.futureOrders) addEntry(entry);
    for (const auto& candidate : schedule.nearestOrders) add(candidate.orderId);
  }
  for (const auto& id : d.m_schedule.waitingOrders) add(id);
  for (const auto& id : d.m_schedule.unfinishedSimpleOrders) add(id);
  for (const auto& id : d.m_waited_orders) add(id);
  for (const auto& id : d.m_resumed_unloads) add(id);
  return ids;
}

}  // namespace

void VyrDispatcher::evictEndedOrders() {
  const int64_t now = steadyNowNs();
  if (m_eviction_started && now < m_next_eviction_ns) return;
  m_eviction_started = true;
  m_next_eviction_ns = now + kEvictionIntervalNs;
  const int64_t retention = static_cast<int64_t>(std::max(0, EndedOrderRetention.get())) * kNsPerSecond;
  // Built once, and only when some ended order is due.
  bool built = false;
  std::unordered_set<std::string> referenced;
  auto isReferenced = [&](const std::string& id) {
    if (!built) {
      referenced = referencedOrderIds(*this);
      built = true;
    }
    return referenced.count(id) > 0;
  };
  // Simple orders first: an order of a simple order stays while the simple
  // order is held.
  const size_t simple = m_schedule.evictEndedSimpleOrders(
      now, retention, [&](const SimpleOrder& order) { return isReferenced(order.id); });
  const size_t plain = m_order_manager.evictEnded(now, retention, [&](const RobotOrder& order) {
    return m_schedule.simpleOrderOfOrder.count(order.id) > 0 || isReferenced(order.id);
  });
  if (simple + plain > 0) {
    QLM_LOG(debug, "evictEnded", plain, simple, m_order_manager.orders.size(), m_schedule.simpleOrders.size());
  }
}
