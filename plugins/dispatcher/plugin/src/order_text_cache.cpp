// The order texts of the dispatcher status, built again only for orders
// that changed.
#include "order_text_cache.h"

#include "orders/robot_order.h"
#include "traffic/robot_move_task.h"
#include "traffic/robot_requests.h"

namespace {

bool sameMessages(const MessageList& a, const MessageList& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.code != y->second.code || x->second.desc != y->second.desc ||
        x->second.times != y->second.times || x->second.timestamp != y->second.timestamp)
      return false;
  }
  return true;
}

}  // namespace

std::string orderStatusText(const RobotOrder& order) {
  nlohmann::json document = order.orderJson();
  order.getMessagesJSON(document);
  return compactJson(document);
}

const std::string& OrderTextCache::text(const std::string& robot, const RobotOrder& order) {
  Entry& entry = entries_[robot];
  // A document with the stamp it had when found identical is unchanged
  // since. Identical, not just equal: nlohmann's == holds 1 and 1.0 (or 0.0
  // and -0.0) equal, which are written differently.
  const bool sameDocument =
      entry.built && (entry.stamp == order.orderJsonStamp() || identicalJson(entry.document, order.orderJson()));
  entry.stamp = order.orderJsonStamp();
  if (!sameDocument || !sameMessages(entry.errors, order.errors) || !sameMessages(entry.warnings, order.warnings) ||
      !sameMessages(entry.notices, order.notices)) {
    entry.text = orderStatusText(order);
    entry.document = order.orderJson();
    entry.errors = order.errors;
    entry.warnings = order.warnings;
    entry.notices = order.notices;
    entry.built = true;
  }
  entry.used = true;
  return entry.text;
}

void OrderTextCache::endPass() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.used) {
      it = entries_.erase(it);
    } else {
      it->second.used = false;
      ++it;
    }
  }
}
