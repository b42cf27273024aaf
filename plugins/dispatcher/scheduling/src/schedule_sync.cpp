// VyrSchedule: keeping the robots' schedules in step with what the robots
// and orders really do: simple orders follow their load and unload orders,
// a robot running an order its schedule does not know gets its schedule
// rebuilt around it, and the next scheduled order becomes current once the
// current one has ended.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/vyr_schedule.h"
#include "traffic/dispatch_site.h"
#include "utils/logger/logger.h"

namespace {

using qlm::algorithm::TopoPos;

// Order times come in ticks, ten million to the second, while simple orders keep whole seconds.
// The integer division drops the rest, so 25000000 ticks become 2.
constexpr int64_t kTicksPerSecond = 10000000;

// A failed order does not count as ended here: as a robot's current entry it stays current, and
// the next entry is not taken.
bool isEnded(ORDERSTATE state) {
  return state == ORDERSTATE::FINISHED || state == ORDERSTATE::STOPPED || state == ORDERSTATE::MANUAL_FINISHED;
}

// One point id fills both id fields, so the sourceId read later for a path cost is the point
// itself.
TopoPos pointPosition(int32_t id) { return TopoPos{id, id, 1.0}; }

// The container name of the block named first in the order's block list.
std::string firstBlockContainerName(const RobotOrder& order) {
  // front() on an empty list is undefined, so an order without listed blocks gives an empty name.
  // A listed id that has no block gives one too.
  if (order.blockIdList.empty()) return std::string();
  auto it = order.blocks.find(order.blockIdList.front());
  return it == order.blocks.end() ? std::string() : it->second.containerName;
}

const char* const kSpecialContainer = "999";

}  // namespace

// Goes through the unfinished simple orders, which run() has thinned just before. An order whose
// load has moved on without it is first tied to the load's robot; after that its state, times and
// container name are copied from its two robot orders.
void VyrSchedule::updateSimpleOrders() {
  OrderManager& orders = dispatcher->m_order_manager;
  for (const std::string& id : unfinishedSimpleOrders) {
    SimpleOrder* order = getSimpleOrder(id);
    if (!order) continue;
    RobotOrder* load = orders.getOrder(order->loadOrderId);
    QLM_LOG_TEXT(debug, "load_order_id " + order->loadOrderId + " " +
                            orderStateToString(load ? load->state : ORDERSTATE::NONE));
    // A joined simple order is already CREATED while its load may still be TOBEDISPATCHED.
    // Mirroring at this stage would either show it as RUNNING too early or put it back to
    // TOBEDISPATCHED, where joinSimpleOrders would join it a second time.
    if (!load || load->state == ORDERSTATE::TOBEDISPATCHED || load->state == ORDERSTATE::CREATED) continue;
    if (load->vehicle.empty()) {
      QLM_LOG(debug, order->loadOrderId, "robot name is emtpy.");
      continue;
    }
    // joinSimpleOrders sets a simple order to CREATED, so one still TOBEDISPATCHED while its load
    // has moved on has no place in a schedule through a join, or lost it in resetRobotOrders.
    if (order->state == ORDERSTATE::TOBEDISPATCHED) {
      followLoadOrderPickUp(*order, *load);
      // The pick-up has given up in the same two cases, but has already set the state to CREATED,
      // so the next cycle does not repeat it. If the robot is unknown,
      // updateUnfinishedSimpleOrders stops the order in that cycle.
      if (!findRobot(load->vehicle) || !robotSchedules.count(load->vehicle)) continue;
    }
    mirrorSimpleOrderState(*order);
  }
}

