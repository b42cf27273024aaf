// Command processing: the command texts the scheduler hands over during a
// pass are read once, checked field by field and carried out by the robot
// control and termination operations (robot_requests.cpp, termination.cpp);
// the orders whose robot has been chosen wait in m_waited_orders and are
// handed to their robot at the end of the step.
//
// A field of the wrong JSON type counts as missing everywhere; where a
// field has a default ("disableVehicle", "clearAll", "finishedCurrentOrders",
// the names of a "manualFinished" entry) the default applies.
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

using nlohmann::json;

namespace {

// The text field `key` of `object`; false when absent or not a text.
bool readText(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The array field `key`, or null when absent or not an array.
const json* readArray(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || !it->is_array() ? nullptr : &*it;
}

// The boolean field `key`, or `fallback` when absent or not a boolean.
bool readBool(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it == object.end() || !it->is_boolean() ? fallback : it->get<bool>();
}

// How one robot-selecting command logs and acts.
struct RobotSelection {
  const char* allTag;        // debug tag per robot of an empty "vehicles"
  const char* oneTag;        // debug tag per named robot; null: no line
  const char* notFoundText;  // plain debug text before an unknown name; null: no line
  std::string allArgument;   // a further argument of the allTag line; empty: none

  RobotSelection(const char* all, const char* one, const char* notFound, std::string allArg = std::string())
      : allTag(all), oneTag(one), notFoundText(notFound), allArgument(std::move(allArg)) {}
};

// Runs `operation` for the robots "vehicles" selects: every robot (in name
// order) for an empty array, else each text naming a robot of the table.
void forSelectedRobots(VyrDispatcher& d, const json& command, const RobotSelection& selection,
                       const std::function<void(const std::string&)>& operation) {
  const json* vehicles = readArray(command, "vehicles");
  if (!vehicles) return;
  if (vehicles->empty()) {
    std::vector<std::string> names;
    for (const auto& robot : d.m_robots) names.push_back(robot.first);
    for (const auto& name : names) {
      if (selection.allArgument.empty()) {
        QLM_LOG(debug, selection.allTag, name);
      } else {
        QLM_LOG(debug, selection.allTag, name, selection.allArgument);
      }
      operation(name);
    }
    return;
  }
  for (const auto& entry : *vehicles) {
    if (!entry.is_string()) continue;
    const std::string name = entry.get<std::string>();
    if (d.m_robots.count(name) == 0) {
      if (selection.notFoundText) QLM_LOG_TEXT(debug, selection.notFoundText + name);
      continue;
    }
    if (selection.oneTag) QLM_LOG(debug, selection.oneTag, name);
    operation(name);
  }
}

// ---- "terminate" ----

struct TerminateFlags {
  bool disableVehicle = true;
  bool clearAll = false;
};

void terminateVehicle(VyrDispatcher& d, const std::string& name, const TerminateFlags& flags) {
  QLM_LOG(info, name, "terminateVehicle", flags.clearAll, flags.disableVehicle);
  if (flags.clearAll) {
    d.terminateCurrentAndNextOrder(name, flags.disableVehicle);
  } else {
    d.terminateCurrentOrder(name, flags.disableVehicle);
  }
  if (flags.disableVehicle) d.setUndispatchable(name, false);
}

// The steps shared by orders and simple orders: the robot first (when the
// robot is disabled too), then the order itself unless it has ended.
template <typename Order>
void terminateOrderOf(VyrDispatcher& d, const char* tag, const std::string& id, const TerminateFlags& flags) {
  auto state = [&]() -> ORDERSTATE {
    if constexpr (std::is_same_v<Order, RobotOrder>) {
      const RobotOrder* order = d.m_order_manager.getOrder(id);
      return order ? order->state : ORDERSTATE::NONE;
    } else {
      const SimpleOrder* order = d.m_schedule.getSimpleOrder(id);
      return order ? order->state : ORDERSTATE::NONE;
    }
  };
  std::string vehicle;
  if constexpr (std::is_same_v<Order, RobotOrder>) {
    vehicle = d.m_order_manager.getOrder(id)->vehicle;
  } else {
    vehicle = d.m_schedule.getSimpleOrder(id)->vehicle;
  }
  QLM_LOG(info, tag, id, orderStateToString(state()));
  if (flags.disableVehicle) terminateVehicle(d, vehicle, flags);
  // Looked up again: terminating the robot's orders may have ended this one.
  if (!isFinalState(state())) d.tryTerminateOrder(id, flags.disableVehicle);
}

// An id of an order or simple order that ended and left memory is answered
// as while it was held: it is found again in storage.
void terminateById(VyrDispatcher& d, const std::string& id, const TerminateFlags& flags) {
  if (d.m_order_manager.reloadEnded(id)) {
    terminateOrderOf<RobotOrder>(d, "terminateOrder", id, flags);
  } else if (d.m_schedule.reloadEndedSimpleOrder(id)) {
    terminateOrderOf<SimpleOrder>(d, "terminateSimpleOrder", id, flags);
  }
}

void runTerminate(VyrDispatcher& d, const json& command) {
  TerminateFlags flags;
  flags.disableVehicle = readBool(command, "disableVehicle", true);
  flags.clearAll = readBool(command, "clearAll", false);
  QLM_LOG(debug, "terminate", "disableVehicle", flags.disableVehicle);
  QLM_LOG(debug, "terminate", "clearAll", flags.clearAll);
  std::string id;
  if (readText(command, "id", id)) {
    QLM_LOG(info, id, "terminateOrder");
    terminateById(d, id, flags);
    return;
  }
  if (const json* list = readArray(command, "idList")) {
    QLM_LOG(debug, "id_list_j", list->size());
    if (list->empty()) {
      QLM_LOG(info, "AllOrder", "terminateOrder");
      std::vector<std::string> ids;
      for (const auto& order : d.m_order_manager.orders) ids.push_back(order.first);
      for (const auto& orderId : ids) {
        if (d.m_order_manager.getOrder(orderId)) terminateOrderOf<RobotOrder>(d, "terminateOrder", orderId, flags);
      }
      ids.clear();
      for (const auto& order : d.m_schedule.simpleOrders) ids.push_back(order.first);
      for (const auto& orderId : ids) {
        if (d.m_schedule.getSimpleOrder(orderId)) {
          terminateOrderOf<SimpleOrder>(d, "terminateSimpleOrder", orderId, flags);
        }
      }
      return;
    }
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      QLM_LOG(debug, "id_j", true, entry.get<std::string>());
      terminateById(d, entry.get<std::string>(), flags);
    }
    return;
  }
  if (const json* vehicles = readArray(command, "vehicles")) {
    if (!vehicles->empty()) {
      for (const auto& entry : *vehicles) {
        if (entry.is_string()) terminateVehicle(d, entry.get<std::string>(), flags);
      }
      return;
    }
    QLM_LOG(info, "AllVehicle", "terminateVehicle");
    std::vector<std::string> names;
    for (const auto& robot : d.m_robots) names.push_back(robot.first);
    for (const auto& name : names) terminateVehicle(d, name, flags);
    return;
  }
  QLM_LOG(debug, "termiate input data is wrong", command.dump());  // so spelled in the logs operators search
}

// ---- the other commands ----

void queueHandOver(VyrDispatcher& d, const json& command) {
  auto body = command.find("body");
  if (body == command.end() || !body->is_object()) {
    QLM_LOG_TEXT(warning, " no order body");
    return;
  }
  std::string id;
  if (!readText(*body, "id", id)) {
    QLM_LOG_TEXT(warning, "no order id");
    return;
  }
  RobotOrder* order = d.m_order_manager.reloadEnded(id);
  if (!order) {
    QLM_LOG(debug, id, "order is not in orderManager!");
    return;
  }
  if (d.m_robots.count(order->vehicle) > 0) {
    d.m_waited_orders.push_back(id);
    return;
  }
  order->setError(60003, "has wrong vehicle name");
  QLM_LOG(warning, id, " has wrong robot name. ", order->vehicle);
}

// One order by id; one that ended and left memory is found again in
// storage, so that it is marked as while it was held.
void markCompleteById(VyrDispatcher& d, const std::string& id) {
  d.m_order_manager.reloadEnded(id);
  d.m_order_manager.markComplete(id);
}

void markComplete(VyrDispatcher& d, const json& command) {
  std::string id;
  if (readText(command, "id", id)) {
    markCompleteById(d, id);
    return;
  }
  const json* list = readArray(command, "idList");
  if (!list) return;
  if (list->empty()) {
    std::vector<std::string> ids;
    for (const auto& order : d.m_order_manager.orders) ids.push_back(order.first);
    for (const auto& orderId : ids) d.m_order_manager.markComplete(orderId);
    return;
  }
  for (const auto& entry : *list) {
    if (entry.is_string()) markCompleteById(d, entry.get<std::string>());
  }
}

void manualFinished(VyrDispatcher& d, const json& command) {
  const json* vehicles = readArray(command, "vehicles");
  if (!vehicles) return;
  for (const auto& entry : *vehicles) {
    if (entry.is_string()) {
      const std::string name = entry.get<std::string>();
      QLM_LOG(debug, "terminateManually", name);
      d.terminateManually(name, "");
    } else if (entry.is_object()) {
      std::string name;
      std::string containerName;
      readText(entry, "name", name);
      readText(entry, "containerName", containerName);
      d.terminateManually(name, containerName);
    }
  }
}

void dispatchable(VyrDispatcher& d, const json& command) {
  std::string type;
  if (!readArray(command, "vehicles") || !readText(command, "type", type)) return;
  const bool finished = readBool(command, "finishedCurrentOrders", false);
  if (type == "dispatchable") {
    forSelectedRobots(d, command, {"Dispatchable_ALL", nullptr, nullptr},
                      [&](const std::string& name) { d.setDispatchable(name); });
  } else if (type == "undispatchable_unignore") {
    forSelectedRobots(d, command, {"undispatchable_ALL", nullptr, nullptr, finished ? "true" : "false"},
                      [&](const std::string& name) { d.setUndispatchable(name, finished); });
  } else if (type == "undispatchable_ignore") {
    forSelectedRobots(d, command, {"ignore_ALL", nullptr, nullptr, finished ? "true" : "false"},
                      [&](const std::string& name) { d.setIgnore(name, finished); });
  }
}

void regionCommand(VyrDispatcher& d, const json& command, const std::string& text, bool pause) {
  std::string block;
  if (!readText(command, "block_name", block)) {
    QLM_LOG(info, pause ? "pauseRobotsInBlock command error" : "resumeRobotsInBlock command error", text);
    return;
  }
  if (pause) {
    d.pauseRobotsInBlock(block);
  } else {
    d.resumeRobotsInBlock(block);
  }
}

using CommandHandler = std::function<void(VyrDispatcher&, const json&, const std::string&)>;

// A command that acts on the robots "vehicles" selects.
CommandHandler perRobot(RobotSelection selection, void (VyrDispatcher::*operation)(const std::string&)) {
  return [selection, operation](VyrDispatcher& d, const json& command, const std::string&) {
    forSelectedRobots(d, command, selection, [&](const std::string& name) { (d.*operation)(name); });
  };
}

// The commands, in the order they are compared.
const std::vector<std::pair<std::string, CommandHandler>>& commandTable() {
  static const std::vector<std::pair<std::string, CommandHandler>> table = [] {
    std::vector<std::pair<std::string, CommandHandler>> t;
    auto handOver = [](VyrDispatcher& d, const json& c, const std::string&) { queueHandOver(d, c); };
    for (const char* name : {"setOrder", "addBlocks", "autoPark", "ChargeOnly", "ChargeNeed"}) t.emplace_back(name, handOver);
    t.emplace_back("markComplete", [](VyrDispatcher& d, const json& c, const std::string&) { markComplete(d, c); });
    t.emplace_back("manualFinished", [](VyrDispatcher& d, const json& c, const std::string&) { manualFinished(d, c); });
    t.emplace_back("terminate", [](VyrDispatcher& d, const json& c, const std::string&) { runTerminate(d, c); });
    t.emplace_back("redoFailedOrder", perRobot({"redoFailedOrder_all", "redoFailedOrder", "redoFailedOrder not find "},
                                               &VyrDispatcher::redoFailedOrder));
    t.emplace_back("lock", perRobot({"Lock_ALL", "Lock", nullptr}, &VyrDispatcher::setLock));
    t.emplace_back("unlock", perRobot({"unLock_ALL", "unLock", nullptr}, &VyrDispatcher::setUnLock));
    t.emplace_back("gotoSiteResume",
                   perRobot({"gotoSiteResume_ALL", "gotoSiteResume", nullptr}, &VyrDispatcher::gotoSiteResume));
    t.emplace_back("gotoSitePause", perRobot({"gotoSitePause_ALL", "gotoSitePause", nullptr}, &VyrDispatcher::gotoSitePause));
    t.emplace_back("gotoSiteCancel", perRobot({"gotoSiteCancel_ALL", "gotoSiteCancel", "gotoSiteCancel not find "},
                                              &VyrDispatcher::gotoSiteCancel));
    t.emplace_back("dispatchable", [](VyrDispatcher& d, const json& c, const std::string&) { dispatchable(d, c); });
    t.emplace_back("config", [](VyrDispatcher&, const json&, const std::string&) {});
    t.emplace_back("reLocConfirm", perRobot({"reLocConfirm_ALL", "reLocConfirm", nullptr}, &VyrDispatcher::reLocConfirm));
    t.emplace_back("pauseRobotsInBlock",
                   [](VyrDispatcher& d, const json& c, const std::string& text) { regionCommand(d, c, text, true); });
    t.emplace_back("resumeRobotsInBlock",
                   [](VyrDispatcher& d, const json& c, const std::string& text) { regionCommand(d, c, text, false); });
    t.emplace_back("clearRobotAllError", perRobot({"clearRobotAllError_ALL", "clearRobotAllError", nullptr},
                                                  &VyrDispatcher::clearRobotAllError));
    t.emplace_back("robotsStatus", [](VyrDispatcher&, const json&, const std::string&) {});
    return t;
  }();
  return table;
}

// One command text: parsed, its command looked up in the table and run.
void runCommand(VyrDispatcher& d, const std::string& text) {
  // The scheduler parsed every text once already; a text that is not JSON
  // all the same is logged and passed over.
  const json command = json::parse(text, nullptr, false);
  if (command.is_discarded()) {
    QLM_LOG(warning, "tmp_order", "not a JSON text", text);
    return;
  }
  QLM_LOG(info, "tmp_order", command.dump());
  if (!command.is_object()) return;
  std::string name;
  if (!readText(command, "command", name)) return;
  QLM_LOG_TEXT(info, "command_value: " + name);
  for (const auto& entry : commandTable()) {
    if (entry.first == name) {
      entry.second(d, command, text);
      return;
    }
  }
  QLM_LOG(info, "unsupported command", text);
}

// Hands a waited order to the robot its vehicle names.
void handOverOrder(VyrDispatcher& d, const std::string& id) {
  RobotOrder* order = d.m_order_manager.getOrder(id);
  if (!order) {
    QLM_LOG(debug, "empty order id", id);
    return;
  }
  auto robot = d.m_robots.find(order->vehicle);
  if (robot == d.m_robots.end()) {
    QLM_LOG(info, order->vehicle, "dispatchedFailed. robot name is wrong!");
    return;
  }
  if (robot->second.orderToRobot(*order)) {
    order->syncOrderState(ORDERSTATE::CREATED);
    robot->second.setNextOrderId(id);
    QLM_LOG(info, order->vehicle, "dispatched", "OK", id);
  } else {
    QLM_LOG(info, order->vehicle, "dispatched", "Failed", id);
  }
}

// Whether the robot's current and next orders have both ended (or it has
// none).
bool robotIsFree(VyrDispatcher& d, const std::string& name) {
  auto robot = d.m_robots.find(name);
  if (robot == d.m_robots.end()) return false;
  for (const std::string& id : {robot->second.getCurOrderId(), robot->second.getNextOrderId()}) {
    const RobotOrder* held = d.m_order_manager.getOrder(id);
    if (held && !isFinalState(held->state)) return false;
  }
  return true;
}

}  // namespace

