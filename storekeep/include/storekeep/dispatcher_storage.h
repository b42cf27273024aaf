// The dispatcher's persistent state: orders, blocks, robots and simple
// orders in the SQLite file orders.sqlite.
//
// How it is used:
//  - The dispatcher, the order interface and the device proxy share the one
//    process-wide storage, dispatcherStorage(), opened on first use on
//    <user-data dir>/resources/db/orders.sqlite. The dispatcher saves every
//    new order, block, simple order and robot and stores each field change
//    through the setters at once; at start it either calls clear() or
//    rebuilds its state from getRecoveryOrders(), getBlockDOsByOrderId(),
//    recoverySimpleOrders() and getRobot(). The order interface pages
//    through the orders with selectOrder() and selectSimpleOrder().
//  - Tests and tools open a storage of their own on any file with
//    DispatcherStorage::openAt(path).
//
// Reads take the storage's one lock for their statement, catch their own
// database errors, write one error line and return an empty list or a null
// record. Writes return whether they are stored: each change is queued and
// committed in a transaction of its own, unless the calling thread holds
// writes (holdWrites), in which case its changes wait for commitWrites and
// go to disk together. A commit that fails (disk full, file not writable)
// keeps every queued change and the next write or commitWrites tries them
// again, in the order they were made; until one succeeds writesFailing()
// is true. A field set to the value that the field already ends with (the
// last set of it, committed or queued, with no other change of its row
// since) queues nothing, so a pass that repeats its sets costs no write.
// No operation throws. Opening is the exception:
// a file that cannot be opened (busy, no permission) makes instance() or
// openAt() throw, and the next call tries again. A damaged file (not a
// database, or corrupt) is moved aside with its -wal and -shm files as
// "<file>.backup.at.<seconds>" and replaced by a new, empty database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storekeep/records.h"

namespace qlm {
namespace utils {
namespace db {

class DispatcherStorage {
 public:
  // The process-wide storage on the user-data directory's orders.sqlite.
  static DispatcherStorage& instance();
  // A storage of its own on `path` (the folder is created when missing).
  static std::unique_ptr<DispatcherStorage> openAt(const std::string& path);
  ~DispatcherStorage();
  DispatcherStorage(const DispatcherStorage&) = delete;
  DispatcherStorage& operator=(const DispatcherStorage&) = delete;

  // The database file's path.
  const std::string& path() const;

  // --- Records: insert, or replace the row with the same key as given.
  // The storage fills in no column (update_time is the caller's).
  bool saveOrderDO(const OrderDO& order);
  // Blocks are keyed by (order_id, id): two orders may both have a block "b1".
  bool saveBlockDO(const BlockDO& block);
  bool saveRobotDO(const RobotDO& robot);
  bool saveSimpleOrderDO(const SimpleOrderDO& simpleOrder);

  std::unique_ptr<RobotDO> getRobot(const std::string& id);
  // The stored order or simple order, ended ones included; null when absent.
  std::unique_ptr<OrderDO> getOrder(const std::string& id);
  std::unique_ptr<SimpleOrderDO> getSimpleOrder(const std::string& id);
  // The stored order with its blocks, or simple order, as the order lists
  // show them; null when absent.
  nlohmann::json orderDocument(const std::string& id);
  nlohmann::json simpleOrderDocument(const std::string& id);
  bool containsRobot(const std::string& id);
  bool deleteRobot(const std::string& id);

  // The order's blocks in the order they were first saved.
  std::vector<BlockDO> getBlockDOsByOrderId(const std::string& orderId);
  // Orders and simple orders whose state is neither FINISHED nor STOPPED.
  std::vector<OrderDO> getRecoveryOrders();
  std::vector<SimpleOrderDO> recoverySimpleOrders();
  std::vector<OrderDO> getRunningOrders();
  std::vector<OrderDO> getToBeDispatchedOrders();
  // Orders in NONE, CREATED, RUNNING or WAITING.
  std::vector<OrderDO> getUnfinishedOrders();
  // The FINISHED and STOPPED orders whose outside system's id is
  // `externalId`, in id order.
  std::vector<OrderDO> getEndedOrdersByExternalId(const std::string& externalId);

  bool markOrderComplete(const std::string& id);
  bool terminateSimpleOrderUnloadOrder(const std::string& id);

  // --- The journal of accepted order commands, a file of its own beside
  // the orders file (orders.commands.sqlite), with its own connection and
  // lock. journalCommand stores the text in a transaction, synced before it
  // returns (commands that arrive while another is being synced share the
  // next transaction and its sync), and hands out its place in the arrival
  // order; it neither commits the queued changes nor waits for their
  // commit. False
  // when it could not be stored (nothing is then kept of it), and while
  // commits of the orders file fail. dropCommand records, as one more
  // queued change of the orders file, that the command is carried out: once
  // that commit is done the journal deletes the row, and until then a
  // restart carries the command out again with the rest.
  bool journalCommand(const std::string& text, int64_t& seq);
  // As above; `stored` is called with the place once the command is synced,
  // still under the journal's lock, so calls come in the journal's order.
  // It may run on the thread of another caller whose command shares the
  // transaction (what it throws is raised on its own caller's thread). It
  // must be short and must not call the storage.
  bool journalCommand(const std::string& text, const std::function<void(int64_t)>& stored);
  bool dropCommand(int64_t seq);
  // The stored commands, oldest first.
  std::vector<CommandDO> journaledCommands();