// A robot took the load order without the scheduler having joined it: the
// simple order is the robot's from now on and its schedule is rebuilt
// around the load.
void VyrSchedule::followLoadOrderPickUp(SimpleOrder& order, RobotOrder& loadOrder) {
  const std::string robotName = loadOrder.vehicle;
  // State and vehicle are set before the robot is looked up, so they change even when one of the
  // two lookups below fails.
  order.setOrderState(ORDERSTATE::CREATED);
  QLM_LOG(debug, robotName, "new_order", order.loadOrderId);
  order.setVehicle(robotName);
  dispatcher->m_order_manager.setVehicle(order.unloadOrderId, robotName);
  const Robot* robot = findRobot(robotName);
  if (!robot) {
    QLM_LOG(debug, robotName, "robot name is wrong1.");
    return;
  }
  auto found = robotSchedules.find(robotName);
  if (found == robotSchedules.end()) {
    QLM_LOG(debug, robotName, "robot name is wrong2.");
    return;
  }
  RobotSchedule& schedule = found->second;
  ScheduleEntry load;
  load.orderId = order.loadOrderId;
  load.simpleOrderId = order.id;
  load.cost = 0.0;
  // The load fills one container and the unload frees it again: with 3 empty containers the load
  // entry gets 2 and the unload entry below gets 3.
  load.freeContainers = robot->emptyContainerCount - 1;
  load.endPosition = pointPosition(order.loadPointId);
  load.isLoad = true;
  // The robot already has this order. Marked as published, it is not sent again by
  // sendCurrentOrders, and a later reset moves it to the front of the future list instead of
  // dropping it.
  load.published = true;
  if (!schedule.currentOrder.orderId.empty())
    QLM_LOG(error, robotName, "currentOder_wrong", schedule.currentOrder.orderId, schedule.currentOrder.simpleOrderId);
  if (!schedule.futureOrders.empty()) QLM_LOG(error, robotName, "futureOder_wrong", schedule.futureOrders.size());
  // Must come before the new current entry is written. The reset saves the old current entry where
  // it is to be kept; run afterwards, it would find the published load and put that into the
  // future list as well.
  resetRobotOrders(robotName);
  schedule.currentOrder = load;
  ScheduleEntry unload;
  unload.orderId = order.unloadOrderId;
  unload.simpleOrderId = order.id;
  unload.freeContainers = robot->emptyContainerCount;
  unload.endPosition = pointPosition(order.unloadPointId);
  unload.isLoad = false;
  // The way to the unload starts where the robot will be by then: at the end of the last entry the
  // reset kept, or at the load point if none is left.
  const TopoPos& from =
      schedule.futureOrders.empty() ? schedule.currentOrder.endPosition : schedule.futureOrders.back().endPosition;
  // The start position is a reference that may point into futureOrders, so the cost is worked out
  // before push_back, which can move the entries in memory.
  unload.cost = getPathCost(robotName, from, order.unloadPointId);
  schedule.futureOrders.push_back(unload);
}

// The load order is copied first and the unload order second, so whatever the unload order says
// wins. Reversing the two parts would let a finished load hide the end of the whole order.
void VyrSchedule::mirrorSimpleOrderState(SimpleOrder& order) {
  OrderManager& orders = dispatcher->m_order_manager;
  if (!order.loadOrderId.empty()) {
    if (const RobotOrder* load = orders.getOrder(order.loadOrderId)) {
      // Zero means not set yet, so the creation time is taken once and later cycles leave it
      // alone.
      if (order.createTime == 0) order.setCreateTime(load->createTicks / kTicksPerSecond);
      // The end of the load is only half of the work. A load that is FINISHED or STOPPED therefore
      // shows the simple order as RUNNING until the unload order settles it.
      order.setOrderState(isEnded(load->state) ? ORDERSTATE::RUNNING : load->state);
      order.containerName = firstBlockContainerName(*load);
    }
  }
  if (order.unloadOrderId.empty()) return;
  const RobotOrder* unload = orders.getOrder(order.unloadOrderId);
  if (!unload) return;
  // Here the simple order gets its end: it takes over the unload's own end state, so a stopped
  // unload gives a stopped simple order, and updateUnfinishedSimpleOrders then removes it from the
  // list in the next cycle.
  if (isEnded(unload->state)) {
    order.setTerminalTime(unload->terminalTicks / kTicksPerSecond);
    order.setOrderState(unload->state);
  } else {
    order.setOrderState(ORDERSTATE::RUNNING);
  }
  order.containerName = firstBlockContainerName(*unload);
}

