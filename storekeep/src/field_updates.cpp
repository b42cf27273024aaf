// The field setters of DispatcherStorage: each changes one existing row,
// reading, comparing and writing it under one hold of the storage lock.
#include "dispatcher_storage_impl.h"

#include <optional>

namespace qlm {
namespace utils {
namespace db {

namespace {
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
  const uint32_t diff = static_cast<uint32_t>(terminateTime) - static_cast<uint32_t>(createTime);
  return static_cast<int32_t>(diff);
}

// Sets terminate_time of the order or simple order with this id and, when
// the row has a creation time, its execution_time_cost (handed back in
// cost). False when there is no such row.
template <typename Row>
bool setTerminalTime(DispatcherStorage::impl& d, const std::string& id, int64_t terminateTime,
                     std::optional<int32_t>& cost) {
  return d.update<Row>({id}, [&](Row& row) {
    row.terminate_time = terminateTime;
    if (row.create_time > 0) {
      cost = executionCost(terminateTime, row.create_time);
      row.execution_time_cost = *cost;
    }
    return true;
  });
}
}  // namespace

void DispatcherStorage::setOrderCreateTime(const std::string& id, int64_t value) {
  d_->updateById<OrderDO, int64_t>({id}, &OrderDO::create_time, value);
}
void DispatcherStorage::setOrderError(const std::string& id, const std::string& value) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::error, value);
}
void DispatcherStorage::setOrderGroupName(const std::string& id, const std::string& value) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::group_name, value);
}
void DispatcherStorage::setOrderMsg(const std::string& id, const std::string& value) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::msg, value);
}
void DispatcherStorage::setOrderVehicle(const std::string& id, const std::string& value) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::vehicle, value);
}
void DispatcherStorage::updateOrderState(const std::string& id, const std::string& value) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::state, value);
}
void DispatcherStorage::updateCurrentBlockIndex(const std::string& id, int32_t value) {
  d_->updateById<OrderDO, int32_t>({id}, &OrderDO::current_block_index, value);
}
void DispatcherStorage::updateOrderBlockIdList(const std::string& id, const std::vector<std::string>& blockIds) {
  d_->updateById<OrderDO, std::string>({id}, &OrderDO::block_id_list, joinIds(blockIds));
}
void DispatcherStorage::setRobotCurrentOrderId(const std::string& id, const std::string& value) {
  d_->updateById<RobotDO, std::string>({id}, &RobotDO::current_order_id, value);
}
void DispatcherStorage::setRobotNextOrderId(const std::string& id, const std::string& value) {
  d_->updateById<RobotDO, std::string>({id}, &RobotDO::next_order_id, value);
}
void DispatcherStorage::updateRobotDispatchable(const std::string& id, int32_t value) {
  QLM_LOG(info, id, "updateDispatchable", value);
  d_->updateById<RobotDO, int32_t>({id}, &RobotDO::dispatchable, value);
}
void DispatcherStorage::setSimpleOrderCreateTime(const std::string& id, int64_t value) {
  d_->updateById<SimpleOrderDO, int64_t>({id}, &SimpleOrderDO::create_time, value);
}
void DispatcherStorage::setSimpleOrderError(const std::string& id, const std::string& value) {
  d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::error, value);
}
void DispatcherStorage::setSimpleOrderGroupName(const std::string& id, const std::string& value) {
  d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::group, value);
}
void DispatcherStorage::setSimpleOrderLoadOrderId(const std::string& id, const std::string& value) {
  d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::load_order_id, value);
}
void DispatcherStorage::setSimpleOrderUnloadOrderId(const std::string& id, const std::string& value) {
  d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::unload_order_id, value);
}
void DispatcherStorage::setSimpleOrderRobotName(const std::string& id, const std::string& value) {
  d_->updateById<SimpleOrderDO, std::string>({id}, &SimpleOrderDO::robot_name, value);
}

void DispatcherStorage::updateBlockState(const std::string& orderId, const std::string& blockId,
                                         const std::string& state) {
  d_->updateById<BlockDO, std::string>({orderId, blockId}, &BlockDO::state, state);
}

void DispatcherStorage::updateBlockState(const std::string& blockId, const std::string& state) {
  d_->updateBlockStateEverywhere(blockId, state);
}

void DispatcherStorage::impl::updateBlockStateEverywhere(const std::string& blockId, const std::string& state) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::updateById");
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    SQLite::Statement q(*db_, "UPDATE \"Block\" SET \"state\"=?, \"update_time\"=? WHERE \"id\"=? AND \"state\"!=?");
    q.bind(1, state);
    q.bind(2, static_cast<int64_t>(nowSeconds()));
    q.bind(3, blockId);
    q.bind(4, state);
    q.exec();
    timer.mark("update");
  } catch (const std::exception& e) {
    QLM_LOG(error, "updateById", path_, "Block", e.what());
  }
  timer.log();
}

void DispatcherStorage::setOrderTerminalTime(const std::string& id, int64_t terminateTime) {
  std::optional<int32_t> cost;
  if (!setTerminalTime<OrderDO>(*d_, id, terminateTime, cost)) return;
  QLM_LOG(debug, id, "TerminateTime", terminateTime);
  if (cost) QLM_LOG(debug, id, "ExecutionTimeCost", *cost);
}

void DispatcherStorage::setSimpleOrderTerminalTime(const std::string& id, int64_t terminateTime) {
  std::optional<int32_t> cost;
  if (!setTerminalTime<SimpleOrderDO>(*d_, id, terminateTime, cost)) return;
  QLM_LOG(debug, id, "TerminateTime", terminateTime);
  if (cost) QLM_LOG(debug, id, "ExecutionTimeCost", *cost);
}

void DispatcherStorage::setSimpleOrderState(const std::string& id, const std::string& state,
                                            const nlohmann::json& info) {
  QLM_LOG(debug, "save simple order state ", state);
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::update");
  try {
    d_->updateOrThrow<SimpleOrderDO>(timer, {id}, [&](SimpleOrderDO& row) {
      if (row.state == state) return false;
      row.state = state;
      row.update_time = nowSeconds();
      return true;
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, "setSimpleOrderState", id, state,
            info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), e.what());
  }
  timer.log();
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
