// Order termination and completion on the robot side: whether an order or
// a simple order may be terminated now (a robot in the middle of a load or
// an unload is protected), terminating a robot's current and next order,
// finishing a robot's current block by hand or by the scheduler, and
// running a failed block again.
//
// The protection of plain orders mirrors that of simple orders: a load
// block (FromBinTask) refuses outright, an unload block (ToBinTask) refuses
// once the move task carrying its bin task has been sent to the robot.
#include <string>

#include "dispatcher_errors.h"
#include "traffic/mapf_steps.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

// The notice number terminateManually puts on the order together with its text.
constexpr uint32_t kManuallyFinished = 80002;

// The robot's current block, with the robot and its current order; null
// after the line that says what is missing.
Block* currentBlockOf(VyrDispatcher& d, const std::string& name, const char* tag, Robot*& robot, RobotOrder*& order) {
  // Robot and order are filled in as they are found, so either may be set when the result is null.
  // Callers must therefore test the returned block, not these two.
  auto it = d.m_robots.find(name);
  if (it == d.m_robots.end()) {
    QLM_LOG(debug, tag, "have no this id", name);
    return nullptr;
  }
  robot = &it->second;
  order = d.m_order_manager.getOrder(robot->getCurOrderId());
  // The range is checked before the cast below, because an index of -1 would turn into a huge
  // unsigned number. With three blocks, 0 to 2 pass.
  if (!order || order->currentBlockIndex < 0 ||
      order->currentBlockIndex >= static_cast<int64_t>(order->blockIdList.size())) {
    QLM_LOG(debug, tag, "have no this order", robot->getCurOrderId());
    return nullptr;
  }
  // The list of ids gives the order of the blocks, while the blocks themselves are stored by id,
  // hence the second lookup.
  const std::string& blockId = order->blockIdList[static_cast<size_t>(order->currentBlockIndex)];
  auto block = order->blocks.find(blockId);
  if (block == order->blocks.end()) {
    QLM_LOG(debug, tag, "have no this block", blockId);
    return nullptr;
  }
  return &block->second;
}

}  // namespace

// Simple orders are looked up first, then plain orders. The answer is true when no known robot has
// the order or the robot is not executing it, and only then do the protection rules count.
// disableVehicle, a failed dispatch state or robot errors lift the protection in both branches.
bool VyrDispatcher::canTerminateOrder(const std::string& id, bool disableVehicle) {
  if (const SimpleOrder* simple = m_schedule.getSimpleOrder(id)) {
    auto it = m_robots.find(simple->vehicle);
    if (it == m_robots.end()) {
      QLM_LOG(debug, "canTerminateOrder", "simple order has no robot_name", id, simple->vehicle);
      return true;
    }
    const Robot& robot = it->second;
    // The robot holds the id of a half, not that of the simple order, so both halves are compared
    // with its current order.
    const std::string current = robot.getCurOrderId();
    const bool onLoad = current == simple->getLoadOrderId();
    const bool onUnload = current == simple->getUnloadOrderId();
    if (!onLoad && !onUnload) {
      QLM_LOG(debug, "canTerminateOrder", "simple order is not excuting", id, simple->vehicle);
      return true;
    }
    QLM_LOG(debug, simple->vehicle, "terminate", "simpleOrder", disableVehicle, orderStateToString(robot.dispatchState),
            robot.hasRobotErrors, robot.binTaskSent);
    // On the load the bin task need not have been sent: a healthy robot is protected from the
    // moment the load is its current order. On the unload, binTaskSent false still allows
    // termination and true refuses it.
    const bool protectedNow = !disableVehicle && robot.dispatchState != ORDERSTATE::FAILED && !robot.hasRobotErrors &&
                              (onLoad || (onUnload && robot.binTaskSent));
    return !protectedNow;
  }
  if (const RobotOrder* order = m_order_manager.getOrder(id)) {
    auto it = m_robots.find(order->vehicle);
    if (it == m_robots.end()) {
      QLM_LOG(debug, "canTerminateOrder", "order has no robot_name", id, order->vehicle);
      return true;
    }
    const Robot& robot = it->second;
    const std::string binTask = robot.getCurBinTask();
    QLM_LOG(debug, order->vehicle, "terminate", disableVehicle, orderStateToString(robot.dispatchState),
            robot.hasRobotErrors, binTask, robot.binTaskSent);
    // This must come before the bin task is judged, since that task belongs to the robot's current
    // order and says nothing about one that is merely queued.
    if (robot.getCurOrderId() != id) {
      QLM_LOG(debug, "canTerminateOrder", "current order is not excuting", id, order->vehicle);
      return true;
    }
    if (disableVehicle || robot.dispatchState == ORDERSTATE::FAILED || robot.hasRobotErrors) return true;
    if (binTask == FromBinTask.get()) return false;
    // Bin tasks other than load and unload are not protected, whether sent or not.
    if (binTask != ToBinTask.get()) return true;
    if (!robot.binTaskSent) return true;
    QLM_LOG(debug, "canTerminateOrder", "doing unload task ignore it", id, order->vehicle);
    return false;
  }
  // An id found among neither kind of order is refused, so tryTerminateOrder does nothing with it.
  QLM_LOG(debug, "canTerminateOrder", "order_id is wrong!", id);
  return false;
}

