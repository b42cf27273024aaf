// The text of each robot's current order as the dispatcher status carries
// it, kept from pass to pass: an order's text is built again only when its
// document or its message lists changed since the pass before. Used by the
// output step under the dispatcher lock (no lock of its own).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "orders/object_with_message.h"

class RobotOrder;

// The order's document with its message lists, written compactly: the
// form the status and the order services show.
std::string orderStatusText(const RobotOrder& order);

class OrderTextCache {
 public:
  // The text of `order`, the current order of `robot`; the same as
  // orderStatusText(order).
  const std::string& text(const std::string& robot, const RobotOrder& order);
  // Forgets the robots text() was not asked about since the last call.
  void endPass();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    nlohmann::json document;  // the order's document the text was built from
    uint64_t stamp = 0;       // the document's stamp when last found identical to it
    MessageList errors;
    MessageList warnings;
    MessageList notices;
    std::string text;
    bool built = false;
    bool used = false;  // asked for in this pass
  };
  std::map<std::string, Entry> entries_;  // by robot name
};
