// The order manager: owns the dispatcher's robot orders. It adds orders from
// requests, from generated order bodies and from storage, appends blocks to
// known orders, locks the bin of single-block unload orders, terminates
// orders and marks them complete, and builds the automatic charge and park
// orders. Orders stay after they end. It reaches the dispatcher only through
// OrderManagerHost. No lock of its own: used under the dispatcher lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/block.h"
#include "orders/order_manager_host.h"
#include "orders/order_table.h"
#include "orders/robot_order.h"
#include "storekeep/records.h"

class OrderManager {
 public:
  explicit OrderManager(OrderManagerHost* dispatcher = nullptr);

  // Adds a new order from a request (stored, state TOBEDISPATCHED) or
  // appends the request's blocks to the order of that id; then checks the
  // unload bin. A request without "id" is ignored; a non-text "id" throws
  // nlohmann::json's error before anything changes.
  void addOrder(nlohmann::json& request, ChargeType type);
  // The same for an order built (and stored) elsewhere.
  void addOrder(const RobotOrder& order);
  // Rebuilds one stored, unfinished order at start. A stored state or
  // argument text that cannot be read throws; an id already held keeps its
  // order.
  void addOrder(const qlm::utils::db::OrderDO& record, const std::vector<qlm::utils::db::BlockDO>& blockRecords);

  // The order of that id, or null.
  RobotOrder* getOrder(const std::string& id);
  // A copy of a block; an empty Block when the order or the block is unknown.
  Block getBlock(const std::string& orderId, const std::string& blockId) const;
  void setVehicle(const std::string& orderId, const std::string& vehicle);

  // Locks the bin of a single-block unload order, or ends the order STOPPED
  // with error 60008 (the bin's name) when the bin cannot be locked.
  void binUnloadLockCheck(RobotOrder& order);
  // Stops an order and its unfinished blocks; an ended order is only logged.
  void terminate(const std::string& id, bool releaseBins = true);
  void markComplete(const std::string& id);

  // The automatic orders: each returns {"command", "body"} with a complete
  // order request for `robot` and stores the order (state TOBEDISPATCHED)
  // without adding it here; the caller adds the body when it uses it.
  // A charge order of kind CHARGENEED has "command" "ChargeNeed", of kind
  // CHARGEONLY "ChargeOnly", of any other kind none. A charge point at the
  // end of a spur gets a "Wait" block at its one neighbour first.
  nlohmann::json& generateChargeOrder(nlohmann::json& result, const std::string& chargePoint,
                                      const std::string& robot, ChargeType type);
  nlohmann::json& generateParkOrder(nlohmann::json& result, const std::string& parkPoint, const std::string& robot);
  nlohmann::json& generateMovableParkOrder(nlohmann::json& result, const std::string& robot);

  OrderTable orders;  // by order id, walked in id order
  OrderManagerHost* dispatcher;

 private:
  void appendSupportBlock(nlohmann::json& body, const std::string& chargePoint, const std::string& robot) const;
};