// Compares the order each robot reports with the current entry of its schedule. If they differ,
// and the order is a normal one still in progress, a new entry is made from the robot's order and
// takes the current place.
void VyrSchedule::updateRobotSchedules() {
  OrderManager& orders = dispatcher->m_order_manager;
  for (auto& item : dispatcher->m_robots) {
    Robot& robot = item.second;
    const std::string orderId = robot.getCurOrderId();
    const RobotOrder* order = orders.getOrder(orderId);
    if (!order) {
      QLM_LOG(debug, robot.name, "robot order is empty", orderId);
      continue;
    }
    if (order->joinable) {
      QLM_LOG(debug, robot.name, "cur order is joinable order");
      continue;
    }
    auto found = robotSchedules.find(item.first);
    if (found == robotSchedules.end()) continue;
    RobotSchedule& schedule = found->second;
    if (schedule.currentOrder.orderId == order->id) {
      QLM_LOG(debug, robot.name, "robot is excuting current order");
      continue;
    }
    const ORDERSTATE state = order->state;
    // Relies on the numeric order of ORDERSTATE: values from FINISHED upwards count as over, with
    // FAILED as the exception that still occupies the robot. Moving values in the enum changes
    // which orders are adopted here.
    if (order->type != ChargeType::NORMAL ||
        (static_cast<int32_t>(state) >= static_cast<int32_t>(ORDERSTATE::FINISHED) && state != ORDERSTATE::FAILED)) {
      QLM_LOG(debug, robot.name, "robotIdle", chargeTypeToString(order->type), orderStateToString(state));
      continue;
    }
    ScheduleEntry entry;
    entry.orderId = order->id;
    entry.cost = 0.0;
    entry.isLoad = isLoadTask(order->firstBinTask);
    // A load takes a container and any other bin task is counted as giving one back: with 2 empty
    // containers the entry gets 1 for a load and 3 otherwise.
    entry.freeContainers = robot.emptyContainerCount + (entry.isLoad ? -1 : 1);
    entry.endPosition = pointPosition(robot.getChargePointId());
    entry.published = true;
    entry.complete = order->complete;
    if (!schedule.currentOrder.orderId.empty())
      QLM_LOG(debug, robot.name, "currentOder_wrong", schedule.currentOrder.orderId,
              schedule.currentOrder.simpleOrderId);
    if (!schedule.futureOrders.empty()) QLM_LOG(debug, robot.name, "futureOder_wrong", schedule.futureOrders.size());
    // The old current entry is still needed by the reset, so it is overwritten only afterwards.
    resetRobotOrders(item.first);
    schedule.currentOrder = entry;
    schedule.updateFutureContainerNum(robot);
    QLM_LOG(debug, robot.name, "newRobotStatus", entry.orderId, schedule.currentOrder.freeContainers, entry.complete);
  }
}

// Works on each schedule in a fixed order: ended entries leave the front, then the current entry
// is replaced if it has ended, then a robot waiting at a block may be released. The last step
// looks at the front entry and so needs the first two done.
void VyrSchedule::advanceRobotSchedules() {
  OrderManager& orders = dispatcher->m_order_manager;
  for (auto& item : robotSchedules) {
    const std::string& name = item.first;
    RobotSchedule& schedule = item.second;
    if (schedule.currentOrder.orderId.empty()) {
      QLM_LOG(debug, name, "order id is empty");
      continue;
    }
    // Entries whose orders ended or vanished leave the front of the list.
    auto& future = schedule.futureOrders;
    // Counts the entries to drop and stops at the first one still alive. With FINISHED, vanished,
    // RUNNING, FINISHED the count is 2; the last entry stays until those before it are gone.
    size_t dropped = 0;
    for (; dropped < future.size(); ++dropped) {
      const RobotOrder* order = orders.getOrder(future[dropped].orderId);
      if (!order) continue;
      if (order->state != ORDERSTATE::FINISHED && order->state != ORDERSTATE::STOPPED) break;
      QLM_LOG(debug, name, "RemoveFutureOrder", order->id, orderStateToString(order->state));
    }
    future.erase(future.begin(), future.begin() + static_cast<std::ptrdiff_t>(dropped));

    Robot* robot = findRobot(name);
    const RobotOrder* current = orders.getOrder(schedule.currentOrder.orderId);
    const ORDERSTATE currentState = current ? current->state : ORDERSTATE::NONE;
    // An order that is no longer held counts as ended, otherwise the schedule would wait for it
    // for good.
    bool ended = !current;
    if (current) {
      if (currentState != ORDERSTATE::TOBEDISPATCHED && currentState != ORDERSTATE::CREATED)
        schedule.currentOrder.published = true;
      ended = isEnded(currentState);
    } else {
      QLM_LOG(debug, name, "orderId is not find", schedule.currentOrder.orderId);
    }
    if (ended) {
      if (future.empty()) {
        QLM_LOG(debug, name, "all join order finished!");
        schedule.clear();
      } else {
        QLM_LOG(debug, name, "OrderChange", schedule.currentOrder.orderId, future.front().orderId);
        // Choosing the next entry needs the robot's containers. Without the robot the ended entry
        // stays current and the choice is tried again next cycle.
        if (current && !robot) {
          QLM_LOG(debug, name, "is not in the robot");
          continue;
        }
        // After a vanished order the first entry is taken as it is, without a look at the
        // containers.
        const size_t next = current ? chooseNextEntry(name, schedule) : 0;
        // Copied before the erase, which shifts the later entries onto this index. If it is still
        // unpublished when sendCurrentOrders runs, it goes out in this same cycle.
        schedule.currentOrder = future[next];
        future.erase(future.begin() + static_cast<std::ptrdiff_t>(next));
      }
    }
    // The -1 shows up in the log line below when the robot is not known.
    int32_t free = -1;
    if (robot) {
      free = robot->emptyContainerCount;
      schedule.updateFutureContainerNum(*robot);
      // The front entry is read after the change above, so it is the one that follows the order
      // now current. The check for containers keeps a robot without any, whose free count can also
      // be 0, from being taken for a full one.
      if (robot->blockDispatcher.state == ORDERSTATE::WAITING) {
        const bool hasNext = !future.empty();
        if (hasNext)
          QLM_LOG(debug, name, "terminateByLoadOrder", robot->containers.size(), free,
                  orderStateToString(robot->blockDispatcher.state), future.front().isLoad, future.front().orderId);
        else
          QLM_LOG(debug, name, "terminateByLoadOrder", robot->containers.size(), free,
                  orderStateToString(robot->blockDispatcher.state));
        // A robot waiting at a block moves on when a load comes next or it
        // has no room left.
        if ((hasNext && future.front().isLoad && !future.front().orderId.empty()) ||
            (!robot->containers.empty() && free <= 0))
          finishWaitingBlock(name);
      }
    }
    refreshFutureOrderEnds(schedule);
    QLM_LOG(debug, name, "RobotSchedule", orderStateToString(currentState), schedule.currentOrder.orderId,
            future.size(), free, schedule.currentOrder.freeContainers);
  }
}

