// The poster of state changes: turns the state changes of simple orders, and
// the end of their load and unload orders, into HTTP notification jobs, and
// advances the pending jobs once per dispatcher pass. One object per
// process; no lock of its own (used under the dispatcher lock).
//
// For now the poster queues nothing: publishNewState and run do nothing and
// submitPostJob reports that no job was queued.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orders/order_state.h"

class RobotOrder;
class SimpleOrder;
class VyrSchedule;

class Poster {
 public:
  // The one poster, made on first use.
  static Poster& instance();

  // The dispatcher's schedule, where the simple orders are found.
  void setSchedule(VyrSchedule* schedule);
  // After every state change: of a robot order (`order` set) or of a simple
  // order (`simpleOrder` set).
  void publishNewState(const std::string& id, ORDERSTATE state, const RobotOrder* order,
                       const SimpleOrder* simpleOrder);
  // Makes and queues one notification job for the post action `configId`;
  // true when queued.
  bool submitPostJob(const std::string& configId, const nlohmann::json& message);
  // Advances every pending job one step; the last step of a dispatcher pass.
  void run();

 private:
  Poster() = default;
  VyrSchedule* schedule = nullptr;
};
