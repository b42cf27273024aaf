// The order query routes. The details of one order (by id or by external
// id) come from the dispatcher's live orders through its services; the
// pages of stored orders and simple orders come from the dispatcher
// storage, behind one throttle shared by both list routes: the storage is
// asked at most once per VyrOrderReqMinInterval milliseconds, and a
// request within the interval is answered from the cache of earlier
// results of the same query, or refused.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "http/exchange.h"
#include "storekeep/dispatcher_storage.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kDispatcher = "VyrDispatcher";

// Largest page the list routes ask the storage for: a larger one would be
// read whole while the storage's lock is held.
constexpr int64_t kMaxPageSize = qlm::utils::db::DispatcherStorage::kMaxPageSize;

// The storage's answer to a query that failed.
constexpr int kStorageFailure = 60001;

// A query parameter's first value, or `fallback` when it is absent.
std::string param(const httplib::Request& request, const char* key, const char* fallback) {
  return request.has_param(key) ? request.get_param_value(key) : std::string(fallback);
}

enum class NumberCheck { Ok, Illegal, OutOfRange };

// One or more decimal digits and nothing else, as a number no larger than
// `max`.
NumberCheck readNumber(const std::string& text, int64_t max, int32_t& out) {
  if (text.empty()) return NumberCheck::Illegal;
  int64_t value = 0;
  bool tooLarge = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return NumberCheck::Illegal;
    if (!tooLarge) {
      value = value * 10 + (c - '0');
      tooLarge = value > std::numeric_limits<int32_t>::max();
    }
  }
  if (tooLarge || value > max) return NumberCheck::OutOfRange;
  out = static_cast<int32_t>(value);
  return NumberCheck::Ok;
}

// A storage failure object: {"code": 60001, "created_on", "msg"}. A page
// begins with its member "list" (members in byte order), a failure with
// "code".
bool isStorageFailure(const std::string& result) {
  if (result.compare(0, 8, "{\"code\":") != 0) return false;
  const json parsed = json::parse(result, nullptr, false);
  return parsed.is_object() && parsed.value("code", 0) == kStorageFailure;
}

}  // namespace

// One page as the list routes ask for it.
struct VyrOrderAdapter::PageQuery {
  int32_t page = 1;
  int32_t size = 20;
  std::string orderBy = "createTime";
  std::string orderMethod = "descending";
  std::string where;

  // The cache key: page and size as numbers, then the texts as received.
  std::string key(const char* prefix) const {
    return prefix + std::to_string(page) + std::to_string(size) + orderBy + orderMethod + where;
  }
};

// ---- order details ----

void VyrOrderAdapter::GetOrderDetails(Exchange& ex) { orderDetails(ex, "selectOrder"); }

void VyrOrderAdapter::GetOrderDetailsByExternalId(Exchange& ex) { orderDetails(ex, "selectOrderByExternalId"); }

void VyrOrderAdapter::orderDetails(Exchange& ex, const char* service) {
  ex.accessLine();
  ex.guarded([&] {
    // The last path segment, whatever the pattern captured.
    const std::string& path = ex.request().path;
    const std::string id = path.substr(path.rfind('/') + 1);
    QLM_LOG_FN_RAW(info, ex.function(), ex.name() + ": " + id);
    if (!ex.serviceAvailable(kDispatcher, service)) return;
    const std::string text = callService<std::string>(kDispatcher, service, id);
    if (text.empty()) return ex.replyError(404, Exchange::kNotFound, "order details is empty");
    ex.replyJsonText(text);
    ex.timingLine();
  });
}

// ---- order lists ----

// The page and size checks of both list routes; false when one failed and
// the refusal is answered (as plain text on /simpleOrders).
bool VyrOrderAdapter::readPage(Exchange& ex, bool plainText, PageQuery& query) {
  return readPageNumber(ex, plainText, "page", "page_num", std::numeric_limits<int32_t>::max(), query.page) &&
         readPageNumber(ex, plainText, "size", "page_size", kMaxPageSize, query.size);
}

// One of them: `name` (with `label` in the range line) as a number of at
// most `max`, or its refusal.
bool VyrOrderAdapter::readPageNumber(Exchange& ex, bool plainText, const std::string& name, const char* label,
                                     int64_t max, int32_t& out) {
  const std::string text = param(ex.request(), name.c_str(), name == "page" ? "1" : "20");
  std::string msg;
  int32_t code = 0;
  switch (readNumber(text, max, out)) {
    case NumberCheck::Ok: return true;
    case NumberCheck::Illegal:
      QLM_LOG_FN_RAW(error, ex.function(), "orders: " + name + " is illegal");
      code = Exchange::kRefused;
      msg = "query param " + name + " is illegal";
      break;
    case NumberCheck::OutOfRange:
      QLM_LOG_FN_RAW(error, ex.function(), "orders: " + std::string(label) + " " + text + " out of range");
      code = Exchange::kNotFound;
      msg = name + " out of range";
      break;
  }
  if (plainText) {
    ex.replyText(400, msg);
  } else {
    ex.replyError(400, code, msg);
  }
  return false;
}

