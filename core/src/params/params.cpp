// The parameter set: its table in robot.param, its index of parameters and
// the run-time operations (listing, change, save, reload, one-value writes,
// and the per-key look-up behind loadParam).
//
// Every statement runs under the server's connection lock, so a save's
// transaction holds the connection alone and no other thread's write joins
// it or is rolled back with it.
#include "core/params.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/param_log.h"
#include "core/params_server.h"
#include "params_notice.h"
#include "utils/error_codes.h"

namespace qlm {

namespace params_internal {

const char* const DATABASE_NOT_OPEN = "parameter database is not open";

void raiseStoreNotice() { ErrorCodes::Instance()->setNotice(57001, ""); }

PendingNotice::~PendingNotice() {
  if (!pending_) return;
  try {
    raiseStoreNotice();
  } catch (...) {
  }
}

std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace params_internal

namespace {

using param_detail::StoredValue;
using params_internal::quoteIdentifier;
using params_internal::PendingNotice;
using params_internal::raiseStoreNotice;

const char* const UNINITIALIZED = "uninitialized";
const char* const SAVE_VALUE_UNINITIALIZED = "params hasn't been initialized already";
const char* const NOT_FOUND = "not found this param";
const char* const SET_FAILED = "set this param failed, internal error";

// One padded column definition: name to 13 characters, type to 8, then the
// constraint, after 48 blanks.
std::string columnDefinition(std::string name, std::string type, const std::string& constraint) {
  name.resize(13, ' ');
  type.resize(8, ' ');
  return std::string(48, ' ') + name + type + constraint;
}

std::string createTableStatement(const std::string& name) {
  return "CREATE TABLE " + quoteIdentifier(name) + " (" + columnDefinition("Key", "TEXT", "NOT NULL UNIQUE") + "," +
         columnDefinition("Type", "TEXT", "NOT NULL") + "," + columnDefinition("Value", "TEXT", "NOT NULL") + "," +
         columnDefinition("Mutable", "BOOLEAN", "NOT NULL") + ")";
}

std::string updateValueStatement(const std::string& name) {
  return "UPDATE " + quoteIdentifier(name) + " SET Value = ? WHERE Key = ?";
}

// The open connection; throws when the store is closed, so callers report it
// like any other database failure.
SQLite::Database& connection() {
  SQLite::Database* db = ParamsServer::Instance()->DB();
  if (!db) throw std::runtime_error(params_internal::DATABASE_NOT_OPEN);
  return *db;
}

bool stepSucceeded(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

// A floating value as text that reads back to the same value.
std::string realText(double value, bool single) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, single ? "%.9g" : "%.17g", value);
  return buffer;
}

// Reads a floating value stored as text; falls back to SQLite's conversion
// for what strtod does not take (a text without a leading number reads 0).
double realOf(const SQLite::Column& column) {
  const std::string text = column.getString();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != text.c_str() ? value : column.getDouble();
}

void bindValue(SQLite::Statement& statement, int index, const StoredValue& value) {
  switch (value.kind) {
    case StoredValue::Kind::Int32:
      statement.bind(index, static_cast<int32_t>(value.integer));
      break;
    case StoredValue::Kind::Int64:
      statement.bind(index, static_cast<int64_t>(value.integer));
      break;
    case StoredValue::Kind::Real:
      statement.bind(index, realText(value.real, value.single));
      break;
    case StoredValue::Kind::Text:
      statement.bind(index, value.text);
      break;
  }
}

// Reads the Value column with SQLite's conversions (a text without a
// leading number reads as 0).
StoredValue readValue(const SQLite::Column& column, StoredValue::Kind kind) {
  StoredValue value;
  value.kind = kind;
  switch (kind) {
    case StoredValue::Kind::Int32:
      value.integer = column.getInt();
      break;
    case StoredValue::Kind::Int64:
      value.integer = column.getInt64();
      break;
    case StoredValue::Kind::Real:
      value.real = realOf(column);
      break;
    case StoredValue::Kind::Text:
      value.text = column.getText();
      break;
  }
  return value;
}

template <typename T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>, jsonTypeName) for the first recognised value type whose
// identifier matches; false when the type is not one of the eight.
template <typename F>
bool visitRecognised(uint64_t type, F&& f) {
  if (type == paramTypeId<bool>()) return f(Tag<bool>{}, "bool"), true;
  if (type == paramTypeId<int>()) return f(Tag<int>{}, "int32"), true;
  if (type == paramTypeId<unsigned int>()) return f(Tag<unsigned int>{}, "uint32"), true;
  if (type == paramTypeId<long long>()) return f(Tag<long long>{}, "int64"), true;
  if (type == paramTypeId<unsigned long long>()) return f(Tag<unsigned long long>{}, "uint64"), true;
  if (type == paramTypeId<float>()) return f(Tag<float>{}, "float"), true;
  if (type == paramTypeId<double>()) return f(Tag<double>{}, "double"), true;
  if (type == paramTypeId<std::string>()) return f(Tag<std::string>{}, "string"), true;
  return false;
}

// The parameter as MutableParam<T> or Param<T>; null for the other kind or
// another value type. Only these two templates derive from BaseParam, so
// the type identifier and isMutable() decide (this also holds for objects
// made in plug-ins built with hidden symbols).
template <typename T>
MutableParam<T>* asMutable(BaseParam* param) {
  if (!param || param->type() != paramTypeId<T>() || !param->isMutable()) return nullptr;
  return static_cast<MutableParam<T>*>(param);
}

template <typename T>
Param<T>* asReadOnly(BaseParam* param) {
  if (!param || param->type() != paramTypeId<T>() || param->isMutable()) return nullptr;
  return static_cast<Param<T>*>(param);
}

// Whether a value recorded for reload is of a kind the value type accepts.
template <typename T>
bool acceptsRecorded(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string();
  } else if constexpr (std::is_floating_point_v<T>) {
    return v.is_number_float();
  } else if constexpr (std::is_signed_v<T>) {
    return v.is_number_integer();
  } else {
    return v.is_number_unsigned();
  }
}

}  // namespace

