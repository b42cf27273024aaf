// The process-wide table of raised fatals, errors, warnings and notices.
#include "utils/error_codes.h"

#include <set>

#include "utils/logger/logger.h"

namespace qlm {

// Keeps raised codes in four tables, one per severity, and tells listeners when a code changes.
// Setters go through raise and single clears through drop; both edit under lock_, release it, then
// call notifyChanged. The tables are independent, so one number can stand as an error and a
// warning at once. Default texts come from init and are looked up only while a code is being
// raised, so load them first: a later init does not rewrite standing records.
Code::~Code() = default;

// Writes out the three overrides of one record type. A larger rankValue means a graver kind, from
// 0 for a notice to 3 for a fatal.
#define QLM_DEFINE_CODE_RECORD(Name, kindText, rankValue)   \
  const char* Name::kind() const { return kindText; }       \
  std::string Name::description() const { return text_; }   \
  int Name::rank() const { return rankValue; }

QLM_DEFINE_CODE_RECORD(Notice, "notice", 0)
QLM_DEFINE_CODE_RECORD(Warning, "warning", 1)
QLM_DEFINE_CODE_RECORD(Error, "error", 2)
QLM_DEFINE_CODE_RECORD(Fatal, "fatal", 3)
#undef QLM_DEFINE_CODE_RECORD

namespace {
// These plural words are both the member names init reads and the keys of definitions_. The kind()
// texts are singular, so passing "error" instead of "errors" to definition() finds nothing.
constexpr const char* kFatals = "fatals";
constexpr const char* kErrors = "errors";
constexpr const char* kWarnings = "warnings";
constexpr const char* kNotices = "notices";

// A decimal code text 0..65535 without sign, blanks or leading "+".
bool parseCode(const std::string& text, uint16_t& code) {
  // Five digits are enough for 65535, and the cap keeps value at 99999 or less, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  // "70000" passes the length check but stops here; the cast would otherwise wrap it to 4464.
  if (value > 65535) return false;
  code = static_cast<uint16_t>(value);
  return true;
}
}  // namespace

// The local static is built once, even when several threads make the first call together.
ErrorCodes* ErrorCodes::Instance() {
  // Lives until the process ends: plug-in threads raise codes during exit.
  static ErrorCodes* table = new ErrorCodes();
  return table;
}

// Builds the whole set in a local map and installs it only at the end, so a bad document leaves
// the old definitions in force. A good one replaces them all: a kind it leaves out loses its
// former texts.
bool ErrorCodes::init(const nlohmann::json& doc, std::string& errorText) {
  if (!doc.is_object()) {
    errorText = "error definitions must be a JSON object";
    return false;
  }
  std::map<std::string, std::map<uint16_t, std::string>> parsed;
  for (const char* kind : {kFatals, kErrors, kWarnings, kNotices}) {
    auto it = doc.find(kind);
    // A missing or null kind is allowed and just contributes no texts.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_object()) {
      errorText = std::string("member \"") + kind + "\" must be an object";
      return false;
    }
    auto& table = parsed[kind];
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      uint16_t code = 0;
      if (!parseCode(entry.key(), code)) {
        errorText = std::string("bad code \"") + entry.key() + "\" in \"" + kind + "\" (want 0..65535)";
        return false;
      }
      if (!entry.value().is_string()) {
        errorText = std::string("text of code ") + entry.key() + " in \"" + kind + "\" must be a string";
        return false;
      }
      // Leading zeros are accepted, so "007" and "7" name the same code and the entry visited last
      // wins.
      table[code] = entry.value().get<std::string>();
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  definitions_ = std::move(parsed);
  return true;
}

// Returns an empty string for an unknown kind, an unknown code and a text defined as empty alike.
std::string ErrorCodes::definition(const std::string& kind, uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto table = definitions_.find(kind);
  if (table == definitions_.end()) return std::string();
  auto it = table->second.find(code);
  return it == table->second.end() ? std::string() : it->second;
}

void ErrorCodes::notifyChanged(uint16_t code) { notifyChanged(std::vector<uint16_t>{code}); }

void ErrorCodes::notifyChanged(std::vector<uint16_t> codes) {
  // Both values are taken before codes is moved into the signal, because the handlers below still
  // need them for the log line.
  const size_t count = codes.size();
  const uint16_t first = codes.empty() ? 0 : codes.front();
  // A failing slot must not turn raising or clearing a code into a failure.
  try {
    changed_(std::move(codes));
  } catch (const std::exception& e) {
    QLM_LOG(error, "ErrorCodes", "changed slot failed", first, count, e.what());
  } catch (...) {
    QLM_LOG(error, "ErrorCodes", "changed slot failed", first, count);
  }
}

// Raising a standing code again keeps its one record, adds one to count_, renews the time and
// notifies again.
template <typename Record>
void ErrorCodes::raise(std::map<uint16_t, Record>& table, const char* kind, uint16_t code, const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table.find(code);
    if (it == table.end()) it = table.emplace(code, Record(code)).first;
    Record& record = it->second;
    record.value_ = code;
    ++record.count_;
    record.timePoint_ = std::chrono::system_clock::now();
    // A given text wins, then the text already held, then the definition. Raising with "pump
    // stuck" and again with "" keeps "pump stuck".
    if (!text.empty()) {
      record.text_ = text;
    } else if (record.text_.empty()) {
      auto defs = definitions_.find(kind);
      if (defs != definitions_.end()) {
        auto def = defs->second.find(code);
        if (def != defs->second.end()) record.text_ = def->second;
      }
    }
  }
  // Runs after the guard's block has ended: lock_ is not recursive, so a slot calling errors()
  // here would otherwise deadlock.
  notifyChanged(code);
}

