// `qlm::Params`: one plug-in class's share of the parameter store. The set
// owns a table of robot.param named after the plug-in's original name (all
// instances of a plug-in class share it), indexes the plug-in's parameter
// objects by key, and offers the run-time operations the order interface
// uses: list as JSON, change in memory, change and store one value, save all
// values in one transaction, and reload the recorded defaults.
//
// Table format (one row per key, rows are never deleted):
//   CREATE TABLE "<name>" (<48 blanks>Key          TEXT    NOT NULL UNIQUE,
//   <48 blanks>Type         TEXT    NOT NULL,<48 blanks>Value        TEXT    NOT NULL,
//   <48 blanks>Mutable      BOOLEAN NOT NULL)
// Values are bound as integer (bool 1/0, 32- and 64-bit integers; unsigned
// values as their signed twins, so 4294967295 is stored as -1 and read back
// unchanged), real (float, double) or text, and stored as text.
//
// Table names and keys never go into the statement text unquoted: names are
// quoted identifiers and keys are bound values.
//
// Lock order: the server's registry lock, then a set's lock, then the
// server's connection lock, then a text parameter's value lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/param.h"

namespace qlm {

namespace params_internal {
class PendingNotice;
}  // namespace params_internal

namespace param_detail {

// A value as bound to, or read from, the Value column.
struct StoredValue {
  enum class Kind { Int32, Int64, Real, Text };
  Kind kind = Kind::Int32;
  int64_t integer = 0;
  double real = 0.0;
  bool single = false;  // a float: written with the digits a float needs
  std::string text;
};

template <typename T>
StoredValue encode(const T& v) {
  StoredValue s;
  if constexpr (std::is_same_v<T, std::string>) {
    s.kind = StoredValue::Kind::Text;
    s.text = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    s.kind = StoredValue::Kind::Int32;
    s.integer = v ? 1 : 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    s.kind = StoredValue::Kind::Real;
    s.real = static_cast<double>(v);
    s.single = std::is_same_v<T, float>;
  } else if constexpr (sizeof(T) <= 4) {
    // An unsigned 32-bit value keeps its bits: its signed twin is stored.
    s.kind = StoredValue::Kind::Int32;
    s.integer = static_cast<int32_t>(v);
  } else {
    s.kind = StoredValue::Kind::Int64;
    s.integer = static_cast<int64_t>(v);
  }
  return s;
}

template <typename T>
T decode(const StoredValue& s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.integer != 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(s.real);
  } else if constexpr (sizeof(T) <= 4) {
    return static_cast<T>(static_cast<int32_t>(s.integer));
  } else {
    return static_cast<T>(s.integer);
  }
}

// The JSON form of a value (boolean, signed or unsigned integer, floating
// number, string).
template <typename T>
nlohmann::json toJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return nlohmann::json(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return nlohmann::json(static_cast<int64_t>(v));
  } else {
    return nlohmann::json(static_cast<uint64_t>(v));
  }
}

}  // namespace param_detail

class Params {
 public:
  Params();
  // Constructs and binds to the table `name` (the result is dropped).
  explicit Params(const std::string& name);
  // Leaves the parameters and the server's entry alone.
  ~Params();
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  // Binds the set to its table, creating the table when missing. A second
  // call returns true and changes nothing. Returns true also when the
  // creation statement was refused; the set then stays unbound.
  bool init(const std::string& name);
  std::string pluginName() const;

  // Registers a parameter under its key: the same pointer when entered, null
  // when the set is unbound or the key is taken. Clears its changed flag.
  template <typename P>
  P* add(P* param) {
    return param && addEntry(param->key(), param) ? param : nullptr;
  }
  BaseParam* find(const std::string& key) const;
  bool remove(const std::string& key);
  void empty();
  uint64_t size() const;
  bool isChanged() const;

  // Writes the entries of the mutable parameters (all when key is empty) as
  // out[<set name>][<key>] = {desc, value, defaultValue, minValue, maxValue,
  // group, advanced, type}.
  bool getJson(const std::string& key, nlohmann::json& out, std::string& error) const;
  // Writes every registered mutable parameter's value in one transaction.
  bool save(std::string& error);
  // Restores the recorded defaults of all mutable parameters, or of one,
  // in memory and in the table.
  bool reload(std::string& error);
  bool reload(const std::string& key, std::string& error);

  // Changes one value in memory (T: bool, int, unsigned int, long long,
  // unsigned long long, float, double, std::string).
  template <typename T>
  bool setValue(const std::string& key, T value, std::string& error);
  // Sets one value (unless alreadySet) and writes it to the table.
  template <typename T>
  bool saveValue(const std::string& key, T value, bool alreadySet, std::string& error);

  // Reads the stored value of key into value (true), or inserts a row with
  // the default (false). Corrects the row's Mutable column, and records the
  // default of a mutable parameter for reload.
  template <typename T>
  bool findParam(const std::string& key, T& value, T defaultValue, bool isMutable) {
    param_detail::StoredValue stored;
    if (!findRow(key, paramTypeName(typeid(T)), param_detail::encode(defaultValue),
                 param_detail::toJson(defaultValue), isMutable, stored)) {
      return false;
    }
    value = param_detail::decode<T>(stored);
    return true;
  }

 private:
  friend class BaseParam;

  bool addEntry(const std::string& key, BaseParam* param);
  void removeEntry(const std::string& key, const BaseParam* param);
  bool findRow(const std::string& key, const std::string& typeName, const param_detail::StoredValue& defaultValue,
               const nlohmann::json& reloadDefault, bool isMutable, param_detail::StoredValue& stored);
  bool restoreOne(const std::string& key, BaseParam* param, params_internal::PendingNotice& notice);
  template <typename T>
  bool setLocked(const std::string& key, const T& value, std::string& error);
  bool writeValue(const std::string& key, const param_detail::StoredValue& value, std::string& error,
                  params_internal::PendingNotice& notice);

  mutable std::shared_mutex lock_;  // guards params_, reloadValues_ and name_
  std::map<std::string, BaseParam*> params_;  // not owning
  std::string name_;
  nlohmann::json reloadValues_ = nlohmann::json::object();  // key -> value reload restores
  std::atomic<bool> initialised_{false};
};

}  // namespace qlm