  // --- Commits. After holdWrites the calling thread's changes are queued
  // until it calls commitWrites, which commits every queued change in one
  // transaction and stops holding; false when the commit failed (the
  // changes stay queued). Changes from other threads meanwhile commit at
  // once, together with what is queued before them.
  void holdWrites();
  bool commitWrites();
  // Whether the last commit failed, and why.
  bool writesFailing() const;
  std::string writeFailure();

  // --- The queue while commits fail. A field set supersedes the queued set
  // of the same field of the same row, so the queue grows with the rows and
  // fields changed, not with the time the file refuses writes. No change is
  // ever dropped for want of room: once kWriteQueueBound changes wait, the
  // storage is backlogged, and its users make no new changes until a commit
  // succeeds (the dispatcher holds its pass; order commands are refused
  // with the store failure, as while any commit fails).
  static constexpr size_t kWriteQueueBound = 100000;
  // Changes waiting for a commit.
  size_t queuedWrites();
  bool writesBacklogged();
  // Another bound (tests).
  void setWriteQueueBound(size_t bound);

  // Deletes every row of Block, Order, Robot, SimpleOrder and Command, and
  // every journaled command.
  bool clear();
  // Deletes the FINISHED and STOPPED orders changed before `before`, and the
  // blocks changed before `before` whose order is gone, FINISHED or STOPPED.
  // Blocks of an order that may still be recovered are kept.
  bool clearOldOrders(const int64_t& before);
  bool clearOldSimpleOrders(const int64_t& before);

  // --- Field setters. Each changes one existing row (a row missing when
  // the change is committed is logged as an error), writes nothing when the
  // value is already stored and, unless said otherwise, stamps update_time
  // with the current time.
  bool setOrderCreateTime(const std::string& id, int64_t value);
  bool setOrderError(const std::string& id, const std::string& value);
  bool setOrderGroupName(const std::string& id, const std::string& value);
  bool setOrderMsg(const std::string& id, const std::string& value);
  bool setOrderVehicle(const std::string& id, const std::string& value);
  bool updateOrderState(const std::string& id, const std::string& value);
  bool updateCurrentBlockIndex(const std::string& id, int32_t value);
  // Stores the ids joined with ",".
  bool updateOrderBlockIdList(const std::string& id, const std::vector<std::string>& blockIds);
  bool setRobotCurrentOrderId(const std::string& id, const std::string& value);
  bool setRobotNextOrderId(const std::string& id, const std::string& value);
  bool updateRobotDispatchable(const std::string& id, int32_t value);
  bool setSimpleOrderCreateTime(const std::string& id, int64_t value);
  bool setSimpleOrderError(const std::string& id, const std::string& value);
  bool setSimpleOrderGroupName(const std::string& id, const std::string& value);
  bool setSimpleOrderLoadOrderId(const std::string& id, const std::string& value);
  bool setSimpleOrderUnloadOrderId(const std::string& id, const std::string& value);
  bool setSimpleOrderRobotName(const std::string& id, const std::string& value);
  // The state of block `blockId` of order `orderId`.
  bool updateBlockState(const std::string& orderId, const std::string& blockId, const std::string& state);
  // Block ids repeat between orders: this form changes the block of that id
  // in every order that has one.
  [[deprecated("name the order: updateBlockState(orderId, blockId, state)")]] bool updateBlockState(
      const std::string& blockId, const std::string& state);

  // terminate_time, and execution_time_cost = terminate_time - create_time
  // (32-bit, wrapping) when create_time > 0. Always writes; update_time is
  // not stamped.
  bool setOrderTerminalTime(const std::string& id, int64_t terminateTime);
  bool setSimpleOrderTerminalTime(const std::string& id, int64_t terminateTime);
  // Sets the state (and update_time) when it differs; `info` only goes
  // into the failure line.
  bool setSimpleOrderState(const std::string& id, const std::string& state, const nlohmann::json& info);

  // --- Paged queries. Pages count from 1; `order` "ascending" sorts
  // ascending, any other text descending; `where` is a where-clause JSON
  // text or empty. The reply is compact JSON {"list","page","size","total"},
  // or {"code":60001,"created_on","msg"} on failure; never empty.
  //
  // The storage takes any size (0 gives an empty list, a negative size every
  // row), and every row of a page costs a block query under the storage
  // lock. Queries from outside are therefore bounded before they get here:
  // the order interface's HTTP and TCP order queries answer a size above
  // kMaxPageSize as they answer a size beyond 32 bits, with their range
  // error (code 50002, "size out of range", log line "orders: page_size
  // <value> out of range"), and never pass a negative size.
  static constexpr int32_t kMaxPageSize = 1000;
  std::string selectOrder(int32_t page, int32_t size, std::string orderBy, std::string order, std::string where);
  std::string selectSimpleOrder(int32_t page, int32_t size, std::string orderBy, std::string order,
                                std::string where);

  class impl;

 private:
  explicit DispatcherStorage(const std::string& path);
  std::unique_ptr<impl> d_;
};

// The process-wide storage: DispatcherStorage::instance().
DispatcherStorage& dispatcherStorage();

// Names the orders database apart from other database names.
class DB {
 public:
  // The first of two process-wide objects for exactly "orders.sqlite", the
  // second for any other name.
  static DB& instance(const std::string& name);
};

}  // namespace db
}  // namespace utils
}  // namespace qlm
