// Containers, bins, doors and lifts as the dispatcher's services and the
// order manager reach them. The container services and the bin calls are
// built; the door and lift handling are placeholders until they are built
// (they change nothing).
#include "storekeep/bin_monitor_storage.h"
#include "traffic/robot_requests.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

// The container services run on the caller's thread without the dispatcher
// lock; each sends one request at once. The robot name is not checked.
void VyrDispatcher::setContainer(std::string robot, std::string containerName, std::string goodsId,
                                 std::string desc) {
  sendRobotRequest(robot, robot_requests::SET_CONTAINER_GOODS,
                   {{"container_name", containerName}, {"goods_id", goodsId}, {"desc", desc}});
}

void VyrDispatcher::clearContainer(std::string robot, std::string containerName) {
  sendRobotRequest(robot, robot_requests::CLEAR_CONTAINER, {{"container_name", containerName}});
}

void VyrDispatcher::clearAllContainers(std::string robot) {
  sendRobotRequest(robot, robot_requests::CLEAR_ALL_CONTAINERS);
}

void VyrDispatcher::clearContainerByGoodsId(std::string robot, std::string goodsId) {
  sendRobotRequest(robot, robot_requests::CLEAR_GOODS, {{"goods_id", goodsId}});
}

// A bin the bin storage does not know may always be taken.
bool VyrDispatcher::binUnloadCanbeLocked(const std::string& binName) {
  auto bin = qlm::utils::db::binStorage().getBin(binName);
  if (!bin) {
    QLM_LOG(debug, "binStorage", binName, "is not in the scene");
    return true;
  }
  QLM_LOG(debug, "binCanbeLocked", binName, bin->binname, bin->binstatus, bin->holder);
  return bin->binstatus == 0 && bin->holder == 0;
}

// The device proxy records the bin's goods status and holder; its answer
// is not read (an undeliverable call is logged by the framework).
void VyrDispatcher::requestCallBin(const std::string& binName, int32_t status, int32_t holder) {
  callService<void>("VyrProxy", "CallBin", binName, status, holder);
}

// Frees the bin of the order's current block: a load's bin keeps its goods,
// an unload's bin stays empty.
void VyrDispatcher::binTermination(const std::string& orderId) {
  RobotOrder* order = m_order_manager.getOrder(orderId);
  if (!order) return;
  if (order->currentBlockIndex < 0 || static_cast<size_t>(order->currentBlockIndex) >= order->blockIdList.size())
    return;
  auto found = order->blocks.find(order->blockIdList[static_cast<size_t>(order->currentBlockIndex)]);
  if (found == order->blocks.end()) return;
  const Block& block = found->second;
  if (block.binTask == FromBinTask.get()) {
    requestCallBin(block.location, 1, 0);
  } else if (block.binTask == ToBinTask.get()) {
    requestCallBin(block.location, 0, 0);
  }
  QLM_LOG(debug, "binTermination", block.binTask, block.location, block.blockId, orderId);
}

void VyrDispatcher::controlLift(std::string, std::string) {}
void VyrDispatcher::forbiddenLift(std::string) {}
void VyrDispatcher::recoveryLift(std::string) {}
void VyrDispatcher::openDoor(std::string) {}
void VyrDispatcher::closeDoor(std::string) {}
void VyrDispatcher::forbiddenDoor(std::string) {}
void VyrDispatcher::recoveryDoor(std::string) {}