Params::Params() = default;

Params::Params(const std::string& name) { init(name); }

Params::~Params() = default;

bool Params::init(const std::string& name) {
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (initialised_) return true;
  name_ = name;
  reloadValues_ = nlohmann::json::object();
  try {
    auto db = ParamsServer::Instance()->lockDB();
    SQLite::Database& connectionRef = connection();
    SQLite::Statement count(connectionRef, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' and name=?");
    count.bind(1, name);
    const int tables = count.executeStep() ? count.getColumn(0).getInt() : 0;
    if (tables != 0) {
      initialised_ = true;
      return true;
    }
    if (connectionRef.tryExec(createTableStatement(name)) == SQLITE_OK) {
      initialised_ = true;
    } else {
      // The set stays unbound (its parameters take their defaults); say why.
      QLM_PARAM_LOG_TEXT(error, "qlm::Params::init",
                         "Init Plugin " + name + "'s params error: " + connectionRef.getErrorMsg());
      notice.raise();
    }
    return true;
  } catch (const std::exception& e) {
    QLM_PARAM_LOG_TEXT(error, "qlm::Params::init", "Init Plugin " + name + "'s params error: " + e.what());
    notice.raise();
    initialised_ = false;
    return false;
  }
}

std::string Params::pluginName() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return name_;
}

bool Params::addEntry(const std::string& key, BaseParam* param) {
  if (!initialised_ || !param) return false;
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (!params_.emplace(key, param).second) return false;
  param->changed_.store(false);
  return true;
}

void Params::removeEntry(const std::string& key, const BaseParam* param) {
  if (!initialised_) return;
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = params_.find(key);
  // A parameter whose registration was refused must not drop the one that
  // holds the key.
  if (it != params_.end() && it->second == param) params_.erase(it);
}

BaseParam* Params::find(const std::string& key) const {
  if (!initialised_) return nullptr;
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = params_.find(key);
  return it == params_.end() ? nullptr : it->second;
}

bool Params::remove(const std::string& key) {
  if (!initialised_) return false;
  std::unique_lock<std::shared_mutex> guard(lock_);
  return params_.erase(key) > 0;
}

void Params::empty() {
  if (!initialised_) return;
  std::unique_lock<std::shared_mutex> guard(lock_);
  params_.clear();
}

uint64_t Params::size() const {
  if (!initialised_) return 0;
  std::shared_lock<std::shared_mutex> guard(lock_);
  return params_.size();
}

bool Params::isChanged() const {
  if (!initialised_) return false;
  std::shared_lock<std::shared_mutex> guard(lock_);
  for (const auto& entry : params_) {
    if (entry.second->isChanged()) return true;
  }
  return false;
}

