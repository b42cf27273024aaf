// Robot: the look-ups and changes of the current order and its blocks that
// the block dispatcher, the task dispatcher, the executor and the scheduler
// use, and the block step's operations.
#include "storekeep/dispatcher_storage.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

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
  order->orderJson["msg"] = text;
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
  nlohmann::json& blocks = order->orderJson["blocks"];
  if (blocks.is_array() && static_cast<size_t>(index) < blocks.size() && blocks[static_cast<size_t>(index)].is_object()) {
    blocks[static_cast<size_t>(index)]["containerName"] = containerName;
  }
}

// Placeholders until the block step, the park and charge points are built.

void Robot::runBlock() {}

bool Robot::waitNextBlock(const std::string&, const std::string&) { return true; }

bool Robot::orderToRobot(RobotOrder&) { return false; }

void Robot::orderFinishedProcess(RobotOrder&) {}

void Robot::updateBinTask(Block&) {}
