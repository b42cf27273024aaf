// The order manager: owns the dispatcher's robot orders. It adds orders from
// requests, from generated order bodies and from storage, appends blocks to
// known orders, locks the bin of single-block unload orders, terminates
// orders and marks them complete, and builds the automatic charge and park
// orders. An order that ended stays for a while, then leaves memory once
// nothing refers to it (evictEnded); a later command on it finds it again
// in storage (reloadEnded). It reaches the dispatcher only through
// OrderManagerHost. No lock of its own: used under the dispatcher lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/block.h"
#include "orders/order_manager_host.h"
#include "orders/order_table.h"
#include "orders/robot_order.h"
#include "storekeep/records.h"

class OrderManager : public OrderEndSink {
 public:
  explicit OrderManager(OrderManagerHost* dispatcher = nullptr);
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;
  // The orders move along and tell their ends to the new manager.
  OrderManager(OrderManager&& other);
  OrderManager& operator=(OrderManager&& other);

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

  // ---- ended orders leaving memory ----
  // Notes a held order that has just ended (its end time is now, on the
  // dispatcher's steady clock).
  void orderEnded(const std::string& id) override;
  // Removes the ended orders that ended at least `retentionNs` before
  // `nowNs` (steady-clock nanoseconds) and that `needed` does not claim; a
  // claimed one is looked at again one retention later. Only the orders due
  // are looked at, oldest first. Returns how many left. The caller makes
  // sure their final state is stored.
  size_t evictEnded(int64_t nowNs, int64_t retentionNs, const std::function<bool(const RobotOrder&)>& needed);
  // The held order of that id; else the order as storage keeps it when it
  // was held during this run (its last change not before `sessionStart`, or
  // restored ended at start) and so left memory: it is held again, as ended, until it leaves again.
  // Null for an id never held in this run.
  RobotOrder* reloadEnded(const std::string& id);
  // Whether a stored order was held during this run: its last change is
  // not older than `sessionStart`, or it was restored ended at start.
  bool heldThisRun(const qlm::utils::db::OrderDO& record) const;
  // Ended orders waiting to leave (tests).
  size_t endedWaiting() const { return m_ended.size(); }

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
  // Seconds since 1970 when this run started: a stored order whose last
  // change is older ended in an earlier run, which did not hold it here.
  int64_t sessionStart;

 private:
  struct EndedOrder {
    std::string id;
    int64_t atNs;  // when it ended, or was last found still needed
  };
  // The order of a stored record, without its log line (recovery and
  // reload share it).
  static RobotOrder restoredOrder(const qlm::utils::db::OrderDO& record,
                                  const std::vector<qlm::utils::db::BlockDO>& blockRecords);
  // Inserts an order (taking its end sink); an id already held keeps its
  // order.
  OrderTable::iterator insert(const std::string& id, RobotOrder&& order);
  // A held order from now on: its end is told here.
  void adopt(RobotOrder& order);

  // Orders restored at start as ended (they ended in an earlier run): held
  // in this run all the same, so found again once they left. Bounded by
  // what one start restores.
  std::unordered_set<std::string> m_restoredEnded;
  // Ended held orders by the time they ended, oldest first.
  std::deque<EndedOrder> m_ended;
  void appendSupportBlock(nlohmann::json& body, const std::string& chargePoint, const std::string& robot) const;
};