// The next entry to become current: the first, unless the robot holds goods
// in container "999"; then the first order that fetches those goods.
size_t VyrSchedule::chooseNextEntry(const std::string& robotName, const RobotSchedule& schedule) const {
  const Robot* robot = findRobot(robotName);
  if (!robot) return 0;
  auto container = robot->containers.find(kSpecialContainer);
  if (container == robot->containers.end() || !container->second.has_goods()) return 0;
  const std::string& goods = container->second.goods_id();
  // Index 0 stands if no order fetches the goods, so the caller gets a usable index as long as the
  // list is not empty.
  size_t chosen = 0;
  for (size_t i = 0; i < schedule.futureOrders.size(); ++i) {
    const RobotOrder* order = dispatcher->m_order_manager.getOrder(schedule.futureOrders[i].orderId);
    if (!order || order->blocks.empty()) continue;
    // Looks at the first block in the blocks container, which need not be the one named first in
    // blockIdList.
    if (order->blocks.begin()->second.goodsId == goods) {
      chosen = i;
      break;
    }
  }
  QLM_LOG(debug, robotName, "has_special_conainter", goods, chosen);
  return chosen;
}

// Clears the way for a new current entry. Future entries are kept, put back to wait or dropped;
// the current one is copied to the front of the list where it must survive. It is not cleared
// here, so the caller has to overwrite it afterwards.
void VyrSchedule::resetRobotOrders(const std::string& robotName) {
  auto found = robotSchedules.find(robotName);
  if (found == robotSchedules.end()) return;
  RobotSchedule& schedule = found->second;
  OrderManager& orders = dispatcher->m_order_manager;
  std::vector<ScheduleEntry> kept;
  for (const ScheduleEntry& entry : schedule.futureOrders) {
    if (entry.simpleOrderId.empty()) {
      // A plain order waits for a robot again, in the waiting list (the
      // only place a robot is found for it) with its priority and waiting
      // time.
      RobotOrder* order = orders.getOrder(entry.orderId);
      if (!order) continue;
      order->syncOrderState(ORDERSTATE::TOBEDISPATCHED);
      // The state is read again because the sync may not have changed it, and the search keeps an
      // id from standing in the list twice. As the joins come later in run(), the order can find a
      // robot in this same cycle.
      if (order->state == ORDERSTATE::TOBEDISPATCHED &&
          std::find(waitingOrders.begin(), waitingOrders.end(), entry.orderId) == waitingOrders.end())
        waitingOrders.push_back(entry.orderId);
      continue;
    }
    SimpleOrder* simple = getSimpleOrder(entry.simpleOrderId);
    if (!simple) {
      // Stopping here would keep entries whose orders were already put
      // back to wait (and could go to a second robot): drop it, go on.
      QLM_LOG(error, robotName, "reset drops entry without simple order", entry.orderId, entry.simpleOrderId);
      continue;
    }
    // The test asks for the load order even when the entry is the unload, so both entries of one
    // simple order are kept or given up together.
    if (orders.getOrder(simple->loadOrderId)) {
      kept.push_back(entry);
    } else {
      simple->setOrderState(ORDERSTATE::TOBEDISPATCHED);
    }
  }
  QLM_LOG(debug, "after reset future order", schedule.futureOrders.size(), kept.size());
  schedule.futureOrders = std::move(kept);

  ScheduleEntry& current = schedule.currentOrder;
  // The robot may already be working on a published order, so it cannot be withdrawn and becomes
  // the first entry after the new current one.
  if (current.published) {
    QLM_LOG(debug, current.orderId, "is publihsed. Move it to the futher first");
    schedule.futureOrders.insert(schedule.futureOrders.begin(), current);
    return;
  }
  if (current.simpleOrderId.empty()) return;
  SimpleOrder* simple = getSimpleOrder(current.simpleOrderId);
  if (!simple) {
    QLM_LOG(debug, "cannot find simple order", current.simpleOrderId);
    return;
  }
  if (current.orderId == simple->unloadOrderId) {
    QLM_LOG_TEXT(debug, "current order is an unpublish unload simple order move it to future");
    schedule.futureOrders.insert(schedule.futureOrders.begin(), current);
  } else if (current.orderId == simple->loadOrderId) {
    QLM_LOG_TEXT(debug, "current order is an unpublish load remove it");
    simple->setOrderState(ORDERSTATE::TOBEDISPATCHED);
  }
}

