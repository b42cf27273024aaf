// The order texts of the dispatcher status, built again only for orders
// that changed.
#include "order_text_cache.h"

#include <cstring>

#include "orders/robot_order.h"
#include "traffic/robot_requests.h"

namespace {

// Equal and written alike: nlohmann's == holds 1 and 1.0 (or 0.0 and -0.0)
// equal, which are written differently, so numbers must match in kind and
// bits here. Objects and arrays are walked on their own containers, not
// through the library's iterators, which cost several times the compare.
bool sameJson(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !sameJson(i->second, j->second)) return false;
      }
      return true;
    }
    case Type::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameJson(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Type::number_float: {
      const double x = a.get_ref<const double&>();
      const double y = b.get_ref<const double&>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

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
  nlohmann::json document = order.orderJson;
  order.getMessagesJSON(document);
  return compactJson(document);
}

const std::string& OrderTextCache::text(const std::string& robot, const RobotOrder& order) {
  Entry& entry = entries_[robot];
  if (!entry.built || !sameJson(entry.document, order.orderJson) || !sameMessages(entry.errors, order.errors) ||
      !sameMessages(entry.warnings, order.warnings) || !sameMessages(entry.notices, order.notices)) {
    entry.text = orderStatusText(order);
    entry.document = order.orderJson;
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
