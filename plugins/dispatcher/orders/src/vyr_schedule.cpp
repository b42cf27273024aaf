// VyrSchedule: the command queue, the simple orders by id and the
// termination of plain robot orders; the scheduling steps are placeholders
// until the scheduler is built.
#include "orders/vyr_schedule.h"

#include <utility>

#include "vyr_dispatcher.h"

void VyrSchedule::setOrderList(std::string text) {
  std::lock_guard<std::mutex> lock(orderCommandsMutex);
  // Appending at the back under the lock keeps commands in arrival order when several threads
  // deliver them. The text is moved, since the by-value parameter already owns its own string.
  orderCommands.push_back(std::move(text));
}

void VyrSchedule::run() { std::lock_guard<std::mutex> lock(orderCommandsMutex); }

bool VyrSchedule::hasSimpleOrder(const std::string& id) const { return simpleOrders.count(id) > 0; }

// The pointer leads straight into simpleOrders, so changes made through it alter the stored order
// and it must not be kept after the entry is erased. An unknown id gives null, so callers have to
// test the result.
SimpleOrder* VyrSchedule::getSimpleOrder(const std::string& id) {
  auto it = simpleOrders.find(id);
  return it == simpleOrders.end() ? nullptr : &it->second;
}

void VyrSchedule::initScene() {}

void VyrSchedule::recoverSimpleOrder(const qlm::utils::db::SimpleOrderDO&) {}

void VyrSchedule::terminateOrder(const std::string& id) {
  // Without a dispatcher the call does nothing, so an order can be terminated by id before one is
  // attached.
  if (dispatcher) dispatcher->m_order_manager.terminate(id, true);
}

void VyrSchedule::addSimpleOrder(nlohmann::json&) {}

void VyrSchedule::terminateLoadOrUnloadOrder(const std::string&) {}

nlohmann::json VyrSchedule::makeSetOrderCommand(const RobotOrder& order) const {
  // Each inner pair starts with a string, so nlohmann::json builds an object with two keys here
  // and not an array of arrays.
  return {{"body", order.orderJson}, {"command", "setOrder"}};
}

bool VyrSchedule::setRobotGroup(RobotOrder&) { return false; }

bool VyrSchedule::setRobotGroup(SimpleOrder&) { return false; }

void VyrSchedule::stopSimpleOrder(SimpleOrder&, uint32_t, const std::string&) {}

void VyrSchedule::resetRobotOrders(const std::string&) {}

bool VyrSchedule::getRobot(SimpleOrder&, std::string&) { return false; }

bool VyrSchedule::getRobot(RobotOrder&, std::string&) { return false; }

int32_t VyrSchedule::getLocationPointId(const std::string&, const std::string&) { return -1; }

double VyrSchedule::getPathCost(const std::string&, const qlm::algorithm::TopoPos&, int32_t) { return -1.0; }
