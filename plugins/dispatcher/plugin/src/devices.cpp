// Containers, bins, doors and lifts as the dispatcher's services and the
// order manager reach them: the container services, the bin calls, and the
// door and lift services that forward to the plug-in serving the device.
#include "core/service_registry.h"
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

// ---- door and lift services ----
//
// They run on the caller's thread. The door or lift is looked up under the
// dispatcher lock, which a scene reload holds while it rebuilds the tables;
// only the name of the plug-in that serves it is kept, and the lock is
// released before the call goes out (the plug-in's service never runs under
// it). A name the scene does not have forwards nothing.

namespace {

// The plug-in that serves the door or lift `name`; false when there is none.
template <typename Table>
bool servingPlugin(std::mutex& mutex, const Table& table, const std::string& name, std::string& plugin) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(name);
  if (it == table.end()) return false;
  plugin = it->second.pluginName();
  return true;
}

template <typename Table, typename... Args>
void forwardToDevice(VyrDispatcher& dispatcher, const Table& table, const std::string& name,
                     const std::string& service, const Args&... args) {
  std::string plugin;
  if (!servingPlugin(dispatcher.m_mutex, table, name, plugin)) return;
  if (!dispatcher.deviceServiceOffered(plugin, service)) return;
  dispatcher.callService<void>(plugin, service, args...);
}

constexpr int32_t kOpenDoor = 1;
constexpr int32_t kCloseDoor = 0;

}  // namespace

bool VyrDispatcher::deviceServiceOffered(const std::string& plugin, const std::string& service) {
  qlm::core::BaseService* target = nullptr;
  const qlm::core::ServiceLookup found = qlm::core::ServiceRegistry::instance().find(plugin, service, target);
  if (found == qlm::core::ServiceLookup::Found) return true;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_missing_services_mutex);
    first = m_missing_services.insert(plugin + "/" + service).second;
  }
  if (first) {
    QLM_LOG(warning, "Service", service, plugin,
            found == qlm::core::ServiceLookup::NoPlugin ? "plugin is not loaded" : "plugin does not have this service",
            "calls are dropped");
  }
  return false;
}

void VyrDispatcher::controlLift(std::string lift, std::string area) {
  forwardToDevice(*this, m_lifts, lift, "CallLift", lift, area);
}

void VyrDispatcher::forbiddenLift(std::string lift) { forwardToDevice(*this, m_lifts, lift, "forbiddenLift", lift); }

void VyrDispatcher::recoveryLift(std::string lift) { forwardToDevice(*this, m_lifts, lift, "recoveryLift", lift); }

void VyrDispatcher::openDoor(std::string door) { forwardToDevice(*this, m_doors, door, "CallDoor", door, kOpenDoor); }

void VyrDispatcher::closeDoor(std::string door) {
  forwardToDevice(*this, m_doors, door, "CallDoor", door, kCloseDoor);
}

void VyrDispatcher::forbiddenDoor(std::string door) { forwardToDevice(*this, m_doors, door, "forbiddenDoor", door); }

void VyrDispatcher::recoveryDoor(std::string door) { forwardToDevice(*this, m_doors, door, "recoveryDoor", door); }
