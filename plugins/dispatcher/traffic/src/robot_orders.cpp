// Robot: the look-ups and changes of the current order and its blocks that
// the block dispatcher, the task dispatcher, the executor and the scheduler
// use, and the block step's operations.
#include <cmath>

#include "storekeep/dispatcher_storage.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

namespace {

// The block of `order` at `index`, or null.
const Block* blockAt(const RobotOrder& order, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(order.blockIdList.size())) return nullptr;
  auto it = order.blocks.find(order.blockIdList[static_cast<size_t>(index)]);
  return it == order.blocks.end() ? nullptr : &it->second;
}

}  // namespace

ChargeType Robot::getCurOrderKind() const {
  const RobotOrder* order = currentOrder();
  return order ? order->type : ChargeType::NONE;
}

std::string Robot::getCurBlockId() const {
  const RobotOrder* order = currentOrder();
  if (!order || order->blockIdList.empty()) return std::string();
  const int64_t index = order->currentBlockIndex;
  if (index >= static_cast<int64_t>(order->blockIdList.size())) return order->blockIdList.back();
  if (index < 0) return std::string();
  return order->blockIdList[static_cast<size_t>(index)];
}

int32_t Robot::getCurBlockLocationId() const {
  const RobotOrder* order = currentOrder();
  if (!order) return -1;
  const Block* block = blockAt(*order, order->currentBlockIndex);
  if (!block || block->location == SELF_POSITION) return -1;
  return location2Id(block->location);
}

std::string Robot::getCurBlockGoodsId() const {
  const RobotOrder* order = currentOrder();
  if (!order) return std::string();
  const Block* block = blockAt(*order, order->currentBlockIndex);
  return block ? block->goodsId : std::string();
}

std::string Robot::getCurBinTask() const {
  const RobotOrder* order = currentOrder();
  if (!order) {
    QLM_LOG(debug, name, "wrong order " + curOrderId);
    return std::string();
  }
  const Block* last = blockAt(*order, static_cast<int64_t>(order->blockIdList.size()) - 1);
  return last ? last->binTask : std::string();
}

Block Robot::getLastSendBlock() const {
  QLM_LOG(debug, "getLastSendBlock", lastSendOrderId, lastSendBlockId);
  if (!dispatcher) return Block();
  return dispatcher->m_order_manager.getBlock(lastSendOrderId, lastSendBlockId);
}

bool Robot::curOrderHasError(uint32_t code) const {
  const RobotOrder* order = currentOrder();
  return order && order->errors.count(code) > 0;
}

void Robot::setCurOrderMsg(const std::string& text) {
  RobotOrder* order = currentOrder();
  if (!order) return;
  // Written only when it changes, so that the order's document keeps its
  // stamp while a robot goes on reporting the same step.
  if (!holdsText(order->orderJson(), "msg", text)) order->editOrderJson()["msg"] = text;
  qlm::utils::db::dispatcherStorage().setOrderMsg(curOrderId, text);
}

void Robot::setCurOrderError(uint32_t code, const std::string& text) {
  if (RobotOrder* order = currentOrder()) order->setError(code, text);
}

void Robot::clearCurOrderError(uint32_t code) {
  if (RobotOrder* order = currentOrder()) order->clearError(code);
}

void Robot::setCurBlockContainerName(const std::string& containerName) {
  RobotOrder* order = currentOrder();
  if (!order) return;
  const int64_t index = order->currentBlockIndex;
  if (index < 0 || index >= static_cast<int64_t>(order->blockIdList.size())) return;
  auto block = order->blocks.find(order->blockIdList[static_cast<size_t>(index)]);
  if (block != order->blocks.end()) block->second.containerName = containerName;
  const nlohmann::json& document = order->orderJson();
  const auto blocks = document.find("blocks");
  const auto at = static_cast<size_t>(index);
  if (blocks == document.end() || !blocks->is_array() || at >= blocks->size() || !(*blocks)[at].is_object()) return;
  if (holdsText((*blocks)[at], "containerName", containerName)) return;
  order->editOrderJson()["blocks"][at]["containerName"] = containerName;
}

// ---- block step ----

