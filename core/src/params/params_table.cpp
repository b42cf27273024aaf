// One parameter set's table: its statements and the value column's forms
// (see params_table.h).
#include "params_table.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/params_server.h"

namespace qlm {
namespace params_internal {

namespace {

const char* const DATABASE_NOT_OPEN = "parameter database is not open";

// "<name>" as an SQL identifier: in double quotes, inner quotes doubled, so
// a plug-in name can never change the statement.
std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// One padded column definition: name to 13 characters, type to 8, then the
// constraint, after 48 blanks.
std::string columnDefinition(std::string name, std::string type, const std::string& constraint) {
  name.resize(13, ' ');
  type.resize(8, ' ');
  return std::string(48, ' ') + name + type + constraint;
}

// The open connection; throws when the store is closed, so callers report it
// like any other database failure.
SQLite::Database& connection() {
  SQLite::Database* db = ParamsServer::Instance()->DB();
  if (!db) throw std::runtime_error(DATABASE_NOT_OPEN);
  return *db;
}

bool stepDone(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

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
    case StoredValue::Kind::Int32: statement.bind(index, static_cast<int32_t>(value.integer)); break;
    case StoredValue::Kind::Int64: statement.bind(index, static_cast<int64_t>(value.integer)); break;
    case StoredValue::Kind::Real: statement.bind(index, realText(value.real, value.single)); break;
    case StoredValue::Kind::Text: statement.bind(index, value.text); break;
  }
}

// Reads the Value column with SQLite's conversions (a text without a
// leading number reads as 0).
StoredValue readValue(const SQLite::Column& column, StoredValue::Kind kind) {
  StoredValue value;
  value.kind = kind;
  switch (kind) {
    case StoredValue::Kind::Int32: value.integer = column.getInt(); break;
    case StoredValue::Kind::Int64: value.integer = column.getInt64(); break;
    case StoredValue::Kind::Real: value.real = realOf(column); break;
    case StoredValue::Kind::Text: value.text = column.getText(); break;
  }
  return value;
}

}  // namespace

ParamsTable::ParamsTable(std::string name) : name_(std::move(name)), quoted_(quoteIdentifier(name_)) {}

bool ParamsTable::create(std::string& error) {
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Database& c = connection();
  SQLite::Statement count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' and name=?");
  count.bind(1, name_);
  if (count.executeStep() && count.getColumn(0).getInt() != 0) return true;
  const std::string statement = "CREATE TABLE " + quoted_ + " (" + columnDefinition("Key", "TEXT", "NOT NULL UNIQUE") +
                                "," + columnDefinition("Type", "TEXT", "NOT NULL") + "," +
                                columnDefinition("Value", "TEXT", "NOT NULL") + "," +
                                columnDefinition("Mutable", "BOOLEAN", "NOT NULL") + ")";
  if (c.tryExec(statement) == SQLITE_OK) return true;
  error = c.getErrorMsg();
  return false;
}

bool ParamsTable::select(const std::string& key, StoredValue::Kind kind, StoredValue& value, bool& isMutable) {
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Statement select(connection(), "SELECT Value, Mutable FROM " + quoted_ + " WHERE Key = ? LIMIT 1");
  select.bind(1, key);
  if (!select.executeStep()) return false;
  value = readValue(select.getColumn(0), kind);
  isMutable = select.getColumn(1).getInt() != 0;
  return true;
}

bool ParamsTable::insert(const std::string& key, const std::string& typeName, const StoredValue& value,
                         bool isMutable) {
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Statement insert(connection(), "INSERT INTO " + quoted_ + "(Key, Type, Value, Mutable) VALUES (?, ?, ?, ?)");
  insert.bind(1, key);
  insert.bind(2, typeName);
  bindValue(insert, 3, value);
  insert.bind(4, isMutable ? 1 : 0);
  return stepDone(insert.tryExecuteStep());
}

bool ParamsTable::updateMutable(const std::string& key, bool isMutable) {
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Statement update(connection(), "UPDATE " + quoted_ + " SET Mutable = ? WHERE Key = ?");
  update.bind(1, isMutable ? 1 : 0);
  update.bind(2, key);
  return stepDone(update.tryExecuteStep());
}

bool ParamsTable::updateValue(const std::string& key, const StoredValue& value) {
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Statement update(connection(), "UPDATE " + quoted_ + " SET Value = ? WHERE Key = ?");
  bindValue(update, 1, value);
  update.bind(2, key);
  return stepDone(update.tryExecuteStep());
}

bool ParamsTable::updateValues(const std::vector<std::pair<std::string, StoredValue>>& values, std::string& key) {
  key.clear();
  auto db = ParamsServer::Instance()->lockDB();
  SQLite::Database& c = connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement update(c, "UPDATE " + quoted_ + " SET Value = ? WHERE Key = ?");
  for (const auto& entry : values) {
    key = entry.first;
    update.reset();
    bindValue(update, 1, entry.second);
    update.bind(2, entry.first);
    if (!stepDone(update.tryExecuteStep())) return false;  // leaving the scope rolls back
  }
  key.clear();
  transaction.commit();
  return true;
}

}  // namespace params_internal
}  // namespace qlm
