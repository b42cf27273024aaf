// The state rebuild at start: the orders, simple orders and robot links of
// the last run read back from orders.sqlite.
//
// Record by record: a record that cannot be rebuilt (an unknown state
// text, a broken block) is logged with the reason and skipped, and the
// records after it are still rebuilt, so that one bad record never costs
// the other orders or brings an ignored robot back as dispatchable.
//
// An order that was still waiting for the scheduler to choose its robot
// waits for that choice again: it goes back to the scheduler's waiting
// list, not straight to a robot. The halves of a simple order that waits
// go through the scheduler with their simple order (the load first, the
// unload after it), never straight to the robot the simple order names.
// Automatic charge and park orders, whose robot the dispatcher chose
// itself, are handed to their robot as before. The robots' schedules are
// not stored: an order the scheduler had joined to a busy robot (CREATED,
// but neither the robot's current nor its next order) waits for the
// scheduler again, and so does a simple order joined that way. A simple
// order's load and unload orders come back even when they had ended, so
// that it follows them to its end; the unload of a simple order whose load
// was under way or had finished goes to that robot once the load has
// finished and the robot is free, tried on every pass until the robot
// takes it, and until then the scheduler counts the robot busy with it, so
// that no other order goes to a robot with goods on board ahead of their
// unload.
#include <exception>
#include <functional>
#include <string>

#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

constexpr const char* kFailed = "Failed to rebuild state ";
constexpr const char* kUnexpected = "Unexcepted exception, rebuildState";  // so spelled in the logs operators search

// Runs `step`; an exception is logged as a failed rebuild of `what` and
// swallowed.
void rebuildGuarded(const std::string& what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, kFailed + std::string(e.what()) + " (" + what + ")");
  } catch (...) {
    QLM_LOG_TEXT(error, std::string(kUnexpected) + " (" + what + ")");
  }
}

// The robot's schedule holds the unload, so the scheduler neither gives
// the robot another order nor joins one to it before the unload. The entry
// counts as published: the hand-over is the resumed unloads' own, which
// waits until the load has finished and the robot is free. It is not
// complete, so nothing is joined after it either.
void reserveRobotForUnload(VyrSchedule& scheduler, const std::string& robot, const SimpleOrder& simple,
                           const RobotOrder& unload) {
  auto schedule = scheduler.robotSchedules.find(robot);
  if (schedule == scheduler.robotSchedules.end()) return;
  ScheduleEntry entry;
  entry.orderId = unload.id;
  entry.simpleOrderId = simple.id;
  entry.cost = 0.0;
  entry.endPosition = {simple.unloadPointId, simple.unloadPointId, 1.0};
  entry.isLoad = false;
  entry.published = true;
  entry.complete = false;
  if (schedule->second.currentOrder.orderId.empty()) {
    schedule->second.currentOrder = entry;
  } else {
    schedule->second.futureOrders.push_back(entry);
  }
}

}  // namespace

void VyrDispatcher::rebuildState() {
  auto& storage = qlm::utils::db::dispatcherStorage();
  // Plain orders in TOBEDISPATCHED, placed once the simple orders are back.
  std::vector<std::string> waiting;
  rebuildGuarded("orders", [&] {
    for (const auto& record : storage.getRecoveryOrders()) {
      rebuildGuarded("order " + record.id, [&] {
        QLM_LOG_TEXT(info, "recovery order:" + record.id + " " + (record.complete ? "1" : "0") + " " + record.state);
        if (record.id.empty()) return;
        const auto blocks = storage.getBlockDOsByOrderId(record.id);
        for (const auto& block : blocks) {
          QLM_LOG_TEXT(info, "block_list:" + block.id + " " + block.location + " " + block.state);
        }
        if (!checkBlockIdList(record.block_id_list, blocks)) {
          QLM_LOG_TEXT(error, "block id list invalid:" + record.id);
          return;
        }
        m_order_manager.addOrder(record, blocks);
        if (record.state != "TOBEDISPATCHED") return;
        if (record.type == static_cast<int32_t>(ChargeType::NORMAL))
          waiting.push_back(record.id);
        else
          m_waited_orders.push_back(record.id);
      });
    }
  });
  rebuildGuarded("simple orders", [&] {
    for (const auto& record : storage.recoverySimpleOrders()) {
      rebuildGuarded("simple order " + record.id, [&] {
        QLM_LOG_TEXT(info, "recovery simpleOrder:" + record.id + " " + record.state);
        if (!record.id.empty()) m_schedule.recoverSimpleOrder(record);
      });
    }
  });
  for (const auto& id : waiting) {
    if (m_schedule.simpleOrderOfOrder.count(id) == 0) m_schedule.waitingOrders.push_back(id);
  }
  rebuildGuarded("simple orders' ended orders", [&] { rebuildEndedHalves(); });
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    rebuildGuarded("robot " + robot.name, [&] {
      const auto stored = storage.getRobot(robot.name);
      if (!stored) {
        QLM_LOG(debug, robot.name, "recovery", "new robot");
        storage.saveRobotDO(robot.toRobotDO());
        return;
      }
      robot.setCurOrderId(stored->current_order_id);
      robot.setNextOrderId(stored->next_order_id);
      robot.updateChargePointId();
      QLM_LOG(debug, robot.name, "recovery", stored->current_order_id, stored->next_order_id);
      robot.dispatchable = static_cast<Dispatchable>(stored->dispatchable);
    });
  }
  rebuildGuarded("joined orders", [&] { requeueJoinedOrders(); });
  rebuildGuarded("unloads of loaded robots", [&] { resumeUnloads(); });
}