void VyrDispatcher::tryTerminateOrder(const std::string& id, bool disableVehicle) {
  if (canTerminateOrder(id, disableVehicle)) m_schedule.terminateOrder(id);
}

void VyrDispatcher::terminateCurrentOrder(const std::string& name, bool disableVehicle) {
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  const std::string current = it->second.getCurOrderId();
  // tryTerminateOrder makes the same check again. Returning here keeps the path planning error off
  // a robot whose order stays protected.
  if (!canTerminateOrder(current, disableVehicle)) return;
  tryTerminateOrder(current, disableVehicle);
  it->second.addErrorCode(kRobotErrorPathPlan);
}

// The next order is tried even when the current one is refused. Its id is read after the current
// order has been dealt with, so a change made by that termination is seen.
void VyrDispatcher::terminateCurrentAndNextOrder(const std::string& name, bool disableVehicle) {
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  terminateCurrentOrder(name, disableVehicle);
  tryTerminateOrder(it->second.getNextOrderId(), disableVehicle);
}

void VyrDispatcher::terminateManually(const std::string& name, const std::string& containerName) {
  Robot* robot = nullptr;
  RobotOrder* order = nullptr;
  Block* block = currentBlockOf(*this, name, "terminateManually", robot, order);
  if (!block) return;
  // Finishing by hand needs a failed block or a robot with errors. A block running normally is
  // left alone.
  if (block->state != ORDERSTATE::FAILED && !robot->hasRobotErrors) {
    QLM_LOG(debug, "terminateManually", "failed due to no fail Task.", orderStateToString(block->state),
            robot->hasRobotErrors);
    return;
  }
  // The container records must follow what the block would have done: an unload takes the goods
  // off the robot, a load puts them into the named container. Without a goods id there is nothing
  // to record.
  if (!block->goodsId.empty()) {
    if (block->binTask == ToBinTask.get()) {
      clearContainerByGoodsId(robot->name, block->goodsId);
    } else if (block->binTask == FromBinTask.get()) {
      setContainer(robot->name, containerName, block->goodsId, order->id);
    }
  }
  block->state = ORDERSTATE::MANUAL_FINISHED;
  order->setNotice(kManuallyFinished, "Finished manually.");
  QLM_LOG(debug, "terminateManually", order->id, block->blockId);
}

// Unlike terminateManually, this asks for no failure and changes neither the containers nor the
// order's notice.
void VyrDispatcher::autoFinishBlock(const std::string& name) {
  Robot* robot = nullptr;
  RobotOrder* order = nullptr;
  Block* block = currentBlockOf(*this, name, "autoFinishBlock", robot, order);
  if (!block) return;
  block->state = ORDERSTATE::FINISHED;
  QLM_LOG(debug, "autoFinishBlock", order->id, block->blockId);
}

void VyrDispatcher::redoFailedOrder(const std::string& name) {
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  Robot& robot = it->second;
  const RobotOrder* order = m_order_manager.getOrder(robot.getCurOrderId());
  if (!order || order->state != ORDERSTATE::FAILED) return;
  // Both are reset whether or not MAPF is on. With MAPF on, the agent's task must be cleared as
  // well.
  robot.taskDispatcher.reset();
  robot.taskExcutor.reset();
  if (!MAPF.get()) return;
  mapf::MapfContext& context = mapf::MapfContext::instance();
  auto agent = context.agentOfRobot.find(name);
  // The index must lie within the task list before it is used: with four tasks, agent 4 is
  // rejected. The resets above have been made by then.
  if (agent == context.agentOfRobot.end() || agent->second >= context.tasks.size()) {
    QLM_LOG(error, name, "redoFailedOrder", "failed to redo MAPF", context.tasks.size());
    return;
  }
  mapf::AgentTask& task = context.tasks[agent->second];
  // Logged before the assignment, which overwrites these values.
  QLM_LOG(debug, name, "redoFailedOrder", "redo MAPF", task.key, task.target, task.state);
  task = mapf::AgentTask();
}
