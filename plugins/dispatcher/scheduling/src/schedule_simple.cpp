// VyrSchedule: simple orders as a whole: adding one from a command (two
// robot orders handed to the order manager), terminating it or one of its
// two orders, restoring it at start and finding it by id. Keeps
// simpleOrders, simpleOrderOfOrder and unfinishedSimpleOrders consistent.
#include <exception>
#include <string>

#include "scheduling/vyr_schedule.h"
#include "stopwatch.h"
#include "storekeep/dispatcher_storage.h"
#include "traffic/dispatch_site.h"
#include "utils/logger/logger.h"

namespace {

// Shared by the error texts for fromLoc and toLoc when an order is stopped with 60005.
const char* const kNotInMap = " + is not in the map";

}  // namespace

// The pointer leads into simpleOrders itself, so changes through it are kept; it is valid until
// evictEndedSimpleOrders erases that entry.
SimpleOrder* VyrSchedule::getSimpleOrder(const std::string& id) {
  auto it = simpleOrders.find(id);
  return it == simpleOrders.end() ? nullptr : &it->second;
}

void VyrSchedule::addSimpleOrder(nlohmann::json& request) {
  const std::string id = request.at("id").get<std::string>();
  // A repeated id is ignored without an error. The second test covers an order that has ended and
  // left memory but is still in storage; without it the same id would run twice.
  if (simpleOrders.count(id) || endedSimpleOrderLeft(id)) return;
  SimpleOrder order(request);
  const bool grouped = setRobotGroup(order);
  order.generateOrders(dispatcher->FromBinTask.get(), dispatcher->ToBinTask.get());
  // A missing location throws here, before any of the maps is changed, so a malformed request
  // leaves no half-registered order.
  const std::string fromLoc = order.orderJson.at("fromLoc").get<std::string>();
  const std::string toLoc = order.orderJson.at("toLoc").get<std::string>();
  if (grouped) {
    order.loadPointId = getLocationPointId(fromLoc, order.group);
    order.unloadPointId = getLocationPointId(toLoc, order.group);
    if (order.loadPointId < 0) QLM_LOG(debug, order.group, fromLoc, " is not in the map");
    if (order.unloadPointId < 0) QLM_LOG(debug, order.group, toLoc, " is not in the map");
  }
  // The map holds a copy, so from here on changes must go to held and not to the local order.
  SimpleOrder& held = simpleOrders.emplace(id, order).first->second;
  unfinishedSimpleOrders.push_back(id);
  simpleOrderOfOrder[held.loadOrderId] = id;
  simpleOrderOfOrder[held.unloadOrderId] = id;
  OrderManager& orders = dispatcher->m_order_manager;
  // addOrder gets a copy of the body, so whatever it does to its argument leaves the body kept in
  // held as generated.
  nlohmann::json loadBody = held.loadOrder["body"];
  orders.addOrder(loadBody, ChargeType::NORMAL);
  nlohmann::json unloadBody = held.unloadOrder["body"];
  orders.addOrder(unloadBody, ChargeType::NORMAL);
  // An order without a valid group or point is registered first and stopped afterwards, so it can
  // still be found by id together with its error.
  if (!grouped) {
    stopSimpleOrder(held, 60002, "group name invalid");
  } else if (held.loadPointId < 0 || held.unloadPointId < 0) {
    std::string text;
    if (held.loadPointId < 0) text = fromLoc + kNotInMap;
    if (held.unloadPointId < 0) text += (text.empty() ? "" : "|") + toLoc + kNotInMap;
    stopSimpleOrder(held, 60005, text);
  }
  // The whole record, with a stop and its reason, is written only now: the
  // setters above changed the order in memory only.
  held.save();
}

// Accepts three kinds of id: one half of a simple order, a simple order, or a plain robot order.
// Halves are tested first, because they too are known to the order manager and would otherwise be
// ended without their simple order.
void VyrSchedule::terminateOrder(const std::string& id) {
  if (simpleOrderOfOrder.count(id)) {
    terminateLoadOrUnloadOrder(id);
    return;
  }
  QLM_LOG(debug, "terminate", "SimpleOrder", id);
  OrderManager& orders = dispatcher->m_order_manager;
  SimpleOrder* order = getSimpleOrder(id);
  if (!order) {
    QLM_LOG(debug, "terminate", "NomralOrder", id);
    orders.terminate(id, true);
    return;
  }
  if (order->state == ORDERSTATE::TOBEDISPATCHED) {
    order->setOrderState(ORDERSTATE::STOPPED);
    orders.terminate(order->loadOrderId, true);
    orders.terminate(order->unloadOrderId, true);
    return;
  }
  // Copies are needed because smart termination can give the order a new unload id while the call
  // is still using its argument.
  const std::string loadId = order->loadOrderId;
  const std::string unloadId = order->unloadOrderId;
  terminateLoadOrUnloadOrder(loadId);
  terminateLoadOrUnloadOrder(unloadId);
}