template <typename Record>
void ErrorCodes::drop(std::map<uint16_t, Record>& table, uint16_t code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Clearing a code that is not raised stays silent, so listeners hear only of real removals.
    if (table.erase(code) == 0) return;
  }
  notifyChanged(code);
}

void ErrorCodes::setFatal(uint16_t code, const std::string& text) { raise(fatals_, kFatals, code, text); }
void ErrorCodes::setError(uint16_t code, const std::string& text) { raise(errors_, kErrors, code, text); }
void ErrorCodes::setWarning(uint16_t code, const std::string& text) { raise(warnings_, kWarnings, code, text); }
void ErrorCodes::setNotice(uint16_t code, const std::string& text) { raise(notices_, kNotices, code, text); }

// Changes the text alone; count_ and the time stay. A code that is not raised, an empty text or an
// unchanged text does nothing, so repeating the same update does not wake listeners.
void ErrorCodes::updateError(uint16_t code, const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = errors_.find(code);
    if (it == errors_.end() || text.empty() || it->second.text_ == text) return;
    it->second.text_ = text;
  }
  notifyChanged(code);
}

// One clear removes the record however often it was raised, along with its count and text.
void ErrorCodes::clearFatal(uint16_t code) { drop(fatals_, code); }
void ErrorCodes::clearError(uint16_t code) { drop(errors_, code); }
void ErrorCodes::clearWarning(uint16_t code) { drop(warnings_, code); }
void ErrorCodes::clearNotice(uint16_t code) { drop(notices_, code); }

bool ErrorCodes::clearAllErrorForce() {
  // The set merges the tables: code 5 held as error and warning is reported once, and the codes go
  // out in ascending order.
  std::set<uint16_t> cleared;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : fatals_) cleared.insert(entry.first);
    for (const auto& entry : errors_) cleared.insert(entry.first);
    for (const auto& entry : warnings_) cleared.insert(entry.first);
    for (const auto& entry : notices_) cleared.insert(entry.first);
    fatals_.clear();
    errors_.clear();
    warnings_.clear();
    notices_.clear();
  }
  if (cleared.empty()) return false;
  notifyChanged(std::vector<uint16_t>(cleared.begin(), cleared.end()));
  return true;
}

// Removes the code from every severity but sends a single notification.
bool ErrorCodes::clearErrorForce(uint16_t code) {
  size_t erased = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    erased += fatals_.erase(code);
    erased += errors_.erase(code);
    erased += warnings_.erase(code);
    erased += notices_.erase(code);
  }
  if (erased == 0) return false;
  notifyChanged(code);
  return true;
}

// The answer holds only for the moment of the call; another thread may change the table right
// after.
bool ErrorCodes::fatalExists(uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  return fatals_.count(code) != 0;
}
bool ErrorCodes::errorExists(uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  return errors_.count(code) != 0;
}
bool ErrorCodes::warningExists(uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  return warnings_.count(code) != 0;
}
bool ErrorCodes::noticeExists(uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  return notices_.count(code) != 0;
}

// Hands out a copy, so the caller can iterate without the lock and will not see later changes.
std::map<uint16_t, Fatal> ErrorCodes::fatals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fatals_;
}
std::map<uint16_t, Error> ErrorCodes::errors() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}
std::map<uint16_t, Warning> ErrorCodes::warnings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return warnings_;
}
std::map<uint16_t, Notice> ErrorCodes::notices() const {
  std::lock_guard<std::mutex> guard(lock_);
  return notices_;
}

boost::signals2::connection ErrorCodes::connectChangedSignal(const ChangedSignal::slot_type& slot) {
  return changed_.connect(slot);
}

// Unlike clearAllErrorForce this sends no signal. Definitions and connected slots stay.
void ErrorCodes::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  fatals_.clear();
  errors_.clear();
  warnings_.clear();
  notices_.clear();
}

}  // namespace qlm
