// The base of robot orders and simple orders: three lists of errors,
// warnings and notices keyed by a numeric code, their JSON form, and the
// restoring of the error list from the text storage holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

// One entry of a message list.
struct MessageRecord {
  uint32_t code = 0;
  std::string desc;
  uint16_t times = 0;      // how often the code was recorded (wraps after 65535)
  int64_t timestamp = 0;   // seconds since 1970 of the first recording
};

// Entries by code, iterated in ascending code.
using MessageList = std::map<uint32_t, MessageRecord>;

class ObjectWithMessage {
 public:
  ObjectWithMessage() = default;
  ObjectWithMessage(const ObjectWithMessage&) = default;
  ObjectWithMessage& operator=(const ObjectWithMessage&) = default;

  // Record a code: a new code gets times 1 and the current time; a known one
  // takes the new text and counts once more, keeping its first time.
  virtual void setError(uint32_t code, const std::string& desc);
  virtual void setWarning(uint32_t code, const std::string& desc);
  virtual void setNotice(uint32_t code, const std::string& desc);
  // Remove a code; the number of entries removed (0 or 1).
  virtual size_t clearError(uint32_t code);
  virtual size_t clearWarning(uint32_t code);
  virtual size_t clearNotice(uint32_t code);
  virtual ~ObjectWithMessage();

  // [{"code","desc","times","timestamp"}, ...] in ascending code.
  static nlohmann::json messagesToJSON(const MessageList& list);
  // Sets "errors", "warnings" and "notices" of `target` to the three arrays
  // (a JSON merge patch: a non-object target becomes an object, its other
  // keys stay).
  void getMessagesJSON(nlohmann::json& target) const;
  // Restores entries of `errors` from a stored array of messages. Entries of
  // code 0 are skipped, and so is an element that cannot be read as a
  // message (not an object, or a field of the wrong type), with a log line:
  // one damaged entry does not cost the others.
  void recoverErrorsFromJSONString(const std::string& text);

  MessageList errors;
  MessageList warnings;
  MessageList notices;

 private:
  static void record(MessageList& list, uint32_t code, const std::string& desc);
};