// Ending the load ends both halves; ending the unload depends on whether the load has finished.
// orderId is still read after the order's unload id has been replaced, so a caller must not pass a
// reference to that member.
void VyrSchedule::terminateLoadOrUnloadOrder(const std::string& orderId) {
  auto mapped = simpleOrderOfOrder.find(orderId);
  if (mapped == simpleOrderOfOrder.end()) return;
  QLM_LOG(debug, "VyrSchedule::terminate in load or unload order", orderId);
  SimpleOrder* found = getSimpleOrder(mapped->second);
  if (!found) return;
  SimpleOrder& order = *found;
  OrderManager& orders = dispatcher->m_order_manager;
  // Errors move up to the simple order before any branch ends it. For example, 60009 set on a
  // robot order by refuseUnreachable appears on the simple order as well; a code already present
  // keeps its first text.
  for (const std::string& id : {order.loadOrderId, order.unloadOrderId}) {
    const RobotOrder* robotOrder = orders.getOrder(id);
    if (!robotOrder) continue;
    for (const auto& error : robotOrder->errors)
      if (!order.errors.count(error.first)) order.errors.insert(error);
  }
  // May be end(), for instance while no robot has been assigned; each later use checks for that.
  auto schedule = robotSchedules.find(order.vehicle);
  const std::string loadId = order.loadOrderId;
  const std::string unloadId = order.unloadOrderId;
  auto stopBoth = [&] {
    order.terminate();
    if (schedule != robotSchedules.end()) {
      schedule->second.removeOrder(loadId);
      schedule->second.removeOrder(unloadId);
    }
    orders.terminate(loadId, true);
    orders.terminate(unloadId, true);
  };
  if (orderId == loadId) {
    QLM_LOG(debug, "terminate load order", order.id);
    stopBoth();
    return;
  }
  // An unload id replaced by an earlier smart termination still maps to this order but matches
  // neither half, so terminating it again does nothing.
  if (orderId != unloadId) return;
  const RobotOrder* load = orders.getOrder(loadId);
  // Without the load order it cannot be told whether the goods are on the robot, so both halves
  // are left as they are.
  if (!load) {
    QLM_LOG(debug, "terminate unload, no load id", order.id, orderId);
    return;
  }
  QLM_LOG(debug, "terminate unload order", order.id, orderId, loadId, orderStateToString(load->state));
  // The goods have not been picked up yet, so there is nothing to bring back and both halves can
  // end.
  if (load->state != ORDERSTATE::FINISHED) {
    stopBoth();
    return;
  }
  // The goods are on the robot.
  orders.terminate(unloadId, true);
  if (!dispatcher->m_smart_terminate) {
    order.setOrderState(ORDERSTATE::STOPPED);
    return;
  }
  // Smart termination: the first time the goods go back to fromLoc under a
  // new unload order; the second time the simple order stops.
  const bool first = !order.unloadTerminated;
  // The unload id may differ after this call, while orderId still names the old one; the
  // replacement below needs both.
  order.terminateUnloadOrder();
  QLM_LOG(debug, "smart terminate unload order", order.vehicle, first);
  if (schedule == robotSchedules.end() || !first) return;
  nlohmann::json body = order.unloadOrder["body"];
  orders.addOrder(body, ChargeType::NORMAL);
  changeRobotStatusOrder(orderId, order.unloadOrderId, schedule->second, order);
  // The old id's link is kept beside the new one until eviction, which removes both.
  simpleOrderOfOrder[order.unloadOrderId] = order.id;
}

// The ids of its two orders (the redirected unload order's when the unload
// was sent back) lead to it again, so that terminating either reaches it;
// its points are found again when its group is known.
void VyrSchedule::recoverSimpleOrder(const qlm::utils::db::SimpleOrderDO& record) {
  SimpleOrder order;
  order.fromSimpleOrderDO(record);
  auto inserted = simpleOrders.emplace(order.id, order);
  unfinishedSimpleOrders.push_back(order.id);
  SimpleOrder& held = inserted.first->second;
  if (!inserted.second) return;
  // Empty ids are skipped, so that an empty string never leads to a simple order.
  if (!held.loadOrderId.empty()) simpleOrderOfOrder[held.loadOrderId] = held.id;
  if (!held.unloadOrderId.empty()) simpleOrderOfOrder[held.unloadOrderId] = held.id;
  if (held.group.empty() || !dispatcher->m_group_robots.count(held.group)) return;
  held.loadPointId = getLocationPointId(held.orderJson.value("fromLoc", std::string()), held.group);
  // A redirected unload brings the goods back to fromLoc, so its point is the load point and not
  // that of toLoc.
  held.unloadPointId = held.unloadTerminated
                           ? held.loadPointId
                           : getLocationPointId(held.orderJson.value("toLoc", std::string()), held.group);
}

