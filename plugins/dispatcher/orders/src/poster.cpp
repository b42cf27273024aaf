// The poster of state changes: notification jobs for simple orders and the
// pass step that advances them.
#include "orders/poster.h"

#include <chrono>

#include "orders/order_ids.h"
#include "orders/robot_order.h"
#include "orders/simple_order.h"
#include "utils/logger/logger.h"

using nlohmann::json;

namespace {

const char* const kTag = "POSTER";
const char* const kLoadSuffix = "_load";
const char* const kUnloadSuffix = "_unload";

// The length test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The steady clock does not jump when the system time is set, but its starting point is
// unspecified, so the result is no calendar time.
int64_t steadyMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Poster& Poster::instance() {
  // Never destroyed: jobs may still hold requests of the thread pool when
  // the process ends.
  static Poster* poster = new Poster();
  return *poster;
}

// The table is only pointed to, so it must stay alive while it is set here. Null is allowed;
// publishOrderEnd checks for it.
void Poster::setSimpleOrders(const SimpleOrders* table) { simpleOrders = table; }

// Works on a copy of the order's JSON, so the commands and messages added here do not get into the
// order itself. A null pointer gives JSON null.
json Poster::simpleOrderJSON(const SimpleOrder* order) {
  if (!order) return nullptr;
  json out = order->orderJson;
  out["loadOrder"] = order->loadOrder;
  out["unloadOrder"] = order->unloadOrder;
  order->getMessagesJSON(out);
  return out;
}

// A simple order passes itself and no robot order; a robot order does the reverse, and it takes
// precedence if both are given. The state argument matters just for robot orders. A simple order
// is posted with the state in its own JSON, so that must be updated before the call.
void Poster::publishNewState(const std::string& id, ORDERSTATE state, const RobotOrder* order,
                             const SimpleOrder* simpleOrder) {
  if (!order && !simpleOrder) {
    QLM_LOG_TEXT(error, "No order or simple_order, cannot publish info.");
    return;
  }
  if (!order) {
    const json message = simpleOrderJSON(simpleOrder);
    const bool queued = submitPostJob(simpleOrder->statePoster, message);
    QLM_LOG(info, id, "publishNewState", queued, compact(message));
    return;
  }
  if (state == ORDERSTATE::FINISHED) publishOrderEnd(id, *order);
}

// The load or unload order of a simple order finished: the simple order is
// posted with "state" LOAD_FINISHED or UNLOAD_FINISHED.
void Poster::publishOrderEnd(const std::string& id, const RobotOrder& order) {
  std::string prefix;
  std::string simpleId;
  if (endsWith(id, kLoadSuffix)) {
    prefix = "LOAD_";
    // "A7_load" gives the simple order "A7". "A7_unload" does not match the load suffix, because
    // the underscore is part of it. An id ending in "_unload_back" matches neither suffix, so
    // nothing is posted when such an order finishes.
    simpleId = id.substr(0, id.size() - std::string(kLoadSuffix).size());
  } else if (endsWith(id, kUnloadSuffix)) {
    prefix = "UNLOAD_";
    simpleId = id.substr(0, id.size() - std::string(kUnloadSuffix).size());
  } else {
    return;
  }
  if (simpleId.empty()) {
    QLM_LOG(error, "Cannot find simple order id", id);
    return;
  }
  if (!simpleOrders) {
    QLM_LOG_TEXT(error, "No schedule, cannot search for simple order.");
    return;
  }
  auto it = simpleOrders->find(simpleId);
  if (it == simpleOrders->end()) {
    QLM_LOG(error, "No such simple order", simpleId);
    return;
  }
  json message = simpleOrderJSON(&it->second);
  // Set on the message copy; the simple order keeps its own state.
  message["state"] = prefix + orderStateToString(ORDERSTATE::FINISHED);
  const bool queued = submitPostJob(it->second.statePoster, message);
  QLM_LOG(info, order.id, "publishNewState", queued, compact(message));
}

// True means that the job was queued, not that the message was delivered: sending begins with a
// later run(). The configuration is read from the model again for each job.
bool Poster::submitPostJob(const std::string& name, const json& message) {
  const json payload = {{"timestamp", steadyMilliseconds()}, {"message", message}};
  std::shared_ptr<actions::PostAction> action;
  try {
    action = std::make_shared<actions::PostAction>(name, payload);
  } catch (const actions::InvalidJSON& e) {
    QLM_LOG(error, name, kTag, "invalidJSON", e.what());
    return false;
  } catch (const actions::ConfigNotFound& e) {
    // Without a configured poster every change would say so again: once per
    // name is enough.
    if (unknownConfigs.insert(name).second) QLM_LOG(warning, name, kTag, "config not found", e.what());
    return false;
  } catch (...) {
    QLM_LOG(error, name, kTag, "unknown error");
    return false;
  }
  QLM_LOG(info, name, kTag, "created");
  // The fresh suffix gives several jobs of one poster separate keys; with the bare name, emplace
  // would drop the later message.
  jobs.emplace(name + "-" + newUuid(), std::move(action));
  return true;
}

// One pass moves a job by at most one step and does not wait for answers, so a slow receiver does
// not hold up the others. A job that becomes done is logged and removed by the next pass.
void Poster::run() {
  const auto start = std::chrono::steady_clock::now();
  for (auto it = jobs.begin(); it != jobs.end();) {
    actions::PostAction& action = *it->second;
    if (action.isDone()) {
      QLM_LOG(info, it->first, kTag, action.isSuccessful());
      // Erasing returns the next job, so the iterator must not be advanced again.
      it = jobs.erase(it);
      continue;
    }
    QLM_LOG(info, it->first, kTag, "run");
    action.run();
    ++it;
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  QLM_LOG(debug, kTag, "looptime", static_cast<int64_t>(spent.count()));
}
