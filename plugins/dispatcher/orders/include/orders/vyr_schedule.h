// VyrSchedule: the scheduler. Commands reach it from any thread through
// setOrderList, which only queues the text under orderCommandsMutex; once per
// dispatch pass, on the cycle thread and inside the dispatcher lock, run()
// takes the queue (holding orderCommandsMutex for its whole cycle: lock
// order dispatcher lock, then queue lock), builds robot orders and simple
// orders from it and chooses robots for them. It also keeps the simple
// orders by id. Compiled into the dispatcher (it reaches the dispatcher's
// robots and order manager through `dispatcher`).
//
// run, initScene, recoverSimpleOrder and the other scheduling operations are
// placeholders until the scheduler is built; terminateOrder already stops a
// plain robot order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/robot_order.h"
#include "orders/simple_order.h"
#include "planning/topo_types.h"
#include "storekeep/records.h"

class VyrDispatcher;

class VyrSchedule {
 public:
  // Appends `text` to the command queue (any thread; no check, no log).
  void setOrderList(std::string text);
  // The scheduler cycle. Placeholder: takes the queue lock, changes nothing.
  void run();
  bool hasSimpleOrder(const std::string& id) const;
  // The simple order of that id held here, or null.
  SimpleOrder* getSimpleOrder(const std::string& id);
  // Rebuilds the robots' schedules after a scene load. Placeholder.
  void initScene();
  // Restores one stored simple order at start. Placeholder.
  void recoverSimpleOrder(const qlm::utils::db::SimpleOrderDO& record);
  // Terminates a simple order, one of its two orders, or a plain robot order
  // (this one with its bins released).
  void terminateOrder(const std::string& id);
  // Placeholders of the scheduling steps.
  void addSimpleOrder(nlohmann::json& request);
  void terminateLoadOrUnloadOrder(const std::string& orderId);
  // {"body": the order's JSON, "command": "setOrder"}.
  nlohmann::json makeSetOrderCommand(const RobotOrder& order) const;
  bool setRobotGroup(RobotOrder& order);
  bool setRobotGroup(SimpleOrder& order);
  void stopSimpleOrder(SimpleOrder& order, uint32_t code, const std::string& text);
  void resetRobotOrders(const std::string& robot);
  bool getRobot(SimpleOrder& order, std::string& vehicle);
  bool getRobot(RobotOrder& order, std::string& vehicle);
  int32_t getLocationPointId(const std::string& location, const std::string& group);
  double getPathCost(const std::string& robot, const qlm::algorithm::TopoPos& start, int32_t target);

  VyrDispatcher* dispatcher = nullptr;  // the owner, set by its constructor
  std::unordered_map<std::string, SimpleOrder> simpleOrders;  // by id
  std::vector<std::string> orderCommands;  // queued command texts, oldest first
  std::mutex orderCommandsMutex;           // guards orderCommands
};