bool Params::getJson(const std::string& key, nlohmann::json& out, std::string& error) const {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto writeEntry = [&](const std::string& entryKey, BaseParam* param) {
    visitRecognised(param->type(), [&](auto tag, const char* jsonType) {
      using T = typename decltype(tag)::type;
      MutableParam<T>* p = asMutable<T>(param);
      if (!p) return;
      nlohmann::json& entry = out[name_][entryKey];
      entry["desc"] = p->desc();
      entry["value"] = param_detail::toJson(p->peek());
      entry["defaultValue"] = param_detail::toJson(p->defaultValue());
      if constexpr (param_detail::isNumeric<T>) {
        entry["minValue"] = param_detail::toJson(p->minValue());
        entry["maxValue"] = param_detail::toJson(p->maxValue());
      }
      entry["group"] = p->group();
      entry["advanced"] = p->advanced();
      entry["type"] = jsonType;
    });
  };
  try {
    if (!key.empty()) {
      auto it = params_.find(key);
      if (it != params_.end()) writeEntry(it->first, it->second);
      return true;
    }
    for (const auto& entry : params_) writeEntry(entry.first, entry.second);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool Params::save(std::string& error) {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  PendingNotice notice;
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto fail = [&](const std::string& text, bool raise) {
    error = text;
    QLM_PARAM_LOG_TEXT(error, "qlm::Params::save", error);
    if (raise) notice.raise();
    return false;
  };
  try {
    auto db = ParamsServer::Instance()->lockDB();
    SQLite::Database& connectionRef = connection();
    SQLite::Transaction transaction(connectionRef);
    SQLite::Statement update(connectionRef, updateValueStatement(name_));
    for (const auto& entry : params_) {
      StoredValue value;
      bool write = false;
      visitRecognised(entry.second->type(), [&](auto tag, const char*) {
        using T = typename decltype(tag)::type;
        if (MutableParam<T>* p = asMutable<T>(entry.second)) {
          value = param_detail::encode(p->get());
          write = true;
        }
      });
      if (!write) continue;
      try {
        update.reset();
        bindValue(update, 1, value);
        update.bind(2, entry.first);
        if (!stepSucceeded(update.tryExecuteStep())) {
          // Leaving the scope rolls the transaction back.
          return fail("Save plugin " + name_ + "'s param " + entry.first + " failed", false);
        }
      } catch (const std::exception& e) {
        return fail("Save plugin " + name_ + "'s param " + entry.first + " error: " + e.what(), true);
      }
    }
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    return fail("Save plugin " + name_ + "'s param error: " + e.what(), true);
  }
}

bool Params::reload(std::string& error) {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  try {
    for (const auto& entry : params_) restoreOne(entry.first, entry.second, notice);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool Params::reload(const std::string& key, std::string& error) {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  try {
    auto it = params_.find(key);
    if (it != params_.end()) restoreOne(it->first, it->second, notice);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Gives one mutable parameter the value recorded for reload and writes it to
// the table. Called with lock_ held exclusively.
bool Params::restoreOne(const std::string& key, BaseParam* param, PendingNotice& notice) {
  return visitRecognised(param->type(), [&](auto tag, const char*) {
    using T = typename decltype(tag)::type;
    auto recorded = reloadValues_.find(key);
    if (recorded == reloadValues_.end() || !acceptsRecorded<T>(*recorded)) return;
    const T value = recorded->template get<T>();
    MutableParam<T>* p = asMutable<T>(param);
    if (!p) return;
    if constexpr (param_detail::isNumeric<T>) {
      std::string ignored;
      p->set(value, true, ignored);
    } else {
      p->set(value);
    }
    std::string ignored;
    writeValue(key, param_detail::encode(value), ignored, notice);
  });
}

template <typename T>
bool Params::setLocked(const std::string& key, const T& value, std::string& error) {
  auto it = params_.find(key);
  if (it == params_.end()) {
    error = NOT_FOUND;
    return false;
  }
  auto apply = [&](auto* p) {
    if constexpr (param_detail::isNumeric<T>) {
      return p->set(value, true, error);
    } else {
      p->set(value);
      return true;
    }
  };
  if (MutableParam<T>* p = asMutable<T>(it->second)) return apply(p);
  if (Param<T>* p = asReadOnly<T>(it->second)) return apply(p);
  error = SET_FAILED;
  return false;
}

template <typename T>
bool Params::setValue(const std::string& key, T value, std::string& error) {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  std::unique_lock<std::shared_mutex> guard(lock_);
  return setLocked(key, value, error);
}

// Setting the value and writing it happen under one hold of the set's lock,
// so two saves of one key leave memory and table with the same value.
template <typename T>
bool Params::saveValue(const std::string& key, T value, bool alreadySet, std::string& error) {
  if (!initialised_) {
    error = SAVE_VALUE_UNINITIALIZED;
    return false;
  }
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (!alreadySet && !setLocked(key, value, error)) {
    error = "Save param " + name_ + ": " + key + " aborted, " + error;
    return false;
  }
  return writeValue(key, param_detail::encode(value), error, notice);
}

// One UPDATE of the Value column, outside any transaction. Called with the
// set's lock held.
bool Params::writeValue(const std::string& key, const StoredValue& value, std::string& error,
                        PendingNotice& notice) {
  try {
    auto db = ParamsServer::Instance()->lockDB();
    SQLite::Statement update(connection(), updateValueStatement(name_));
    bindValue(update, 1, value);
    update.bind(2, key);
    if (!stepSucceeded(update.tryExecuteStep())) {
      error = "Save param " + name_ + ": " + key + " failed";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = "Save param " + name_ + ": " + key + " error: " + e.what();
    notice.raise();
    return false;
  }
}

bool Params::findRow(const std::string& key, const std::string& typeName, const StoredValue& defaultValue,
                     const nlohmann::json& reloadDefault, bool isMutable, StoredValue& stored) {
  if (!initialised_) return false;
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  const char* const function = "qlm::Params::findParam";
  try {
    auto db = ParamsServer::Instance()->lockDB();
    SQLite::Database& connectionRef = connection();
    SQLite::Statement select(connectionRef,
                             "SELECT Value, Mutable FROM " + quoteIdentifier(name_) + " WHERE Key = ? LIMIT 1");
    select.bind(1, key);
    if (!select.executeStep()) {
      SQLite::Statement insert(connectionRef, "INSERT INTO " + quoteIdentifier(name_) +
                                                  "(Key, Type, Value, Mutable) VALUES (?, ?, ?, ?)");
      insert.bind(1, key);
      insert.bind(2, typeName);
      bindValue(insert, 3, defaultValue);
      insert.bind(4, isMutable ? 1 : 0);
      if (!stepSucceeded(insert.tryExecuteStep())) {
        QLM_PARAM_LOG_TEXT(error, function, "findParam: " + name_ + ":" + key + " failed");
        return false;
      }
      if (isMutable) reloadValues_[key] = reloadDefault;
      return false;
    }
    const StoredValue value = readValue(select.getColumn(0), defaultValue.kind);
    const bool storedMutable = select.getColumn(1).getInt() != 0;
    select.reset();
    if (storedMutable != isMutable) {
      SQLite::Statement update(connectionRef,
                               "UPDATE " + quoteIdentifier(name_) + " SET Mutable = ? WHERE Key = ?");
      update.bind(1, isMutable ? 1 : 0);
      update.bind(2, key);
      if (!stepSucceeded(update.tryExecuteStep())) {
        QLM_PARAM_LOG_TEXT(error, function, "Update param " + name_ + ": " + key + "'s mutable failed");
        return false;
      }
      QLM_PARAM_LOG_TEXT(info, function,
                         "Update param " + name_ + ": " + key + "'s mutable to " + (isMutable ? "1" : "0"));
    }
    stored = value;
    if (isMutable) reloadValues_[key] = reloadDefault;
    return true;
  } catch (const std::exception& e) {
    QLM_PARAM_LOG_TEXT(error, function, "findParam: " + name_ + ":" + key + " error: " + e.what());
    notice.raise();
    return false;
  }
}

// The eight value types the set's typed operations know.
#define QLM_PARAMS_VALUE_OPERATIONS(T)                                                        \
  template bool Params::setValue<T>(const std::string&, T, std::string&);                    \
  template bool Params::saveValue<T>(const std::string&, T, bool, std::string&);
QLM_PARAMS_VALUE_OPERATIONS(bool)
QLM_PARAMS_VALUE_OPERATIONS(int)
QLM_PARAMS_VALUE_OPERATIONS(unsigned int)
QLM_PARAMS_VALUE_OPERATIONS(long long)
QLM_PARAMS_VALUE_OPERATIONS(unsigned long long)
QLM_PARAMS_VALUE_OPERATIONS(float)
QLM_PARAMS_VALUE_OPERATIONS(double)
QLM_PARAMS_VALUE_OPERATIONS(std::string)
#undef QLM_PARAMS_VALUE_OPERATIONS

}  // namespace qlm