void VyrDispatcher::resumeUnloads() {
  for (auto& entry : m_schedule.simpleOrders) {
    const SimpleOrder& simple = entry.second;
    const RobotOrder* load = m_order_manager.getOrder(simple.loadOrderId);
    RobotOrder* unload = m_order_manager.getOrder(simple.unloadOrderId);
    if (!load || !unload || load->state == ORDERSTATE::TOBEDISPATCHED ||
        (isFinalState(load->state) && load->state != ORDERSTATE::FINISHED)) {
      continue;
    }
    auto robot = m_robots.find(unload->vehicle);
    if (robot == m_robots.end()) continue;
    auto holds = [&robot](const RobotOrder& order) {
      return robot->second.curOrderId == order.id || robot->second.nextOrderId == order.id;
    };
    // A load joined but not handed to the robot waits again with its simple
    // order (requeueJoinedOrders); an unload the robot holds goes on.
    if ((load->state == ORDERSTATE::CREATED && !holds(*load)) || holds(*unload)) continue;
    if (unload->state == ORDERSTATE::CREATED) {
      // Joined to the robot's schedule, which is not stored.
      unload->state = ORDERSTATE::TOBEDISPATCHED;
      unload->editOrderJson()["state"] = orderStateToString(unload->state);
      qlm::utils::db::dispatcherStorage().updateOrderState(unload->id, orderStateToString(unload->state));
    }
    if (unload->state != ORDERSTATE::TOBEDISPATCHED) continue;
    QLM_LOG(info, "recovery", "unload goes to its loaded robot", unload->id, unload->vehicle);
    m_resumed_unloads.push_back(unload->id);
    reserveRobotForUnload(m_schedule, robot->first, simple, *unload);
  }
}

void VyrDispatcher::rebuildEndedHalves() {
  auto& storage = qlm::utils::db::dispatcherStorage();
  for (const auto& entry : m_schedule.simpleOrders) {
    for (const std::string& id : {entry.second.loadOrderId, entry.second.unloadOrderId}) {
      if (id.empty() || m_order_manager.getOrder(id)) continue;
      const auto record = storage.getOrder(id);
      if (!record) continue;
      QLM_LOG_TEXT(info, "recovery order:" + record->id + " " + (record->complete ? "1" : "0") + " " + record->state);
      m_order_manager.addOrder(*record, storage.getBlockDOsByOrderId(id));
    }
  }
}

void VyrDispatcher::requeueJoinedOrders() {
  auto& storage = qlm::utils::db::dispatcherStorage();
  auto heldByRobot = [this](const RobotOrder& order) {
    auto robot = m_robots.find(order.vehicle);
    return robot != m_robots.end() &&
           (robot->second.curOrderId == order.id || robot->second.nextOrderId == order.id);
  };
  auto waitAgain = [&](RobotOrder& order) {
    order.state = ORDERSTATE::TOBEDISPATCHED;
    order.editOrderJson()["state"] = orderStateToString(order.state);
    storage.updateOrderState(order.id, orderStateToString(order.state));
  };
  // Plain orders joined to a busy robot's schedule.
  for (auto& entry : m_order_manager.orders) {
    RobotOrder& order = entry.second;
    if (order.state != ORDERSTATE::CREATED || order.type != ChargeType::NORMAL || heldByRobot(order) ||
        m_schedule.simpleOrderOfOrder.count(order.id) > 0) {
      continue;
    }
    QLM_LOG(info, "recovery", "joined order waits again", order.id);
    waitAgain(order);
    m_schedule.waitingOrders.push_back(order.id);
  }
  // Simple orders joined to a robot whose load order the robot does not
  // hold yet: the simple order waits to be joined again.
  for (auto& entry : m_schedule.simpleOrders) {
    SimpleOrder& simple = entry.second;
    if (simple.state != ORDERSTATE::CREATED) continue;
    RobotOrder* load = m_order_manager.getOrder(simple.loadOrderId);
    if (!load || heldByRobot(*load) ||
        (load->state != ORDERSTATE::TOBEDISPATCHED && load->state != ORDERSTATE::CREATED)) {
      continue;
    }
    QLM_LOG(info, "recovery", "joined simple order waits again", simple.id);
    for (const std::string& half : {simple.loadOrderId, simple.unloadOrderId}) {
      RobotOrder* order = m_order_manager.getOrder(half);
      if (!order || heldByRobot(*order)) continue;
      if (order->state == ORDERSTATE::CREATED) waitAgain(*order);
    }
    simple.state = ORDERSTATE::TOBEDISPATCHED;
    simple.orderJson["state"] = orderStateToString(simple.state);
    storage.setSimpleOrderState(simple.id, orderStateToString(simple.state), simple.orderJson);
  }
}
