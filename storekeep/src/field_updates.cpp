// The field setters of DispatcherStorage: each queues a change of one
// existing row, which reads, compares and writes the row when it is
// committed.
#include "dispatcher_storage_impl.h"


namespace qlm {
namespace utils {
namespace db {

namespace {
// The comma goes in front of each id except the first, so {"b1","b2"} gives "b1,b2" and an empty
// list gives an empty text. Ids are copied as they are, so the text splits back into the same list
// only if no id holds a comma.
std::string joinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out;
}

// execution_time_cost: the low 32 bits of the two times subtracted, wrapping.
int32_t executionCost(int64_t terminateTime, int64_t createTime) {
  // Unsigned subtraction is used because it wraps by definition, while signed overflow would be
  // undefined. Times 4294967301 and 4294967290 have the low halves 5 and 4294967290, and the
  // result is still the true difference, 11. An end time before the creation time gives a negative
  // cost: 100 and 130 give -30.
  const uint32_t diff = static_cast<uint32_t>(terminateTime) - static_cast<uint32_t>(createTime);
  return static_cast<int32_t>(diff);
}

// Sets terminate_time of the order or simple order with this id and, when
// the row has a creation time, its execution_time_cost.
template <typename Row>
bool setTerminalTime(DispatcherStorage::impl& d, const std::string& id, int64_t terminateTime) {
  // The lambda runs when the queued change is committed, which can be after the caller has
  // returned. It therefore captures the id and time by value; a reference could dangle by then.
  return d.update<Row>({id}, "update", [id, terminateTime](Row& row) {
    row.terminate_time = terminateTime;
    QLM_LOG(debug, id, "TerminateTime", terminateTime);
    // A creation time of zero or less counts as not set, and execution_time_cost then keeps the
    // value it had. The test looks at the row as read by this change. The create-time setters do
    // not name execution_time_cost, so a creation time stored afterwards does not bring the cost
    // up to date.
    if (row.create_time > 0) {
      row.execution_time_cost = executionCost(terminateTime, row.create_time);
      QLM_LOG(debug, id, "ExecutionTimeCost", row.execution_time_cost);
    }
    return true;
  });
}
}  // namespace

// The id forms a one-part key, the member pointer picks the field to change, and the second
// template argument gives the type of the value. The other single-field setters follow the same
// pattern.
bool DispatcherStorage::setOrderCreateTime(const std::string& id, int64_t value) {
  return d_->updateById<OrderDO, int64_t>({id}, &OrderDO::create_time, value);
}
bool DispatcherStorage::setOrderError(const std::string& id, const std::string& value) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::error, value);
}
bool DispatcherStorage::setOrderGroupName(const std::string& id, const std::string& value) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::group_name, value);
}
bool DispatcherStorage::setOrderMsg(const std::string& id, const std::string& value) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::msg, value);
}
bool DispatcherStorage::setOrderVehicle(const std::string& id, const std::string& value) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::vehicle, value);
}
bool DispatcherStorage::updateOrderState(const std::string& id, const std::string& value) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::state, value);
}
bool DispatcherStorage::updateCurrentBlockIndex(const std::string& id, int32_t value) {
  return d_->updateById<OrderDO, int32_t>({id}, &OrderDO::current_block_index, value);
}
// The whole list is replaced, not extended. It is joined here, before the change is queued, so the
// caller's vector is not needed later. An empty vector stores an empty text.
bool DispatcherStorage::updateOrderBlockIdList(const std::string& id, const std::vector<std::string>& blockIds) {
  return d_->updateById<OrderDO, std::string>({id}, &OrderDO::block_id_list, joinIds(blockIds));
}
bool DispatcherStorage::setRobotCurrentOrderId(const std::string& id, const std::string& value) {
  return d_->updateById<RobotDO, std::string>({id}, &RobotDO::current_order_id, value);
}
bool DispatcherStorage::setRobotNextOrderId(const std::string& id, const std::string& value) {
  return d_->updateById<RobotDO, std::string>({id}, &RobotDO::next_order_id, value);
}
// The log line is written before the change is queued, so it records the request and not its
// success.
bool DispatcherStorage::updateRobotDispatchable(const std::string& id, int32_t value) {
  QLM_LOG(info, id, "updateDispatchable", value);
  return d_->updateById<RobotDO, int32_t>({id}, &RobotDO::dispatchable, value);
}
bool DispatcherStorage::setSimpleOrderCreateTime(const std::string& id, int64_t value) {
  return d_->updateById<SimpleOrderDO, int64_t>({id}, &SimpleOrderDO::create_time, value);
}
bool DispatcherStorage::setSimpleOrderError(const std::string& id, const std::string& value) {
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::error, value);
}
bool DispatcherStorage::setSimpleOrderGroupName(const std::string& id, const std::string& value) {
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::group, value);
}
bool DispatcherStorage::setSimpleOrderLoadOrderId(const std::string& id, const std::string& value) {
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::load_order_id, value);
}
bool DispatcherStorage::setSimpleOrderUnloadOrderId(const std::string& id, const std::string& value) {
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::unload_order_id, value);
}
bool DispatcherStorage::setSimpleOrderRobotName(const std::string& id, const std::string& value) {
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::robot_name, value);
}

