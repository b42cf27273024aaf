// A robot order: what one robot is to do for one request, an ordered list of
// blocks. The order keeps its JSON document (the form order queries return)
// in step with its fields and writes every change through to the dispatcher
// storage at once. The order manager owns the orders; the block execution
// and the scheduler drive them. No lock of its own: used under the
// dispatcher lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/block.h"
#include "orders/object_with_message.h"
#include "orders/order_ids.h"
#include "orders/order_state.h"
#include "storekeep/records.h"

// The kind of a robot order (`RobotOrder::type`, stored as a number).
enum class ChargeType : uint32_t {
  NORMAL = 0,      // an order from outside
  PARK = 1,        // an automatic park order or the planner's movable park order
  CHARGEONLY = 2,  // a charge order that ends only when charged
  CHARGENEED = 3,  // a charge order made by the command "ChargeNeed"
  NONE = 4,
};

// Told once when a held order first reaches a final state (FINISHED or
// STOPPED): the order manager keeps such orders in the order they ended, so
// that they can leave memory some time later.
class OrderEndSink {
 public:
  virtual ~OrderEndSink() = default;
  virtual void orderEnded(const std::string& id) = 0;
};

// Whether `object` holds `text` under `key` (false for a non-object): for
// writers of an order's document that change it only where it differs.
bool holdsText(const nlohmann::json& object, const char* key, const std::string& text);

class RobotOrder : public ObjectWithMessage {
 public:
  // An empty order in state NONE (the start of a restored order).
  RobotOrder();
  // An order built from a request, in state TOBEDISPATCHED, stored with its
  // blocks. Adds "complete": false to `request` when absent and "state" and
  // "containerName" to every block element it accepts. A non-text "id" or
  // "externalId" or a non-boolean "complete" throws nlohmann::json's error
  // before anything is stored.
  RobotOrder(nlohmann::json& request, ChargeType type);
  RobotOrder(const RobotOrder&) = default;
  RobotOrder& operator=(const RobotOrder&) = default;
  ~RobotOrder() override;

  // The base's operation, then the error list is stored (also when nothing
  // was removed).
  void setError(uint32_t code, const std::string& desc) override;
  size_t clearError(uint32_t code) override;

  // Appends the blocks of an array (anything else is ignored). Elements
  // without a text "blockId", with an empty one or one the order already
  // has are dropped.
  void addBlock(nlohmann::json& blocks);
  // Changes the order's state, stamping the start and end times once; FINISHED
  // and STOPPED are final.
  void syncOrderState(ORDERSTATE state);
  // Sets the state of the block under way and stores the index.
  void syncBlockState(ORDERSTATE state);
  // No more blocks will come; endLocation becomes the last block's location.
  void markComplete();
  void setVehicle(const std::string& name);
  // Sets the group, in the order JSON too, and stores it.
  void setGroup(const std::string& name);
  // The "keyRoute" array's non-empty texts joined by ","; empty otherwise.
  std::string getKeyRouteString() const;
  // The stored record, stamped now (the block id list and the errors are
  // written by their own setters).
  qlm::utils::db::OrderDO toOrderDO() const;
  // Rebuilds the blocks of an order read back from storage, in the records'
  // order, with keyRoute, firstBinTask and endLocation as the blocks give
  // them. blockIdList and complete must be set before. A stored state or
  // argument text that cannot be read throws.
  void recoverBlocks(const std::vector<qlm::utils::db::BlockDO>& records);

  // The order's document, the form order queries return.
  const nlohmann::json& orderJson() const { return orderJson_; }
  // The document to change; its stamp is new from here on.
  nlohmann::json& editOrderJson();
  // Changes whenever the document may have changed (never 0): two orders,
  // or one at two moments, with the same stamp hold identical documents.
  // A copy of an order takes its stamp with its document.
  uint64_t orderJsonStamp() const { return orderJsonStamp_; }

  std::string id;
  ORDERSTATE state = ORDERSTATE::NONE;
  int64_t createTicks = 0;    // left CREATED/NONE/TOBEDISPATCHED, 100-ns ticks since 1970
  int64_t terminalTicks = 0;  // first became FINISHED or STOPPED
  std::map<std::string, Block> blocks;  // by blockId
  std::vector<std::string> blockIdList;  // in order of arrival
  int64_t currentBlockIndex = 0;  // index into blockIdList; its length: no block left
  bool complete = false;
  bool joinable = false;
  std::string vehicle;
  std::string group;
  ChargeType type = ChargeType::NORMAL;
  std::string firstBinTask;  // binTask of the first block
  std::string keyRoute;      // the order's key location for the robot choice
  std::string endLocation;   // location of the last block once complete
  std::string externalId;
  int64_t receiveTicks = 0;
  int32_t priority = 0;
  // Where the end of the order is told; set by the order manager that holds
  // it (null: nobody is told).
  OrderEndSink* endSink = nullptr;

 private:
  nlohmann::json orderJson_;
  uint64_t orderJsonStamp_ = newStamp();

  bool acceptBlock(nlohmann::json& element, std::string& blockId) const;
  void readBlockKey(Block& block, const std::string& key, const nlohmann::json& value) const;
  // firstBinTask, keyRoute and endLocation from the listed blocks.
  void summariseBlocks();
  void storeErrors() const;
  // The block element of the order JSON at `index`, or null when the JSON
  // holds no element there.
  const nlohmann::json* blockElement(size_t index) const;
};
