// One parameter set's table in robot.param and how values are stored in it.
//
// Table format (one row per key, rows are never deleted):
//   CREATE TABLE "<name>" (<48 blanks>Key          TEXT    NOT NULL UNIQUE,
//   <48 blanks>Type         TEXT    NOT NULL,<48 blanks>Value        TEXT    NOT NULL,
//   <48 blanks>Mutable      BOOLEAN NOT NULL)
// Values are bound as integers (bool 1/0, 32- and 64-bit integers; unsigned
// values as their signed twins, so 4294967295 is stored as -1 and read back
// unchanged) or as text (texts; floating values in the shortest form that
// reads back to the same value), and stored as text. Older files hold
// floating values with 15 digits; they still read.
//
// The table name never goes into a statement unquoted, and keys and values
// are always bound. Every operation holds the server's connection lock for
// as long as it uses the connection; database failures are thrown
// (SQLite::Exception or std::runtime_error when the store is closed).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm {
namespace params_internal {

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

class ParamsTable {
 public:
  explicit ParamsTable(std::string name);

  // True when the table exists; false, with the database's reason in
  // `error`, when it was missing and its creation was refused.
  bool create(std::string& error);
  // The row of `key`: its value read as `kind` and its Mutable flag; false
  // when there is no row.
  bool select(const std::string& key, StoredValue::Kind kind, StoredValue& value, bool& isMutable);
  // The writes below are true when their statement was done.
  bool insert(const std::string& key, const std::string& typeName, const StoredValue& value, bool isMutable);
  bool updateMutable(const std::string& key, bool isMutable);
  bool updateValue(const std::string& key, const StoredValue& value);
  // Writes all values in one transaction, which holds the connection alone.
  // A write that is not done rolls everything back: false, with its key in
  // `key`. While a value is written, `key` names it (also when that write
  // throws); it is empty for a failure outside the writes.
  bool updateValues(const std::vector<std::pair<std::string, StoredValue>>& values, std::string& key);

 private:
  std::string name_;
  std::string quoted_;  // the name as an SQL identifier
};

}  // namespace params_internal
}  // namespace qlm
