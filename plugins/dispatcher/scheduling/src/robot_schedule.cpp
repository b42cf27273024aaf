// RobotSchedule: what one robot executes now and after, and the free
// containers it will have after each order (see the header). Compiled into
// the dispatcher: the container count comes from the robot's steps.
#include "scheduling/robot_schedule.h"

#include "traffic/robot.h"
#include "utils/logger/logger.h"

std::string chargeTypeToString(ChargeType type) {
  switch (type) {
    case ChargeType::NORMAL:
      return "NORMAL";
    case ChargeType::PARK:
      return "PARK";
    case ChargeType::CHARGEONLY:
      return "CHARGEONLY";
    case ChargeType::NONE:
      return "NONE";
    default:
      return "UNKNOW";
  }
}

void RobotSchedule::removeOrder(const std::string& orderId) {
  if (currentOrder.orderId != orderId) return;
  QLM_LOG(debug, "remove current_order", orderId);
  if (futureOrders.empty()) {
    currentOrder = ScheduleEntry();
  } else {
    currentOrder = futureOrders.front();
    futureOrders.erase(futureOrders.begin());
  }
}

void RobotSchedule::clear() {
  currentOrder = ScheduleEntry();
  futureOrders.clear();
}

void RobotSchedule::updateFutureContainerNum(const Robot& robot) {
  const int32_t old = currentOrder.freeContainers;
  if (robot.getCurOrderId() == currentOrder.orderId) {
    const ORDERSTATE block = robot.blockDispatcher.state;
    if (block == ORDERSTATE::RUNNING && robot.taskDispatcher.m_order_state == ORDERSTATE::RUNNING &&
        robot.taskExcutor.m_state == TaskExcutor::RUNNING) {
      // The load or unload of the current order has not happened yet.
      currentOrder.freeContainers = robot.emptyContainerCount + (currentOrder.isLoad ? -1 : 1);
    } else if (block == ORDERSTATE::WAITING || block == ORDERSTATE::FINISHED ||
               block == ORDERSTATE::MANUAL_FINISHED) {
      currentOrder.freeContainers = robot.emptyContainerCount;
    }
  }
  if (currentOrder.freeContainers != old) {
    QLM_LOG(debug, robot.name, "ChangeContainer", old, currentOrder.freeContainers,
            orderStateToString(robot.blockDispatcher.state), orderStateToString(robot.taskDispatcher.m_order_state),
            excutorStateText(robot.taskExcutor.m_state));
  }
  int32_t free = currentOrder.freeContainers;
  for (ScheduleEntry& entry : futureOrders) {
    free += entry.isLoad ? -1 : 1;
    if (free < 0) {
      QLM_LOG_TEXT(error, "cur_empty_container is less than 0");
      free = 0;
    }
    entry.freeContainers = free;
  }
}
