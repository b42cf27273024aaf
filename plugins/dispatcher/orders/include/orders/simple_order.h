// A simple order: fetch goods at one location ("fromLoc") and bring them to
// another ("toLoc"). The dispatcher runs it as two robot orders, a load
// order and an unload order, and keeps the simple order beside them as what
// the outside system sees: its state follows the two orders, it is stored in
// table SimpleOrder, and its state changes are posted. No lock of its own:
// used under the dispatcher lock only.
//
// A new simple order is stored whole once, by save(); until then its
// setters change it in memory only (a field change of a row that is not
// there yet would find no row), and the record that save() writes carries
// what they set. A simple order rebuilt from its stored record is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/object_with_message.h"
#include "orders/order_state.h"
#include "storekeep/records.h"

class SimpleOrder : public ObjectWithMessage {
 public:
  // Every field at its default (the start of a restored simple order).
  SimpleOrder();
  // A simple order in state TOBEDISPATCHED from a request; nothing is
  // stored. A missing or non-text "id" or "statePoster" throws
  // nlohmann::json's error.
  explicit SimpleOrder(const nlohmann::json& request);
  SimpleOrder(const SimpleOrder&) = default;
  SimpleOrder& operator=(const SimpleOrder&) = default;
  ~SimpleOrder() override;

  // The base's operation, then the error list is stored (also when nothing
  // was removed).
  void setError(uint32_t code, const std::string& desc) override;
  size_t clearError(uint32_t code) override;

  // Builds the load and unload order commands with the given bin tasks and
  // stores their ids.
  void generateOrders(const std::string& loadBinTask, const std::string& unloadBinTask);
  // The simple order as order queries return it.
  nlohmann::json getJSON() const;
  // Changes the state; FINISHED and STOPPED are final.
  void setOrderState(ORDERSTATE state);
  void terminate();
  // The first call sends the unload order back to "fromLoc" under a new id;
  // the second stops the simple order.
  void terminateUnloadOrder();
  void setCreateTime(int64_t seconds);
  void setTerminalTime(int64_t seconds);
  void setGroup(const std::string& group);
  void setVehicle(const std::string& vehicle);
  std::string getLoadOrderId() const;
  std::string getUnloadOrderId() const;
  // Every robot order id this simple order has had: the load order, the
  // unload order and, once the unload order was sent back, both the first
  // unload order and the one sent back.
  std::vector<std::string> orderIdsEverUsed() const;

  // The stored record and back. The state poster and the outside system's
  // id ("externalId" of the request) are kept, so a restored simple order
  // still posts its state changes. A stored state outside ORDERSTATE throws.
  bool fromSimpleOrderDO(const qlm::utils::db::SimpleOrderDO& record);
  qlm::utils::db::SimpleOrderDO toSimpleOrderDO() const;
  // Stores the whole record (as one queued change) and from then on the
  // setters store each change; whether the storage took it.
  bool save();
  // Whether the record is stored (or queued), so that setters write.
  bool isStored() const { return stored; }

  int32_t unloadPointId = -1;
  int32_t loadPointId = -1;
  nlohmann::json loadOrder;    // {"body": order request, "command": "setOrder"}
  nlohmann::json unloadOrder;
  std::string loadOrderId;
  std::string unloadOrderId;
  nlohmann::json orderJson;    // the request, with "state" kept in step
  std::string id;
  std::string vehicle;
  std::string group;
  ORDERSTATE state = ORDERSTATE::NONE;
  bool unloadTerminated = false;  // the unload order was sent back once
  int64_t createTime = 0;         // seconds since 1970
  int64_t terminalTime = 0;
  int64_t receiveTicks = 0;       // 100-ns ticks since 1970
  std::string goodsId;
  nlohmann::json loadPostAction;
  nlohmann::json unloadPostAction;
  int32_t priority = 0;
  std::string statePoster;  // post action of state changes; empty: none
  std::string containerName;

 private:
  // {"body": the order request with one block, "command": "setOrder"}.
  nlohmann::json orderCommand(const std::string& orderId, const std::string& location, const std::string& binTask,
                              const nlohmann::json& postAction) const;
  std::string requestText(const char* key) const;
  void storeErrors() const;

  bool stored = false;  // saved, or rebuilt from the stored record
};
