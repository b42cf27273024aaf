// The order intake and query services. They run on their callers'
// threads: setOrderList stores the command in the journal and queues it
// (the scheduler's queue lock and the storage, never the dispatcher lock), selectOrder holds the dispatcher lock for its whole
// look-up, selectOrderByExternalId only while it picks the matching orders,
// and selectOrderFromDB reads the storage without the dispatcher lock.
#include <mutex>
#include <string>
#include <vector>

#include "order_store.h"
#include "stopwatch.h"
#include "storekeep/dispatcher_storage.h"
#include "traffic/robot_requests.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

using nlohmann::json;

namespace {

// A slower selectOrderByExternalId logs its cost.
constexpr int64_t kSlowQueryMs = 10;

// The order's document with its three message lists.
json orderDocument(const RobotOrder& order) {
  json document = order.orderJson();
  order.getMessagesJSON(document);
  return document;
}

// An order or simple order that is not in memory (ended before a restart)
// as the orders database keeps it, in the form of the order lists; null
// when the database has none.
json storedOrderDocument(const std::string& id) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  json document = storage.orderDocument(id);
  if (document.is_null()) document = storage.simpleOrderDocument(id);
  return document;
}

// The stored document of an order that left memory, when storage has it.
void appendStoredDocument(json& result, const std::string& id) {
  json document = qlm::utils::db::dispatcherStorage().orderDocument(id);
  if (!document.is_null()) result.push_back(std::move(document));
}

bool isEmptyResult(const json& result) {
  return result.is_null() || ((result.is_object() || result.is_array()) && result.empty());
}

}  // namespace

std::string VyrDispatcher::setOrderList(std::string text) {
  QLM_LOG_TEXT(info, "setOrderList Msg: " + text);
  if (m_schedule.acceptCommand(text)) return std::string();
  const std::string refused = storeFailedText(qlm::utils::db::dispatcherStorage().writeFailure());
  QLM_LOG(error, "setOrderList", refused);
  return refused;
}

std::string VyrDispatcher::joinErrorTexts(const ObjectWithMessage& object) const {
  std::string text;
  for (const auto& error : object.errors) text += error.second.desc + ";";
  return text;
}

std::string VyrDispatcher::selectOrder(std::string id) {
  const int64_t start = steadyNowNs();
  std::lock_guard<std::mutex> lock(m_mutex);
  const int64_t locked = steadyNowNs();
  json result;
  if (const RobotOrder* order = m_order_manager.getOrder(id)) {
    result = orderDocument(*order);
  } else if (const SimpleOrder* simple = m_schedule.getSimpleOrder(id)) {
    result = simple->getJSON();
    const RobotOrder* load = m_order_manager.getOrder(simple->getLoadOrderId());
    const RobotOrder* unload = m_order_manager.getOrder(simple->getUnloadOrderId());
    if (load) result["loadState"] = orderStateToString(load->state);
    if (unload) result["unloadState"] = orderStateToString(unload->state);
    std::string errMsg;
    if (simple->state == ORDERSTATE::STOPPED) {
      errMsg = joinErrorTexts(*simple);
      if (load) errMsg += "Load: " + joinErrorTexts(*load);
      if (unload) errMsg += "Unload: " + joinErrorTexts(*unload);
    }
    result["errMsg"] = errMsg;
  }
  if (isEmptyResult(result)) result = storedOrderDocument(id);
  const std::string reply = isEmptyResult(result) ? std::string() : compactJson(result);
  QLM_LOG(debug, "selectOrder", id, compactJson(result));
  QLM_LOG(debug, "SelectCostTime", wholeMilliseconds(start, locked), wholeMilliseconds(locked, steadyNowNs()));
  return reply;
}

std::string VyrDispatcher::selectOrderByExternalId(std::string externalId) {
  const int64_t start = steadyNowNs();
  // Only the matching orders are copied under the lock: copying the whole
  // table would hold the lock longer than the search itself.
  // Ended orders that left memory are found in storage (read before the
  // lock: an order that leaves meanwhile is then found held).
  std::vector<qlm::utils::db::OrderDO> stored =
      qlm::utils::db::dispatcherStorage().getEndedOrdersByExternalId(externalId);
  std::vector<RobotOrder> matches;
  std::vector<std::string> left;  // ids of stored orders not held, in id order
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_order_manager.orders) {
      if (entry.second.externalId == externalId) matches.push_back(entry.second);
    }
    for (const auto& record : stored) {
      if (!m_order_manager.orders.count(record.id) && m_order_manager.heldThisRun(record)) left.push_back(record.id);
    }
  }
  const int64_t copied = steadyNowNs();
  // Both in id order, merged as the one table walk gave them.
  json result = json::array();
  auto next = left.begin();
  for (const auto& order : matches) {
    for (; next != left.end() && *next < order.id; ++next) appendStoredDocument(result, *next);
    result.push_back(orderDocument(order));
  }
  for (; next != left.end(); ++next) appendStoredDocument(result, *next);
  const int64_t total = wholeMilliseconds(start, steadyNowNs());
  if (total > kSlowQueryMs) {
    QLM_LOG(info, "selectOrderByExternalIdCost", total, wholeMilliseconds(start, copied));
  }
  return compactJson(result);
}

std::string VyrDispatcher::selectOrderFromDB(int32_t page, int32_t size, std::string orderBy, std::string order) {
  return qlm::utils::db::dispatcherStorage().selectOrder(page, size, std::move(orderBy), std::move(order),
                                                         std::string());
}