// The key has two parts, the order id first and the block id second. Both are strings, so swapping
// them would still compile but address a different row.
bool DispatcherStorage::updateBlockState(const std::string& orderId, const std::string& blockId,
                                         const std::string& state) {
  return d_->updateById<BlockDO, std::string>({orderId, blockId}, &BlockDO::state, state);
}

// Without an order id the change reaches the blocks with this id in all orders. Only the number of
// arguments separates this overload from the one above, so leaving out the order id widens the
// update without a compile error.
bool DispatcherStorage::updateBlockState(const std::string& blockId, const std::string& state) {
  return d_->updateBlockStateEverywhere(blockId, state);
}

// One UPDATE statement does the work, with no row read into a record first. The state!=? test
// leaves out rows already in the wanted state, so their update_time stays unchanged. A row whose
// state is NULL does not match either, because a comparison with NULL is not true in SQL.
bool DispatcherStorage::impl::updateBlockStateEverywhere(const std::string& blockId, const std::string& state) {
  return write("updateById", "Block", [this, blockId, state] {
    SQLite::Statement& q =
        prepared("UPDATE \"Block\" SET \"state\"=?, \"update_time\"=? WHERE \"id\"=? AND \"state\"!=?");
    // SQLite refuses new bindings on a statement that is still in the middle of a run, so the
    // reset object has to come before the first bind.
    StatementReset reset(q);
    q.bind(1, state);
    q.bind(2, static_cast<int64_t>(nowSeconds()));
    q.bind(3, blockId);
    // Placeholders are numbered from 1 in the order they appear in the text. The state is bound
    // twice, as the new value and as the value to compare with; changing the SQL means renumbering
    // these calls.
    q.bind(4, state);
    q.exec();
  });
}

// The same template serves orders and simple orders because both records use the names
// terminate_time, create_time and execution_time_cost.
bool DispatcherStorage::setOrderTerminalTime(const std::string& id, int64_t terminateTime) {
  return setTerminalTime<OrderDO>(*d_, id, terminateTime);
}

bool DispatcherStorage::setSimpleOrderTerminalTime(const std::string& id, int64_t terminateTime) {
  return setTerminalTime<SimpleOrderDO>(*d_, id, terminateTime);
}

bool DispatcherStorage::setSimpleOrderState(const std::string& id, const std::string& state,
                                            const nlohmann::json& info) {
  QLM_LOG(debug, "save simple order state ", state);
  (void)info;
  return d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::state, state, "setSimpleOrderState");
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