void VyrOrderAdapter::GetOrders(Exchange& ex) {
  ex.accessLine();
  ex.guarded([&] {
    PageQuery query;
    if (!readPage(ex, false, query)) return;
    query.orderBy = param(ex.request(), "orderBy", "createTime");
    if (query.orderBy != "createTime" && query.orderBy != "terminalTime" && query.orderBy != "priority") {
      QLM_LOG_FN_RAW(error, ex.function(), "orders: orderBy " + query.orderBy + " not supported");
      return ex.replyError(400, Exchange::kRefused, "query param orderBy is not supported");
    }
    query.orderMethod = param(ex.request(), "orderMethod", "descending");
    if (query.orderMethod != "descending" && query.orderMethod != "ascending") {
      QLM_LOG_FN_RAW(error, ex.function(), "orders: orderMethod " + query.orderMethod + " not supported");
      return ex.replyError(400, Exchange::kRefused, "query param orderMethod is not supported");
    }
    query.where = param(ex.request(), "where", "");
    // The terminal time is stored as the order's terminate time.
    const std::string field = query.orderBy == "terminalTime" ? "terminateTime" : query.orderBy;
    throttledQuery(ex, false, query.key(""), [&] {
      return qlm::utils::db::dispatcherStorage().selectOrder(query.page, query.size, field, query.orderMethod,
                                                             query.where);
    });
  });
}

void VyrOrderAdapter::GetSimpleOrders(Exchange& ex) {
  ex.guarded([&] {
    PageQuery query;
    if (!readPage(ex, true, query)) return;
    query.orderBy = param(ex.request(), "orderBy", "createTime");
    query.orderMethod = param(ex.request(), "orderMethod", "descending");
    if (ex.request().has_param("where")) {
      query.where = ex.request().get_param_value("where");
      QLM_LOG_FN(info, ex.function(), "where", query.where);
    }
    if (ex.request().has_header("Connection")) {
      ex.response().set_header("Connection", ex.request().get_header_value("Connection"));
    }
    throttledQuery(ex, true, query.key("Simple-"), [&] {
      return qlm::utils::db::dispatcherStorage().selectSimpleOrder(query.page, query.size, query.orderBy,
                                                                   query.orderMethod, query.where);
    });
  });
}

void VyrOrderAdapter::throttledQuery(Exchange& ex, bool simple, const std::string& key,
                                     const std::function<std::string()>& query) {
  const auto refuse = [&](int status, int32_t code, const char* msg) {
    if (simple) {
      ex.replyText(status, msg);
    } else {
      ex.replyError(status, code, msg);
    }
  };
  // The line of each outcome: [orders][elapsed|word], on /simpleOrders
  // with the client and its headers after the word.
  const auto line = [&](bool warning, int64_t elapsed, const char* word) {
    if (!simple && !warning) {
      QLM_LOG_FN(info, ex.function(), "orders", elapsed, word);
    } else if (!simple) {
      QLM_LOG_FN(warning, ex.function(), "orders", elapsed, word);
    } else if (!warning) {
      QLM_LOG_FN(info, ex.function(), "orders", elapsed, word, ex.peer(), ex.header("Host"), ex.header("Connection"),
                 ex.header("User-Agent"), ex.workers());
    } else {
      QLM_LOG_FN(warning, ex.function(), "orders", elapsed, word, ex.peer(), ex.header("Host"),
                 ex.header("Connection"), ex.header("User-Agent"), ex.workers());
    }
  };

  // The clock is read before the lock is waited for: a request that waited
  // for another's query is judged by when it came.
  const int64_t now = httpSettings_.monotonicNs();
  std::lock_guard<std::mutex> lock(orderQueryMutex_);
  const int64_t elapsed = (now - lastOrderQueryNs_) / 1000000;
  const int64_t interval = VyrOrderReqMinInterval.get();
  if (elapsed < interval) {
    std::string cached;
    if (orderQueryCache_.find(key, cached)) {
      line(false, elapsed, "cached");
      ex.replyJsonText(cached);
      if (!simple) ex.timingLine();
    } else {
      line(true, elapsed, "no cache");
      refuse(400, Exchange::kRefused, "query frequency is too fast");
    }
    return;
  }
  lastOrderQueryNs_ = now;
  std::string result = query();
  line(false, elapsed, "query");
  if (result.empty()) return refuse(404, Exchange::kNotFound, "orders not exist");
  if (isStorageFailure(result)) {
    // A where clause or sort field the storage refused, or a database
    // error: not an answer to keep.
    return ex.replyJsonText(result, 400);
  }
  ex.replyJsonText(result);
  orderQueryCache_.store(key, std::move(result));
  if (!simple) ex.timingLine();
}
