// The process-wide table of raised conditions: fatals, errors, warnings and
// notices, each by 16-bit code, with the time it was last raised, how often
// it was raised and a text. Operators see these through the heartbeat and the
// plug-ins' status replies; a condition is cleared when it ends.
//
// Error definitions ("qlm.error") are one JSON document of this form, every
// member optional; each code is a decimal text 0..65535, each text a string:
//   {
//     "fatals":   {"50000": "plugin load failed", ...},
//     "errors":   {"50002": "event function failed", ...},
//     "warnings": {...},
//     "notices":  {"57000": "file write failed", ...}
//   }
// Members other than these four are ignored. A definition gives the text a
// code gets when it is raised with an empty text.
//
// Raising a code that is already raised increments its count and moves its
// time point to now; a non-empty text replaces the stored one, an empty text
// keeps it. Every raise and every clear of a raised code fires the changed
// signal, after the table's lock is released, on the calling thread, with
// the codes that changed. Re-texting a raised error (updateError) fires it
// only when the text changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2.hpp>
#include <nlohmann/json.hpp>

namespace qlm {

// Common base of the four records: code value, count, time point, text.
class Code {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  typedef void (*unspecified_bool_type)();

  Code(const Code& other) = default;
  Code& operator=(const Code& other) = default;

  unsigned short value() const { return value_; }
  unsigned short operator()() const { return value_; }
  bool operator!() const { return value_ == 0; }
  operator unspecified_bool_type() const { return value_ != 0 ? &Code::unspecified_bool_true : nullptr; }
  static void unspecified_bool_true() {}

  size_t count() const { return count_; }
  TimePoint getTimePoint() const { return timePoint_; }
  const std::string& text() const { return text_; }

  // "fatal", "error", "warning" or "notice".
  virtual const char* kind() const = 0;
  // The record's description text.
  virtual std::string description() const = 0;
  // Severity rank: notice 0, warning 1, error 2, fatal 3.
  virtual int rank() const = 0;

  // Sets the code value; count, time point and text stay. Always true.
  virtual bool assign(unsigned short value) {
    value_ = value;
    return true;
  }
  // Sets the code value to 0; count, time point and text stay.
  virtual void clear() { value_ = 0; }

 protected:
  Code() = default;
  explicit Code(unsigned short value) : value_(value) {}
  virtual ~Code();

  unsigned short value_ = 0;
  size_t count_ = 0;
  TimePoint timePoint_{};
  std::string text_;

  friend class ErrorCodes;
};

#define QLM_DECLARE_CODE_RECORD(Name)                                         \
  class Name : public Code {                                                  \
   public:                                                                    \
    Name() = default;                                                         \
    explicit Name(unsigned short value) : Code(value) {}                      \
    ~Name() override = default;                                               \
    const char* kind() const override;                                        \
    std::string description() const override;                                 \
    int rank() const override;                                                \
  };

QLM_DECLARE_CODE_RECORD(Fatal)
QLM_DECLARE_CODE_RECORD(Error)
QLM_DECLARE_CODE_RECORD(Warning)
QLM_DECLARE_CODE_RECORD(Notice)
#undef QLM_DECLARE_CODE_RECORD

class ErrorCodes {
 public:
  using ChangedSignal = boost::signals2::signal<void(std::vector<uint16_t>)>;

  static ErrorCodes* Instance();

  // Replaces the definitions with those of doc (form above). On a malformed
  // document: false, errorText says why, the old definitions stay.
  bool init(const nlohmann::json& doc, std::string& errorText);

  void setFatal(uint16_t code, const std::string& text);
  void setError(uint16_t code, const std::string& text);
  void setWarning(uint16_t code, const std::string& text);
  void setNotice(uint16_t code, const std::string& text);

  // Replaces the text of a raised error; its count and time point stay. An
  // empty text keeps the stored one, as raising does. Nothing happens when
  // the code is not raised; the changed signal fires only when the text
  // changed.
  void updateError(uint16_t code, const std::string& text);

  void clearFatal(uint16_t code);
  void clearError(uint16_t code);
  void clearWarning(uint16_t code);
  void clearNotice(uint16_t code);

  // Clears every raised code of the four kinds, whoever raised it, with one
  // changed signal that carries the cleared codes (no signal when nothing
  // was raised). True when something was cleared.
  bool clearAllErrorForce();
  // Clears the code in whichever kinds hold it, with one changed signal.
  // True when it was raised.
  bool clearErrorForce(uint16_t code);

  bool fatalExists(uint16_t code) const;
  bool errorExists(uint16_t code) const;
  bool warningExists(uint16_t code) const;
  bool noticeExists(uint16_t code) const;

  std::map<uint16_t, Fatal> fatals() const;
  std::map<uint16_t, Error> errors() const;
  std::map<uint16_t, Warning> warnings() const;
  std::map<uint16_t, Notice> notices() const;

  // The defined text of a code of one kind ("fatals", "errors", "warnings",
  // "notices"); empty when none is defined.
  std::string definition(const std::string& kind, uint16_t code) const;

  // Connects a slot at the back of the changed signal.
  boost::signals2::connection connectChangedSignal(const ChangedSignal::slot_type& slot);

  // Clears every raised code (no signal); the definitions stay. For tests
  // and a clean restart of a component.
  void reset();

 private:
  ErrorCodes() = default;
  template <typename Record>
  void raise(std::map<uint16_t, Record>& table, const char* kind, uint16_t code, const std::string& text);
  void notifyChanged(uint16_t code);
  void notifyChanged(std::vector<uint16_t> codes);
  template <typename Record>
  void drop(std::map<uint16_t, Record>& table, uint16_t code);

  mutable std::mutex lock_;  // guards the four tables and the definitions
  std::map<uint16_t, Fatal> fatals_;
  std::map<uint16_t, Error> errors_;
  std::map<uint16_t, Warning> warnings_;
  std::map<uint16_t, Notice> notices_;
  std::map<std::string, std::map<uint16_t, std::string>> definitions_;
  ChangedSignal changed_;  // has its own lock; fired with lock_ released
};

}  // namespace qlm
