// The hand-written table mapping of the stored records: for each record its
// table name, its key columns and a visitor over its fields in column order.
// From the visitor come the column declarations, the column list of every
// SELECT, the binding of a record to statement parameters and the reading
// of a result row by column position. Every value travels as a bound
// parameter; only the names declared here are ever written into SQL text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "storekeep/records.h"

namespace qlm {
namespace utils {
namespace db {

enum class ColumnType { Text, Integer };

struct ColumnDecl {
  std::string name;
  ColumnType type;
};

struct IndexDecl {
  std::string name;
  std::vector<std::string> columns;
};

// The declared schema of one table.
struct TableDecl {
  std::string name;
  std::vector<ColumnDecl> columns;  // in record field order
  std::vector<std::string> key;     // primary-key columns, in key order
  std::vector<IndexDecl> indexes;
};

template <typename T>
struct RecordTable;

// The visitor over a record's fields, from their names in column order:
// each field's column bears the field's name, so each is written once.
#define QLM_RECORD_VISIT_FIELD(r, data, field) f(BOOST_PP_STRINGIZE(field), record.field);
#define QLM_RECORD_FIELDS(...)                                                             \
  template <typename R, typename F>                                                        \
  static void visit(R& record, F&& f) {                                                    \
    BOOST_PP_SEQ_FOR_EACH(QLM_RECORD_VISIT_FIELD, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)) \
  }

template <>
struct RecordTable<OrderDO> {
  static constexpr const char* kName = "Order";
  static std::vector<std::string> key() { return {"id"}; }
  // The order lists sort by creation time by default.
  static std::vector<IndexDecl> indexes() { return {{"Order_create_time", {"create_time", "id"}}}; }
  QLM_RECORD_FIELDS(id, state, msg, complete, terminate_time, create_time, receive_time, current_block_index,
                    block_id_list, type, vehicle, key_route, group_name, joinable, error, external_id,
                    execution_time_cost, update_time, priority)
};

template <>
struct RecordTable<BlockDO> {
  static constexpr const char* kName = "Block";
  // Block ids repeat between orders: the order id is part of the key.
  static std::vector<std::string> key() { return {"order_id", "id"}; }
  static std::vector<IndexDecl> indexes() { return {{"Block_order_id", {"order_id"}}}; }
  QLM_RECORD_FIELDS(id, order_id, state, location, operation, script_name, script_args, operation_args, binTask,
                    goodsId, recognize, update_time)
};

template <>
struct RecordTable<RobotDO> {
  static constexpr const char* kName = "Robot";
  static std::vector<std::string> key() { return {"id"}; }
  static std::vector<IndexDecl> indexes() { return {}; }
  QLM_RECORD_FIELDS(id, name, current_order_id, next_order_id, update_time, dispatchable)
};

template <>
struct RecordTable<SimpleOrderDO> {
  static constexpr const char* kName = "SimpleOrder";
  static std::vector<std::string> key() { return {"id"}; }
  static std::vector<IndexDecl> indexes() { return {{"SimpleOrder_create_time", {"create_time", "id"}}}; }
  QLM_RECORD_FIELDS(id, state, load_order_id, unload_order_id, robot_name, group, create_time, terminate_time,
                    receive_time, unload_terminate, goods_id, from_loc, to_loc, error, state_poster_id, external_id,
                    execution_time_cost, update_time)
};

template <>
struct RecordTable<CommandDO> {
  static constexpr const char* kName = "Command";
  static std::vector<std::string> key() { return {"seq"}; }
  static std::vector<IndexDecl> indexes() { return {}; }
  QLM_RECORD_FIELDS(seq, text, receive_time)
};

template <>
struct RecordTable<CommandAppliedDO> {
  static constexpr const char* kName = "CommandApplied";
  static std::vector<std::string> key() { return {"id"}; }
  static std::vector<IndexDecl> indexes() { return {}; }
  QLM_RECORD_FIELDS(id, seq)
};

template <>
struct RecordTable<BinDO> {
  static constexpr const char* kName = "binmonitor";
  static std::vector<std::string> key() { return {"binname"}; }
  static std::vector<IndexDecl> indexes() { return {}; }
  QLM_RECORD_FIELDS(binname, binstatus, holder, goodsid, content, binarea, connection_status)
};

#undef QLM_RECORD_FIELDS
#undef QLM_RECORD_VISIT_FIELD

// "name" with embedded double quotes doubled.
inline std::string quoteName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

template <typename V>
constexpr ColumnType columnTypeOf() {
  return std::is_same_v<std::decay_t<V>, std::string> ? ColumnType::Text : ColumnType::Integer;
}

template <typename T>
const TableDecl& tableDecl() {
  static const TableDecl decl = [] {
    TableDecl d;
    d.name = RecordTable<T>::kName;
    d.key = RecordTable<T>::key();
    d.indexes = RecordTable<T>::indexes();
    T sample;
    RecordTable<T>::visit(sample, [&d](const char* name, const auto& field) {
      d.columns.push_back({name, columnTypeOf<decltype(field)>()});
    });
    return d;
  }();
  return decl;
}

// "\"id\",\"state\",..." in column order.
template <typename T>
const std::string& columnList() {
  static const std::string list = [] {
    std::string out;
    for (const auto& c : tableDecl<T>().columns) {
      if (!out.empty()) out += ',';
      out += quoteName(c.name);
    }
    return out;
  }();
  return list;
}

// "\"order_id\"=? AND \"id\"=?"
template <typename T>
const std::string& keyCondition() {
  static const std::string text = [] {
    std::string out;
    for (const auto& k : tableDecl<T>().key) {
      if (!out.empty()) out += " AND ";
      out += quoteName(k) + "=?";
    }
    return out;
  }();
  return text;
}

template <typename T>
std::vector<std::string> keyValues(const T& record) {
  std::vector<std::string> values;
  for (const auto& k : tableDecl<T>().key) {
    RecordTable<T>::visit(record, [&](const char* name, const auto& field) {
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        if (k == name) values.push_back(field);
      }
    });
  }
  return values;
}

inline void bindValue(SQLite::Statement& s, int index, const std::string& v) { s.bind(index, v); }
inline void bindValue(SQLite::Statement& s, int index, bool v) { s.bind(index, static_cast<int32_t>(v ? 1 : 0)); }
inline void bindValue(SQLite::Statement& s, int index, int32_t v) { s.bind(index, v); }
inline void bindValue(SQLite::Statement& s, int index, int64_t v) { s.bind(index, static_cast<int64_t>(v)); }
// Unsigned 32-bit fields are stored as their signed 32-bit pattern.
inline void bindValue(SQLite::Statement& s, int index, uint32_t v) { s.bind(index, static_cast<int32_t>(v)); }

// Binds every field of the record, in column order, from parameter `first`.
// Returns the next free parameter index.
template <typename T>
int bindRecord(SQLite::Statement& s, const T& record, int first = 1) {
  int index = first;
  RecordTable<T>::visit(record, [&](const char*, const auto& field) { bindValue(s, index++, field); });
  return index;
}

// The text of column `col` of the current row; a NULL text is an error.
inline std::string fetchText(SQLite::Statement& s, int col) {
  SQLite::Column c = s.getColumn(col);
  if (c.isNull()) {
    throw std::runtime_error("SQLiteFetchColumn: nullptr, iCol=" + std::to_string(col) + ", string");
  }
  return c.getString();
}

inline void readValue(SQLite::Statement& s, int col, std::string& v) { v = fetchText(s, col); }
inline void readValue(SQLite::Statement& s, int col, bool& v) { v = s.getColumn(col).getInt64() != 0; }
inline void readValue(SQLite::Statement& s, int col, int32_t& v) {
  v = static_cast<int32_t>(s.getColumn(col).getInt64());
}
inline void readValue(SQLite::Statement& s, int col, int64_t& v) { v = s.getColumn(col).getInt64(); }
inline void readValue(SQLite::Statement& s, int col, uint32_t& v) {
  v = static_cast<uint32_t>(static_cast<int32_t>(s.getColumn(col).getInt64()));
}

// Reads the current row, selected with columnList<T>(), by column position.
template <typename T>
T readRecord(SQLite::Statement& s) {
  T record;
  int col = 0;
  RecordTable<T>::visit(record, [&](const char*, auto& field) { readValue(s, col++, field); });
  return record;
}

// A WHERE condition with its bound values (and an optional ORDER BY).
using SqlValue = std::variant<std::string, int64_t>;
struct Condition {
  std::string sql;  // without "WHERE"; empty: every row
  std::vector<SqlValue> values;
  std::string orderBy;  // without "ORDER BY"; empty: the engine's order
};

inline int bindValues(SQLite::Statement& s, const std::vector<SqlValue>& values, int first = 1) {
  int index = first;
  for (const auto& v : values) {
    if (const auto* text = std::get_if<std::string>(&v)) {
      s.bind(index++, *text);
    } else {
      s.bind(index++, static_cast<int64_t>(std::get<int64_t>(v)));
    }
  }
  return index;
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