// Swaps one order id for another in a schedule and moves that entry's end to the unload point. The
// current entry is tried first, then the future ones up to the first match; an unknown old id
// changes nothing. Clearing published lets sendCurrentOrders send the new order once it is
// current.
void VyrSchedule::changeRobotStatusOrder(const std::string& oldId, const std::string& newId,
                                         RobotSchedule& schedule, const SimpleOrder& order) {
  const std::string& robot = order.vehicle;
  const int32_t unload = order.unloadPointId;
  auto& future = schedule.futureOrders;
  ScheduleEntry& current = schedule.currentOrder;
  if (current.orderId == oldId) {
    current.orderId = newId;
    current.cost = 0.0;
    current.published = false;
    current.endPosition = pointPosition(unload);
    // The next entry's way starts where this one ends, so its cost is out of date as soon as the
    // end moves.
    if (!future.empty())
      future.front().cost = getPathCost(robot, current.endPosition, future.front().endPosition.sourceId);
    QLM_LOG(debug, "changeCurOrderId", oldId, newId);
    return;
  }
  for (size_t i = 0; i < future.size(); ++i) {
    if (future[i].orderId != oldId) continue;
    ScheduleEntry& entry = future[i];
    entry.orderId = newId;
    entry.published = false;
    entry.endPosition = pointPosition(unload);
    // Each cost is the way from the end of the entry before. If B is replaced in A, B, C, the
    // costs of B and C are worked out again and A keeps its own.
    const TopoPos& before = i == 0 ? current.endPosition : future[i - 1].endPosition;
    entry.cost = getPathCost(robot, before, unload);
    if (i + 1 < future.size())
      future[i + 1].cost = getPathCost(robot, entry.endPosition, future[i + 1].endPosition.sourceId);
    QLM_LOG(debug, "changeFurtherOrderId", oldId, newId);
    return;
  }
}

// The end of a plain order is settled only when the order is complete, so it is looked up again on
// each pass. Entries of simple orders are skipped, as their end comes from the load or unload
// point.
void VyrSchedule::refreshFutureOrderEnds(RobotSchedule& schedule) {
  for (ScheduleEntry& entry : schedule.futureOrders) {
    if (!entry.simpleOrderId.empty()) continue;
    const RobotOrder* order = dispatcher->m_order_manager.getOrder(entry.orderId);
    if (!order || !order->complete) continue;
    entry.complete = true;
    entry.endPosition = pointPosition(getLocationPointId(order->endLocation, order->group));
  }
}