void VyrDispatcher::setOrder(std::string text) {
  QLM_LOG_TEXT(info, "setOrder Msg: " + text);
  m_commands.push_back(std::move(text));
}

void VyrDispatcher::updateRobotOrder() {
  std::vector<std::string> commands;
  commands.swap(m_commands);
  for (const auto& text : commands) {
    // One command that fails takes none of the others with it.
    try {
      runCommand(*this, text);
    } catch (const std::exception& e) {
      QLM_LOG(error, "command failed", e.what(), text);
    }
  }
  if (m_reboot_disconnect) return;
  std::vector<std::string> waited;
  waited.swap(m_waited_orders);
  QLM_LOG(debug, "waitedLists", waited.size());
  for (const auto& id : waited) handOverOrder(*this, id);
  std::vector<std::string> resumed;
  resumed.swap(m_resumed_unloads);
  for (const auto& id : resumed) {
    const RobotOrder* order = m_order_manager.getOrder(id);
    if (!order || order->state != ORDERSTATE::TOBEDISPATCHED) continue;
    auto owner = m_schedule.simpleOrderOfOrder.find(id);
    const SimpleOrder* simple = owner == m_schedule.simpleOrderOfOrder.end() ? nullptr
                                                                              : m_schedule.getSimpleOrder(owner->second);
    const RobotOrder* load = simple ? m_order_manager.getOrder(simple->loadOrderId) : nullptr;
    if (!load || (isFinalState(load->state) && load->state != ORDERSTATE::FINISHED)) continue;
    // Once the goods are on board and the robot has nothing else to do:
    // another hand-over would replace its next order.
    if (load->state == ORDERSTATE::FINISHED && robotIsFree(*this, order->vehicle)) handOverOrder(*this, id);
    order = m_order_manager.getOrder(id);
    if (order && order->state == ORDERSTATE::TOBEDISPATCHED) m_resumed_unloads.push_back(id);
  }
}
