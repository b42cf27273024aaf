// The parameter set: its index of parameters and the run-time operations
// (listing, change, save, reload, one-value writes, and the per-key look-up
// behind loadParam). The table's statements are ParamsTable's.
#include "core/params.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/param_log.h"
#include "params_notice.h"
#include "params_table.h"
#include "utils/error_codes.h"

namespace qlm {

namespace params_internal {

// Keeps a plug-in's parameters in memory by key and in step with their rows in a table. init binds
// the set to its table; until that succeeds the other operations refuse or do nothing. findParam
// reads a row or creates it from the default, and records the default of a mutable parameter,
// which reload later puts back. Set, save and reload work on the registered parameters, choosing
// the value type at run time through visitRecognised. One shared mutex guards the index, the
// recorded defaults and the table access.
void raiseStoreNotice() { ErrorCodes::Instance()->setNotice(57001, ""); }

PendingNotice::~PendingNotice() {
  if (!pending_) return;
  // An exception that left a destructor would end the program, so a failure to raise the notice is
  // dropped.
  try {
    raiseStoreNotice();
  } catch (...) {
  }
}

}  // namespace params_internal

namespace {

using params_internal::decode;
using params_internal::encode;
using params_internal::PendingNotice;
using params_internal::StoredValue;
using params_internal::toJson;

const char* const UNINITIALIZED = "uninitialized";
const char* const SAVE_VALUE_UNINITIALIZED = "params hasn't been initialized already";
const char* const NOT_FOUND = "not found this param";
const char* const SET_FAILED = "set this param failed, internal error";

// An empty value that carries a type: a generic lambda receives it and gets T back through
// decltype(tag).
template <typename T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>, jsonTypeName) for the first recognised value type whose
// identifier matches; false when the type is not one of the eight.
template <typename F>
bool visitRecognised(uint64_t type, F&& f) {
  // The comma operator discards what f returns, so true means only that the type was recognised,
  // not that f did anything with the parameter.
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
    // The kind must match, not just the value: a JSON 5 is refused for a double, while 5.0 is
    // accepted. An integer recorded from a signed type is likewise refused for an unsigned one.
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

// Returns true when the set is bound, and also when create reports an error without throwing; only
// an exception gives false. After either failure initialised_ stays false, so init can be called
// again. Once bound, a further call returns at once and keeps the first name.
bool Params::init(const std::string& name) {
  // Declared before the guard and so destroyed after it: a notice raised below goes out when lock_
  // is free again. The other methods that use a PendingNotice keep the same order.
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (initialised_) return true;
  name_ = name;
  reloadValues_ = nlohmann::json::object();
  auto table = std::make_unique<params_internal::ParamsTable>(name);
  try {
    std::string error;
    if (table->create(error)) {
      // The table is handed over only after create succeeded. Operations that use table_ check
      // initialised_ first, so they do not meet a null pointer.
      table_ = std::move(table);
      initialised_ = true;
    } else {
      // The set stays unbound (its parameters take their defaults); say why.
      QLM_PARAM_LOG_TEXT(error, "qlm::Params::init", "Init Plugin " + name + "'s params error: " + error);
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
  // emplace leaves an existing entry alone, so the first parameter registered under a key keeps it
  // and the second gets false. The set stores the bare pointer and does not own the parameter.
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

// The lock covers the look-up only. The set does not keep the parameter alive, so the caller must
// make sure that it outlives the use of the pointer.
BaseParam* Params::find(const std::string& key) const {
  if (!initialised_) return nullptr;
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = params_.find(key);
  return it == params_.end() ? nullptr : it->second;
}

// Drops the entry whichever parameter holds the key, unlike removeEntry. The parameter itself, its
// row and its recorded default remain.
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

// Fills out[plug-in name][key] for one key, or for the whole set when the key is empty. An unknown
// key is no error: the result is true and out is unchanged.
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
      // Leaving before out is indexed matters: operator[] would create an empty object for a
      // read-only parameter.
      if (!p) return;
      nlohmann::json& entry = out[name_][entryKey];
      entry["desc"] = p->desc();
      entry["value"] = toJson(p->peek());
      entry["defaultValue"] = toJson(p->defaultValue());
      if constexpr (param_detail::isNumeric<T>) {
        entry["minValue"] = toJson(p->minValue());
        entry["maxValue"] = toJson(p->maxValue());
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

// Collects the mutable parameters of the recognised types first and then passes them to the table
// in one call. Read-only parameters and other value types are left out without an error.
bool Params::save(std::string& error) {
  if (!initialised_) {
    error = UNINITIALIZED;
    return false;
  }
  PendingNotice notice;
  std::shared_lock<std::shared_mutex> guard(lock_);
  // A plain refusal by the table sets the error and logs it; an exception also raises the store
  // notice.
  auto fail = [&](const std::string& text, bool raise) {
    error = text;
    QLM_PARAM_LOG_TEXT(error, "qlm::Params::save", error);
    if (raise) notice.raise();
    return false;
  };
  std::vector<std::pair<std::string, StoredValue>> values;
  for (const auto& entry : params_) {
    visitRecognised(entry.second->type(), [&](auto tag, const char*) {
      using T = typename decltype(tag)::type;
      if (MutableParam<T>* p = asMutable<T>(entry.second)) values.emplace_back(entry.first, encode(p->get()));
    });
  }
  std::string key;
  try {
    // key goes in empty and is read back after a failure to name the parameter concerned. If it is
    // still empty, the message names only the plug-in.
    if (table_->updateValues(values, key)) return true;
    return fail("Save plugin " + name_ + "'s param " + key + " failed", false);
  } catch (const std::exception& e) {
    if (!key.empty()) return fail("Save plugin " + name_ + "'s param " + key + " error: " + e.what(), true);
    return fail("Save plugin " + name_ + "'s param error: " + e.what(), true);
  }
}

// Puts back the defaults recorded by findRow, not the values now in the table, and overwrites the
// rows with them. A parameter whose row cannot be written does not make the result false. If an
// exception ends the loop, the parameters handled before it keep their restored values.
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
    // An unknown key is skipped and still counts as success.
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
    // Without a recorded default, or with one of another kind, both the parameter and its row stay
    // as they are. The result is still true, since it reports only a recognised type.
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
    // The error text is dropped, but an exception in the write still reaches the caller through
    // notice, which is raised after the lock is released.
    writeValue(key, encode(value), ignored, notice);
  });
}

template <typename T>
bool Params::setLocked(const std::string& key, const T& value, std::string& error) {
  // Expects lock_ to be held exclusively by the caller. Mutable and read-only parameters are both
  // changed in memory; what decides is that T is exactly the parameter's type. An int given to a
  // double parameter is not converted but ends in SET_FAILED.
  auto it = params_.find(key);
  if (it == params_.end()) {
    error = NOT_FOUND;
    return false;
  }
  auto apply = [&](auto* p) {
    if constexpr (param_detail::isNumeric<T>) {
      // A numeric set can refuse the value and then reports why in error; for the other types it
      // has no result, so the change counts as done.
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
  // With alreadySet the index is not consulted and only the row is written. Otherwise a refused
  // value stops before the table is touched, and the reason is wrapped: "Save param P: k aborted,
  // not found this param".
  if (!alreadySet && !setLocked(key, value, error)) {
    error = "Save param " + name_ + ": " + key + " aborted, " + error;
    return false;
  }
  return writeValue(key, encode(value), error, notice);
}

// One UPDATE of the Value column, outside any transaction. Called with the
// set's lock held.
bool Params::writeValue(const std::string& key, const StoredValue& value, std::string& error,
                        PendingNotice& notice) {
  try {
    // False without an exception gives only an error text; the notice is kept for exceptions.
    if (table_->updateValue(key, value)) return true;
    error = "Save param " + name_ + ": " + key + " failed";
    return false;
  } catch (const std::exception& e) {
    error = "Save param " + name_ + ": " + key + " error: " + e.what();
    notice.raise();
    return false;
  }
}

// True only if the row existed and its mutable flag is right or has been corrected. False covers a
// row just created as well as a failure, and in both cases stored is untouched. The exclusive lock
// keeps look-up and insert together, so two threads using this set cannot both find the key
// missing and insert it.
bool Params::findRow(const std::string& key, const std::string& typeName, const StoredValue& defaultValue,
                     const nlohmann::json& reloadDefault, bool isMutable, StoredValue& stored) {
  if (!initialised_) return false;
  PendingNotice notice;
  std::unique_lock<std::shared_mutex> guard(lock_);
  const char* const function = "qlm::Params::findParam";
  try {
    StoredValue value;
    bool storedMutable = false;
    if (!table_->select(key, defaultValue.kind, value, storedMutable)) {
      if (!table_->insert(key, typeName, defaultValue, isMutable)) {
        QLM_PARAM_LOG_TEXT(error, function, "findParam: " + name_ + ":" + key + " failed");
        return false;
      }
      // Recorded only once the row exists, and only for mutable parameters; a read-only one has no
      // entry here and reload passes it by.
      if (isMutable) reloadValues_[key] = reloadDefault;
      return false;
    }
    // The flag passed in wins over the stored one, while the stored value is kept. So a parameter
    // that changes from read-only to mutable does not lose its value.
    if (storedMutable != isMutable) {
      if (!table_->updateMutable(key, isMutable)) {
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

template <typename T>
bool Params::findParam(const std::string& key, T& value, T defaultValue, bool isMutable) {
  // On false, value is left as the caller set it. With a default of 5 and no row, the first call
  // inserts 5 and returns false; the next one finds the row and sets value to 5.
  StoredValue stored;
  if (!findRow(key, paramTypeName(typeid(T)), encode(defaultValue), toJson(defaultValue), isMutable, stored)) {
    return false;
  }
  value = decode<T>(stored);
  return true;
}

// Every type a parameter may hold can be looked up.
#define QLM_PARAMS_FIND(T) template bool Params::findParam<T>(const std::string&, T&, T, bool);
// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new parameter type needs its own line.
QLM_PARAMS_FIND(bool)
QLM_PARAMS_FIND(char)
QLM_PARAMS_FIND(signed char)
QLM_PARAMS_FIND(unsigned char)
QLM_PARAMS_FIND(short)
QLM_PARAMS_FIND(unsigned short)
QLM_PARAMS_FIND(int)
QLM_PARAMS_FIND(unsigned int)
QLM_PARAMS_FIND(long)
QLM_PARAMS_FIND(unsigned long)
QLM_PARAMS_FIND(long long)
QLM_PARAMS_FIND(unsigned long long)
QLM_PARAMS_FIND(float)
QLM_PARAMS_FIND(double)
QLM_PARAMS_FIND(std::string)
#undef QLM_PARAMS_FIND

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
