// The poster of state changes: turns the state changes of simple orders, and
// the end of their load and unload orders, into HTTP notification jobs (one
// post action each) and advances the pending jobs once per dispatcher pass.
// One object per process; no lock of its own: used on the dispatcher's
// cycle thread and by its services, under the dispatcher lock.
#pragma once

#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orders/order_state.h"
#include "orders/post_action.h"

class RobotOrder;
class SimpleOrder;

class Poster {
 public:
  using Jobs = std::map<std::string, std::shared_ptr<actions::PostAction>>;

  // The one poster, made on first use and kept until the process ends.
  static Poster& instance();

  // The simple orders by id, as the scheduler keeps them: where the simple
  // order of a robot order's end is found (null: none to search).
  using SimpleOrders = std::unordered_map<std::string, SimpleOrder>;
  void setSimpleOrders(const SimpleOrders* table);
  // After every state change: of a robot order (`order` set) or of a simple
  // order (`simpleOrder` set). A simple order posts every change; a robot
  // order posts only its end, as the end of the load or unload half of its
  // simple order.
  void publishNewState(const std::string& id, ORDERSTATE state, const RobotOrder* order,
                       const SimpleOrder* simpleOrder);
  // Makes and queues one notification job for the post action `configId`;
  // true when queued, false (with an error line) when the action cannot be
  // built.
  bool submitPostJob(const std::string& configId, const nlohmann::json& message);
  // Advances every pending job one step and removes those that ended; the
  // last step of a dispatcher pass. Never waits for the network.
  void run();

  // The simple order as posted: its JSON document with its load and unload
  // order commands and its messages; null for no simple order.
  static nlohmann::json simpleOrderJSON(const SimpleOrder* order);

  // Pending jobs by key: the post action's name, "-" and a random UUID.
  const Jobs& pendingJobs() const { return jobs; }

 private:
  Poster() = default;
  void publishOrderEnd(const std::string& id, const RobotOrder& order);

  Jobs jobs;
  const SimpleOrders* simpleOrders = nullptr;
  std::set<std::string> unknownConfigs;  // names already reported "config not found"
};
