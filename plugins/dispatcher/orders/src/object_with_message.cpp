// Message lists of orders and simple orders.
#include "orders/object_with_message.h"

#include "orders/order_time.h"
#include "utils/logger/logger.h"

using nlohmann::json;

// Keeps errors, warnings and notices in three lists keyed by code, and turns them into JSON and,
// for errors, back from stored JSON text. The setters all go through record(), so a repeated code
// raises a counter instead of adding an entry.
ObjectWithMessage::~ObjectWithMessage() = default;

void ObjectWithMessage::record(MessageList& list, uint32_t code, const std::string& desc) {
  auto it = list.find(code);
  if (it != list.end()) {
    // A repeat takes the newest text but keeps the first timestamp: code 5 set three times gives
    // times 3 and the time of the first.
    it->second.desc = desc;
    ++it->second.times;
    return;
  }
  list.emplace(code, MessageRecord{code, desc, 1, nowSeconds()});
}

void ObjectWithMessage::setError(uint32_t code, const std::string& desc) { record(errors, code, desc); }
void ObjectWithMessage::setWarning(uint32_t code, const std::string& desc) { record(warnings, code, desc); }
void ObjectWithMessage::setNotice(uint32_t code, const std::string& desc) { record(notices, code, desc); }
size_t ObjectWithMessage::clearError(uint32_t code) { return errors.erase(code); }
size_t ObjectWithMessage::clearWarning(uint32_t code) { return warnings.erase(code); }
size_t ObjectWithMessage::clearNotice(uint32_t code) { return notices.erase(code); }

json ObjectWithMessage::messagesToJSON(const MessageList& list) {
  json out = json::array();
  for (const auto& entry : list) {
    const MessageRecord& m = entry.second;
    out.push_back({{"code", m.code}, {"desc", m.desc}, {"times", m.times}, {"timestamp", m.timestamp}});
  }
  return out;
}

void ObjectWithMessage::getMessagesJSON(json& target) const {
  // The patch replaces these three keys whole, with empty arrays too, and leaves the target's
  // other keys alone.
  target.merge_patch({{"errors", messagesToJSON(errors)},
                      {"warnings", messagesToJSON(warnings)},
                      {"notices", messagesToJSON(notices)}});
}

void ObjectWithMessage::recoverErrorsFromJSONString(const std::string& text) {
  const json doc = text.empty() ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    QLM_LOG_TEXT(error, "Invalid/Empty JSON string");
    return;
  }
  if (!doc.is_array()) {
    QLM_LOG_TEXT(error, "Not array");
    return;
  }
  size_t index = 0;
  for (const auto& element : doc) {
    const size_t at = index++;
    if (!element.is_object()) {
      QLM_LOG(error, "recoverErrors", "skipped", at, "not an object");
      continue;
    }
    MessageRecord m;
    try {
      // value() gives the default for a missing key but throws on a wrong type, which skips this
      // element only.
      m.code = element.value("code", uint32_t{0});
      m.desc = element.value("desc", std::string());
      m.times = static_cast<uint16_t>(element.value("times", uint32_t{0}));
      m.timestamp = element.value("timestamp", int64_t{0});
    } catch (const json::exception& e) {
      QLM_LOG(error, "recoverErrors", "skipped", at, e.what());
      continue;
    }
    // Zero also stands for a missing code.
    if (m.code == 0) continue;
    // Written straight into the list, so the stored count and timestamp survive; of two elements
    // with the same code the later wins.
    errors[m.code] = m;
  }
}