// Works from the front of endedSimple_ and stops at the first entry that is too young, which
// relies on entries being appended in time order. With atNs 100 and retentionNs 50, an entry is
// due from nowNs 150. Returns how many orders were erased.
size_t VyrSchedule::evictEndedSimpleOrders(int64_t nowNs, int64_t retentionNs,
                                           const std::function<bool(const SimpleOrder&)>& needed) {
  OrderManager& orders = dispatcher->m_order_manager;
  // An empty id or one unknown to the order manager counts as not running, so it does not hold the
  // order back.
  auto running = [&orders](const std::string& id) {
    const RobotOrder* order = id.empty() ? nullptr : orders.getOrder(id);
    return order && !isFinalState(order->state);
  };
  size_t evicted = 0;
  std::vector<EndedSimpleOrder> stillNeeded;
  while (!endedSimple_.empty() && endedSimple_.front().atNs + retentionNs <= nowNs) {
    EndedSimpleOrder entry = std::move(endedSimple_.front());
    endedSimple_.pop_front();
    auto it = simpleOrders.find(entry.id);
    // Drops entries whose order is already gone or is no longer in a final state; a second entry
    // for the same id is therefore harmless.
    if (it == simpleOrders.end() || !isFinalState(it->second.state)) continue;
    const SimpleOrder& order = it->second;
    if (running(order.loadOrderId) || running(order.unloadOrderId) || needed(order)) {
      // The order waits another full retention period from now. It is collected separately because
      // appending it at once could make this loop meet it again, endlessly with a retention of
      // zero.
      stillNeeded.push_back({std::move(entry.id), nowNs});
      continue;
    }
    // Covers replaced unload ids as well as the current two. A link that now leads to another
    // simple order is left alone.
    for (const std::string& half : order.orderIdsEverUsed()) {
      auto link = simpleOrderOfOrder.find(half);
      if (link != simpleOrderOfOrder.end() && link->second == order.id) simpleOrderOfOrder.erase(link);
    }
    // Must come after the links are removed, since order refers into this entry.
    simpleOrders.erase(it);
    ++evicted;
  }
  for (auto& entry : stillNeeded) endedSimple_.push_back(std::move(entry));
  return evicted;
}

// Returns null unless the stored order is in a final state and was last updated in this session. A
// record from before sessionStart counts as absent, so its id can be used again.
std::unique_ptr<qlm::utils::db::SimpleOrderDO> VyrSchedule::storedEndedSimpleOrder(const std::string& id) {
  auto record = qlm::utils::db::dispatcherStorage().getSimpleOrder(id);
  if (!record || record->update_time < dispatcher->m_order_manager.sessionStart) return nullptr;
  try {
    // A state text that cannot be converted raises an exception, and the record is then treated as
    // not ended.
    if (!isFinalState(orderStateFromString(record->state))) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return record;
}

bool VyrSchedule::endedSimpleOrderLeft(const std::string& id) {
  return !simpleOrders.count(id) && storedEndedSimpleOrder(id) != nullptr;
}

// Brings an ended order back into memory on demand, or returns the one already held. A record that
// cannot be read is logged and gives null before anything is inserted. The order is not added to
// unfinishedSimpleOrders, as it has no work left.
SimpleOrder* VyrSchedule::reloadEndedSimpleOrder(const std::string& id) {
  if (SimpleOrder* held = getSimpleOrder(id)) return held;
  const auto record = storedEndedSimpleOrder(id);
  if (!record) return nullptr;
  SimpleOrder order;
  try {
    order.fromSimpleOrderDO(*record);
  } catch (const std::exception& e) {
    QLM_LOG(error, "reloadEnded", id, e.what());
    return nullptr;
  }
  QLM_LOG(debug, "reloadEnded", "SimpleOrder", id, record->state);
  SimpleOrder& held = simpleOrders.emplace(id, std::move(order)).first->second;
  // Without a new queue entry the reloaded order would never be evicted again; the current time
  // gives it a full retention period.
  endedSimple_.push_back({id, steadyNowNs()});
  return &held;
}
