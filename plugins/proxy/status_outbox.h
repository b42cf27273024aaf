// proxy::StatusOutbox: what a door, lift or terminal step of the status pass
// publishes and raises, held until the step's locks are released. Topic
// subscribers and the error table's listeners are other components' code:
// they never run while the proxy holds one of its locks, so one of them may
// call a service of the proxy on the publishing thread without waiting on
// itself.
//
// Used by the device thread only: the steps fill it, the status pass
// delivers it after each step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/nplugin.h"

namespace proxy {

class StatusOutbox {
 public:
  template <typename Message>
  void publish(const Message& message) {
    pending_.push_back([message](qlm::core::NPlugin& plugin) { plugin.publishTopic(message); });
  }
  void raise(uint16_t code, std::string text);
  // Publishes and raises everything held, in the order it came, through
  // `plugin`'s publishers.
  void deliver(qlm::core::NPlugin& plugin);

 private:
  std::vector<std::function<void(qlm::core::NPlugin&)>> pending_;
};

}  // namespace proxy