namespace {

// Battery levels are compared with this margin: below a level L means
// below L + kLevelMargin.
constexpr double kLevelMargin = 1e-6;
// A robot that stops charging this long after it began has left the
// charge point.
constexpr int64_t kLeftChargePointNs = 1000000000;
// The notice on an order that a robot refused, with the reasons.
constexpr uint32_t kRefusedNotice = 80001;

const char* const kMovedWhileCharging = "has been moved while charging is incomplete.";
const char* const kReachChargePoint = "reach c-point.";

bool belowLevel(double percent, double level) { return percent < level + kLevelMargin; }

RobotOrder* findOrder(const Robot& robot, const std::string& id) {
  return robot.dispatcher ? robot.dispatcher->m_order_manager.getOrder(id) : nullptr;
}

// Charged enough to end a charge order: at or above both levels.
bool chargedEnough(const Robot& robot) {
  const double percent = robot.status.battery().percetage();
  return !belowLevel(percent, robot.chargedOk) && !belowLevel(percent, robot.chargeOnly);
}

// A text member of a bin task. Bin tasks come from the site's map files:
// a member of another type counts as absent.
std::string textMember(const nlohmann::json& task, const char* key) {
  auto found = task.find(key);
  return found != task.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A boolean member of an object into `out`; false when there is none.
bool boolMember(const nlohmann::json& object, const char* key, bool& out) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

// The charge watch of a charge order that is not charged enough: true when
// the robot stopped charging more than a second after it began, which means
// it has left the charge point and the order ends.
bool leftChargePoint(Robot& robot) {
  const bool charging = robot.status.battery().is_charging();
  const int64_t now = steadyNowNs();
  if (!charging && robot.chargingAtPoint && now - robot.chargeStartNs > kLeftChargePointNs) {
    QLM_LOG(info, robot.name, kMovedWhileCharging);
    robot.chargingAtPoint = false;
    return true;
  }
  if (charging && !robot.chargingAtPoint) {
    robot.chargingAtPoint = true;
    robot.chargeStartNs = now;
    QLM_LOG(info, robot.name, kReachChargePoint);
  }
  return false;
}

// An order that has run out of blocks: blocks were appended (run on), or it
// is complete and ends (a charge order only once charged), or it waits for
// more.
void runWaitingOrder(Robot& robot, RobotOrder& order) {
  if (order.currentBlockIndex < static_cast<int64_t>(order.blockIdList.size())) {
    robot.blockDispatcher.reset();
    order.syncOrderState(ORDERSTATE::RUNNING);
    return;
  }
  if (!order.complete) {
    QLM_LOG(debug, "waitState", robot.name, order.id, order.currentBlockIndex, order.blockIdList.size());
    return;
  }
  if (order.type == ChargeType::CHARGEONLY && !chargedEnough(robot) && !leftChargePoint(robot)) return;
  robot.promoteNextOrder();
  robot.resetTask();
  order.syncOrderState(ORDERSTATE::FINISHED);
  robot.orderFinishedProcess(order);
  robot.chargingAtPoint = false;
}

// Park and charge orders give way to an order waiting behind them: the
// robot keeps only the move tasks it was already sent and stops after them.
void applyStopRules(Robot& robot, const RobotOrder& order) {
  if (robot.nextOrderId == robot.curOrderId) return;
  const char* reason = nullptr;
  if (order.type == ChargeType::PARK) {
    reason = "stopPark";
  } else if (order.type == ChargeType::CHARGENEED && !robot.isCharging()) {
    reason = "stopChargeNeed";
  } else if (order.type == ChargeType::CHARGEONLY && robot.dispatcher && !robot.dispatcher->AutoCharge.get()) {
    reason = "stopChargeOnly";
  }
  if (!reason) return;
  QLM_LOG(info, robot.name, reason, order.id, robot.nextOrderId);
  robot.taskExcutor.keepSentTasks();
}

// A park order heading for a point another robot has closed is stopped.
void stopParkAtClosedPoint(Robot& robot) {
  if (!robot.dispatcher) return;
  const int32_t point = robot.getCurBlockLocationId();
  for (const auto& entry : robot.dispatcher->m_robots) {
    const Robot& other = entry.second;
    if (other.name == robot.name || other.closedParkPoints.count(point) == 0) continue;
    QLM_LOG(info, robot.name, "stopParkByClosingChargePoint", point, other.name);
    robot.taskDispatcher.reset();
    robot.taskExcutor.reset();
  }
}

// Ends an order whose block execution stopped it.
void stopOrder(Robot& robot, RobotOrder& order) {
  order.syncOrderState(ORDERSTATE::STOPPED);
  robot.orderFinishedProcess(order);
  robot.promoteNextOrder();
  robot.resetTask();
}

// The order follows what the block execution reported in the last pass.
void followBlockDispatcher(Robot& robot, RobotOrder& order) {
  switch (robot.blockDispatcher.state) {
    case ORDERSTATE::FINISHED:
    case ORDERSTATE::MANUAL_FINISHED: {
      robot.resetTask();
      const bool finished = order.complete && (order.type != ChargeType::CHARGEONLY || chargedEnough(robot));
      if (finished) {
        order.syncOrderState(ORDERSTATE::FINISHED);
        robot.orderFinishedProcess(order);
        robot.promoteNextOrder();
      } else {
        order.syncOrderState(ORDERSTATE::WAITING);
      }
      QLM_LOG(debug, "finishState", robot.name, order.id, finished, orderStateToString(order.state));
      break;
    }
    case ORDERSTATE::FAILED:
      QLM_LOG(info, robot.name, "failed", order.id);
      order.syncOrderState(ORDERSTATE::FAILED);
      break;
    case ORDERSTATE::STOPPED:
      QLM_LOG(info, robot.name, "stopped", order.id);
      stopOrder(robot, order);
      break;
    case ORDERSTATE::ERROR:
      QLM_LOG(error, robot.name, "error. cannot enter here", order.id);
      stopOrder(robot, order);
      break;
    default:
      order.syncOrderState(ORDERSTATE::RUNNING);
      break;
  }
}

void runActiveOrder(Robot& robot, RobotOrder& order) {
  applyStopRules(robot, order);
  if (order.type == ChargeType::PARK) stopParkAtClosedPoint(robot);
  if (order.type != ChargeType::CHARGEONLY && order.type != ChargeType::CHARGENEED) robot.closedParkPoints.clear();
  followBlockDispatcher(robot, order);
}

}  // namespace

void Robot::runBlock() {
  if (resetPending) {
    resetTask();
    resetPending = false;
  }
  blockDispatcher.updateSameLocationCheck();
  if (curOrderId.empty()) promoteNextOrder();
  dispatchState = ORDERSTATE::RUNNING;

  RobotOrder* order = currentOrder();
  if (!order) {
    QLM_LOG(debug, name, "current_order is not in orderManager", curOrderId);
    promoteNextOrder();
    order = currentOrder();
    if (!order) {
      QLM_LOG(debug, name, "next_order is not in orderManager", nextOrderId);
      dispatchState = ORDERSTATE::FINISHED;
      return;
    }
  }
  if (order->state != ORDERSTATE::FINISHED) lastParkDist = 0.0;
  QLM_LOG(debug, "curOrderState", name, static_cast<uint32_t>(order->type), orderStateToString(dispatchState),
          orderStateToString(order->state), orderStateToString(blockDispatcher.state), order->complete);

  switch (order->state) {
    case ORDERSTATE::FINISHED:
    case ORDERSTATE::STOPPED:
    case ORDERSTATE::ERROR:
      promoteNextOrder();
      resetTask();
      break;
    case ORDERSTATE::WAITING:
      runWaitingOrder(*this, *order);
      break;
    default:
      runActiveOrder(*this, *order);
      break;
  }

  // The state of the pass is that of the order now current; an order that
  // has just become current starts running.
  if (order->id == curOrderId) {
    dispatchState = order->state;
  } else if (RobotOrder* next = currentOrder()) {
    next->syncOrderState(ORDERSTATE::RUNNING);
    dispatchState = next->state;
  } else {
    dispatchState = ORDERSTATE::FINISHED;
  }

  if (dispatchState == ORDERSTATE::RUNNING || dispatchState == ORDERSTATE::FAILED) {
    if (RobotOrder* current = currentOrder()) blockDispatcher.run(*current);
  }
  QLM_LOG(debug, "curOrderState2", name, curOrderId, orderStateToString(dispatchState),
          orderStateToString(blockDispatcher.state));
}

bool Robot::waitNextBlock(const std::string& blockId, const std::string& location) {
  // Block ids are unique within an order only: the wait restarts for a
  // block of another order too.
  const std::string waitKey = curOrderId + "/" + blockId;
  if (waitKey != waitBlockId) {
    waitBlockId = waitKey;
    blockWaitTimer.reset();
  }
  const int32_t point = location2Id(location);
  if (point < 0) return true;
  double delay = 0.0;
  auto own = pointDelays.find(point);
  if (own != pointDelays.end()) {
    delay = own->second;
  } else {
    delay = dispatcher ? static_cast<double>(dispatcher->DelayFinishTime.get()) : 0.0;
    if (delay < kLevelMargin) return true;
  }
  const double elapsed = blockWaitTimer.elapsedSeconds();
  if (delay > elapsed) {
    QLM_LOG(debug, "waitNextBlock", name, blockId, location, elapsed, delay);
    return false;
  }
  return true;
}

bool Robot::orderToRobot(RobotOrder& order) {
  nlohmann::json reasons = nlohmann::json::object();
  nlohmann::json& list = reasons[name] = nlohmann::json::array();
  if (order.type == ChargeType::NORMAL && dispatchable != kDispatchable) list.push_back("Dispatchable status wrong");

  bool isPark = false;
  bool isChargeNeed = false;
  bool hasNormal = false;
  if (dispatchState == ORDERSTATE::RUNNING) {
    if (const RobotOrder* current = currentOrder()) {
      isPark = current->type == ChargeType::PARK;
      isChargeNeed = current->type == ChargeType::CHARGENEED;
      hasNormal = !isPark && !isChargeNeed;
    }
    if (!hasNormal && nextOrderId != curOrderId) {
      const RobotOrder* next = findOrder(*this, nextOrderId);
      hasNormal = next && next->type == ChargeType::NORMAL;
    }
  }
  const auto& battery = status.battery();
  const bool notCharging = !((battery.is_charging() && battery.percetage() < chargedOk) ||
                             (!battery.is_charging() && lowBattery));
  QLM_LOG(debug, "orderCondition", name, underControl, notCharging, orderStateToString(dispatchState), isPark,
          isChargeNeed, !hasNormal);

  const bool finalState = dispatchState == ORDERSTATE::FINISHED || dispatchState == ORDERSTATE::STOPPED ||
                          dispatchState == ORDERSTATE::NONE;
  const bool busy = !finalState && !isPark && !isChargeNeed;
  if (!underControl) list.push_back("Not under control");
  if (!notCharging) list.push_back("Charging");
  if (hasNormal) list.push_back("Has normal order");
  if (busy) list.push_back("Neither park nor charge, and not in final state");

  const bool accepted = underControl && notCharging && !hasNormal && !busy;
  if (accepted) {
    order.clearNotice(kRefusedNotice);
  } else {
    order.setNotice(kRefusedNotice, reasons.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return accepted;
}

void Robot::orderFinishedProcess(RobotOrder& order) {
  if (order.type != ChargeType::PARK || order.state != ORDERSTATE::FINISHED) return;
  const qlm::algorithm::TopoGraph* found = groupTopology();
  if (!found || order.blockIdList.empty()) return;
  const qlm::algorithm::TopoGraph& topology = *found;
  // Nothing to measure when the last block is not in the block table.
  auto last = order.blocks.find(order.blockIdList.back());
  if (last == order.blocks.end()) return;
  const std::string& location = last->second.location;
  // A park point is named by its landmark first.
  int32_t point = -1;
  if (!getIdByLm(location, point) && !getIdByBin(location, point) && !getIdByLabel(location, point)) return;
  qlm::algorithm::Landmark landmark;
  if (!topology.getLandmark(point, currentMap, landmark)) return;
  lastParkDist = std::hypot(landmark.x - x, landmark.y - y);
  QLM_LOG(debug, "updateLastParkDist", name, location, point, lastParkDist);
}

void Robot::updateBinTask(Block& block) {
  const qlm::algorithm::TopoGraph* found = groupTopology();
  if (!found) return;
  const qlm::algorithm::TopoGraph& topology = *found;
  auto bin = topology.bins.find(block.location);
  if (bin == topology.bins.end()) return;
  auto entry = bin->second.binTasks.find(block.binTask);
  if (entry == bin->second.binTasks.end() || !entry->second.is_object()) return;
  const nlohmann::json& task = entry->second;
  if (block.operation.empty()) block.operation = textMember(task, "operation");
  if (block.goodsId.empty()) block.goodsId = textMember(task, "goodsId");
  bool recognize = false;
  if (boolMember(block.operationArgs, "recognize", recognize) || boolMember(task, "recognize", recognize)) {
    block.recognize = recognize ? 1 : 0;
  }
}
