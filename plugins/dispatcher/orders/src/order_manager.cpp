// The order manager: adding, restoring, bin locking, termination and
// completion of robot orders.
#include "orders/order_manager.h"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "orders/order_time.h"
#include "stopwatch.h"
#include "storekeep/bin_monitor_storage.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"

using nlohmann::json;
using qlm::utils::db::BlockDO;
using qlm::utils::db::OrderDO;

namespace {

// Order error: the unload bin of a single-block unload order cannot be
// locked; the error's text is the bin's name.
constexpr uint32_t kBinCannotBeLocked = 60008;

// The pieces of a stored comma list; a run of commas counts as one.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    // Commas at either end add no empty piece: ",a,,b," gives "a" and "b".
    if (c != ',') {
      piece += c;
    } else if (!piece.empty()) {
      out.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Block states that a termination stops; the others are kept.
bool stoppedByTermination(ORDERSTATE state) {
  switch (state) {
    case ORDERSTATE::CREATED:
    case ORDERSTATE::WAITING:
    case ORDERSTATE::RUNNING:
    case ORDERSTATE::NONE:
    case ORDERSTATE::TOBEDISPATCHED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The start is kept in whole wall-clock seconds because heldThisRun() compares it with the update
// time of stored records.
OrderManager::OrderManager(OrderManagerHost* host)
    : dispatcher(host),
      sessionStart(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) {}

OrderManager::OrderManager(OrderManager&& other)
    : orders(std::move(other.orders)),
      dispatcher(other.dispatcher),
      sessionStart(other.sessionStart),
      m_restoredEnded(std::move(other.m_restoredEnded)),
      m_ended(std::move(other.m_ended)) {
  // Orders report their end through endSink, a plain pointer to their manager. After the move it
  // must name the new one, or an ending order would call into the moved-from object.
  for (auto& entry : orders)
    if (entry.second.endSink == &other) entry.second.endSink = this;
}

OrderManager& OrderManager::operator=(OrderManager&& other) {
  if (this == &other) return *this;
  orders = std::move(other.orders);
  dispatcher = other.dispatcher;
  sessionStart = other.sessionStart;
  m_restoredEnded = std::move(other.m_restoredEnded);
  m_ended = std::move(other.m_ended);
  for (auto& entry : orders)
    if (entry.second.endSink == &other) entry.second.endSink = this;
  return *this;
}

OrderTable::iterator OrderManager::insert(const std::string& id, RobotOrder&& order) {
  // An id already in the table keeps its order; the result then points to that one, and it is not
  // adopted a second time.
  auto added = orders.emplace(id, std::move(order));
  if (added.second) adopt(added.first->second);
  return added.first;
}

// Called once the order is in the table, so that the sink is set on the stored object and not on a
// temporary.
void OrderManager::adopt(RobotOrder& order) {
  order.endSink = this;
  // An order added as ended (restored) leaves like one that ends here.
  if (isFinalState(order.state)) orderEnded(order.id);
}

void OrderManager::addOrder(json& request, ChargeType type) {
  // A request without an id is dropped silently; an id that is not text throws nlohmann::json's
  // error.
  if (!request.is_object() || !request.contains("id")) return;
  const std::string id = request.at("id").get<std::string>();
  auto it = orders.find(id);
  if (it != orders.end()) {
    auto blocks = request.find("blocks");
    // A known id means more blocks for the same order; the request's other keys and `type` are not
    // used.
    if (blocks != request.end()) it->second.addBlock(*blocks);
  } else {
    it = orders.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(request, type))
             .first;
    adopt(it->second);
  }
  // Runs for extended orders as well, so an unload order that has grown to two blocks is logged
  // there and asks for no bin.
  binUnloadLockCheck(it->second);
}

void OrderManager::addOrder(const RobotOrder& order) {
  auto it = orders.find(order.id);
  if (it != orders.end()) {
    auto blocks = order.orderJson().find("blocks");
    if (blocks != order.orderJson().end()) {
      // The caller's order is const, so addBlock gets a copy to work on.
      json copy = *blocks;
      it->second.addBlock(copy);
    }
  } else {
    it = orders.emplace(order.id, order).first;
    adopt(it->second);
  }
  binUnloadLockCheck(it->second);
}

void OrderManager::addOrder(const OrderDO& record, const std::vector<BlockDO>& blockRecords) {
  RobotOrder order = restoredOrder(record, blockRecords);
  // Must come before insert(), after which the id would be found in the table. The note lets
  // reloadEnded() accept this order after its eviction, although its record may be older than this
  // run.
  if (isFinalState(order.state) && !orders.count(record.id)) m_restoredEnded.insert(record.id);
  QLM_LOG_TEXT(info, "recovery order. blocks_ids: " + std::to_string(order.blockIdList.size()) +
                        " org_orders: " + order.orderJson().dump());
  insert(record.id, std::move(order));
}

RobotOrder OrderManager::restoredOrder(const OrderDO& record, const std::vector<BlockDO>& blockRecords) {
  RobotOrder order;
  // The fields and the JSON document hold the same values side by side, so a field restored here
  // usually needs its key set too.
  json& document = order.editOrderJson();
  order.id = record.id;
  document["id"] = record.id;
  order.state = orderStateFromString(record.state);
  document["state"] = record.state;
  document["msg"] = record.msg;
  order.complete = record.complete;
  document["complete"] = record.complete;
  order.type = static_cast<ChargeType>(record.type);
  document["blocks"] = json::array();
  order.vehicle = record.vehicle;
  document["vehicle"] = record.vehicle;
  order.group = record.group_name;
  document["group"] = record.group_name;
  order.joinable = record.joinable;
  document["joinable"] = record.joinable;
  // Zero counts as no creation time, and the key is then left out.
  if (record.create_time != 0) document["createTime"] = record.create_time;
  // A restored order keeps its rank and its waiting time among new orders.
  order.priority = record.priority;
  document["priority"] = record.priority;
  order.receiveTicks = record.receive_time * kTicksPerSecond;
  document["keyRoute"] = splitList(record.key_route);
  // The outside system's id and the errors are stored: a restored order is
  // still found by its outside id and keeps what went wrong.
  order.externalId = record.external_id;
  document["externalId"] = record.external_id;
  if (!record.error.empty()) order.recoverErrorsFromJSONString(record.error);
  if (!record.block_id_list.empty()) {
    // The stored list gives the order of the blocks. If it is empty while block records exist, the
    // mismatch is only logged and the list stays empty.
    order.blockIdList = splitList(record.block_id_list);
  } else if (!blockRecords.empty()) {
    QLM_LOG(error, "db", "InvalidState", record.id, record.block_id_list, blockRecords.size());
  }
  order.currentBlockIndex = record.current_block_index;
  order.recoverBlocks(blockRecords);
  return order;
}

// The pointer leads into the table, so it must not be used after evictEnded() has erased the
// order.
RobotOrder* OrderManager::getOrder(const std::string& id) {
  auto it = orders.find(id);
  return it == orders.end() ? nullptr : &it->second;
}

// Returns a copy; an unknown order and an unknown block both give a default Block, so the caller
// cannot tell them apart.
Block OrderManager::getBlock(const std::string& orderId, const std::string& blockId) const {
  auto order = orders.find(orderId);
  if (order == orders.end()) return Block();
  auto block = order->second.blocks.find(blockId);
  return block == order->second.blocks.end() ? Block() : block->second;
}

void OrderManager::setVehicle(const std::string& orderId, const std::string& vehicle) {
  if (RobotOrder* order = getOrder(orderId)) order->setVehicle(vehicle);
}

void OrderManager::binUnloadLockCheck(RobotOrder& order) {
  if (!dispatcher) return;  // nothing to lock with
  const std::string toBinTask = dispatcher->toBinTask();
  // Copies, since both are still used after the terminations below have worked on the order.
  const std::string id = order.id;
  const std::string bin = order.keyRoute;
  if (order.firstBinTask == toBinTask) {
    if (order.blocks.size() != 1) {
      QLM_LOG(error, "binUnloadLockCheck", "block size is not 1", bin, order.blocks.size(), id);
      return;
    }
    // A bin that the storage does not know is neither locked nor treated as an error.
    if (qlm::utils::db::binStorage().getBin(bin)) {
      if (dispatcher->binUnloadCanbeLocked(bin)) {
        dispatcher->requestCallBin(bin, 0, 1);
      } else {
        order.setError(kBinCannotBeLocked, bin);
        // No bins are released, as this check has not requested the bin. The order is ended here
        // first, so the dispatcher's own termination finds it already in a final state.
        terminate(id, false);
        dispatcher->terminateOrder(id);
        QLM_LOG(error, "binUnloadLockCheck", "error", bin, id);
        return;
      }
    }
  }
  QLM_LOG(debug, "binUnloadLockCheck", bin, order.firstBinTask, toBinTask, id);
}

void OrderManager::terminate(const std::string& id, bool releaseBins) {
  RobotOrder* order = getOrder(id);
  if (!order) return;
  // Keeps a final state final: without this, terminating a FINISHED order would turn it into
  // STOPPED. It also makes a second call harmless.
  if (isFinalState(order->state)) {
    QLM_LOG(debug, id, "terminateAlready", orderStateToString(order->state));
    return;
  }
  order->syncOrderState(ORDERSTATE::STOPPED);
  if (releaseBins && dispatcher) dispatcher->binTermination(id);
  order->markComplete();
  // The JSON blocks are matched to blockIdList by position, so both must keep the same order. The
  // checks below cover a missing or shorter array.
  json& elements = order->editOrderJson()["blocks"];
  const std::string stopped = orderStateToString(ORDERSTATE::STOPPED);
  for (size_t i = 0; i < order->blockIdList.size(); ++i) {
    auto block = order->blocks.find(order->blockIdList[i]);
    // Blocks that are FINISHED, RUNNING and CREATED end as FINISHED, STOPPED and STOPPED; only the
    // last two are written to the storage.
    if (block == order->blocks.end() || !stoppedByTermination(block->second.state)) continue;
    block->second.state = ORDERSTATE::STOPPED;
    if (elements.is_array() && i < elements.size()) elements[i]["state"] = stopped;
    qlm::utils::db::dispatcherStorage().updateBlockState(id, block->first, stopped);
  }
}

void OrderManager::markComplete(const std::string& id) {
  RobotOrder* order = getOrder(id);
  if (order) order->markComplete();
  QLM_LOG(debug, "markComplete", id, order != nullptr);
}

// Entries are added at the back with the steady clock's time, so the oldest is in front, which
// evictEnded() relies on to stop early.
void OrderManager::orderEnded(const std::string& id) { m_ended.push_back({id, steadyNowNs()}); }

size_t OrderManager::evictEnded(int64_t nowNs, int64_t retentionNs,
                                const std::function<bool(const RobotOrder&)>& needed) {
  size_t evicted = 0;
  std::vector<EndedOrder> stillNeeded;
  // An order that ended at 100 s with a retention of 60 s is due from 160 s on, that moment
  // included. The first entry not yet due ends the loop.
  while (!m_ended.empty() && m_ended.front().atNs + retentionNs <= nowNs) {
    EndedOrder entry = std::move(m_ended.front());
    m_ended.pop_front();
    auto it = orders.find(entry.id);
    // Gone already (noted twice), or not ended after all: nothing to do.
    if (it == orders.end() || !isFinalState(it->second.state)) continue;
    if (needed(it->second)) {
      // Put back only after the loop: with a retention of 0 an entry added at once would be due
      // again, and the loop would not end. A needed order is asked about again after another full
      // retention.
      stillNeeded.push_back({std::move(entry.id), nowNs});
      continue;
    }
    orders.erase(it);
    ++evicted;
  }
  // Their new time is the latest of all: the queue stays in time order.
  for (auto& entry : stillNeeded) m_ended.push_back(std::move(entry));
  return evicted;
}

bool OrderManager::heldThisRun(const OrderDO& record) const {
  // A record updated before the start counts only if it was restored as already ended; other older
  // records belong to earlier runs.
  return record.update_time >= sessionStart || m_restoredEnded.count(record.id) > 0;
}

RobotOrder* OrderManager::reloadEnded(const std::string& id) {
  // An order still in the table is returned whatever its state; the test for a final state applies
  // to stored records only.
  if (RobotOrder* held = getOrder(id)) return held;
  auto& storage = qlm::utils::db::dispatcherStorage();
  const auto record = storage.getOrder(id);
  if (!record || !heldThisRun(*record)) return nullptr;
  try {
    if (!isFinalState(orderStateFromString(record->state))) return nullptr;
    RobotOrder order = restoredOrder(*record, storage.getBlockDOsByOrderId(id));
    QLM_LOG(debug, "reloadEnded", id, record->state);
    // insert() adopts the order, which notes it as ended again, so it stays for a new retention
    // time and is then evicted like the others.
    return &insert(id, std::move(order))->second;
  } catch (const std::exception& e) {
    // A record that cannot be rebuilt is logged and reported as not found, and nothing of it
    // enters the table.
    QLM_LOG(error, "reloadEnded", id, e.what());
    return nullptr;
  }
}
