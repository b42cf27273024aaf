// The inside of DispatcherStorage: the one connection to orders.sqlite, the
// lock that serialises every statement on it, and the guarded operations
// that every public operation is made of. Each guarded operation times
// itself, takes the lock for its statement, and turns a std::exception into
// one error line (tag, file, table, reason) and an empty result.
//
// Lock order: `mutex` is the only lock here and is never taken twice; code
// that holds it calls only the *Locked helpers, never a guarded operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "record_tables.h"
#include "schema_sync.h"
#include "storekeep/db_time_logger.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace db {

// Whole seconds since 1970-01-01 UTC from the system clock.
inline int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SQL text with its bound values.
struct SqlQuery {
  std::string sql;
  std::vector<SqlValue> values;
};

class DispatcherStorage::impl {
 public:
  explicit impl(const std::string& path);

  const std::string& path() const { return path_; }

  // --- Guarded operations: one statement under the lock each.
  template <typename T>
  std::vector<T> get_all(const Condition& where);
  template <typename T>
  std::unique_ptr<T> get_pointer(std::vector<std::string> key);
  template <typename T>
  void remove(std::vector<std::string> key);
  template <typename T>
  void remove_all(const Condition& where = Condition());
  template <typename T>
  void replace(const T& record);

  // Sets one member of the row with this key when it differs, stamping
  // update_time; read, compare and write under one hold of the lock.
  template <typename T, typename M>
  void updateById(std::vector<std::string> key, M T::*member, M value);
  // Reads the row with this key, lets `change` edit it (it returns whether
  // to write) and writes it back, all under one hold of the lock. Returns
  // whether the row exists. update() logs failures; updateOrThrow() throws.
  template <typename T, typename F>
  bool update(std::vector<std::string> key, F&& change);
  template <typename T, typename F>
  bool updateOrThrow(DBTimeLogger& timer, const std::vector<std::string>& key, F&& change);
  // Sets `state` of every block with this id whose state differs.
  void updateBlockStateEverywhere(const std::string& blockId, const std::string& state);

  // --- Paged queries (paged_queries.cpp).
  std::string selectOrderNoORM(int32_t page, int32_t size, const std::string& orderBy, const std::string& order,
                               const std::string& where);
  std::string selectSimpleOrderNoORM(int32_t page, int32_t size, const std::string& orderBy,
                                     const std::string& order, const std::string& where);
  template <typename T>
  std::vector<T> getAllNoORM(const SqlQuery& query);
  int64_t countNoORM(const SqlQuery& query);
  nlohmann::json getOrderJSONById(const std::string& id);

 private:
  struct Synced {
    std::string table;
    SyncResult result;
  };
  void openConnection();
  std::vector<Synced> syncSchema();
  void recover();

  // Helpers for code that already holds `mutex`; they throw.
  template <typename T>
  std::unique_ptr<T> readByKeyLocked(const std::vector<std::string>& key);
  template <typename T>
  std::vector<T> selectLocked(const Condition& where);
  template <typename T>
  void writeByKeyLocked(const T& record);

  const std::string path_;
  std::mutex mutex_;                    // guards db_: one statement at a time on the one connection
  std::unique_ptr<SQLite::Database> db_;  // open from construction to destruction
};

// ---------------------------------------------------------------------------
// Template definitions.

template <typename T>
std::unique_ptr<T> DispatcherStorage::impl::readByKeyLocked(const std::vector<std::string>& key) {
  SQLite::Statement q(*db_, "SELECT " + columnList<T>() + " FROM " + quoteName(RecordTable<T>::kName) +
                                " WHERE " + keyCondition<T>());
  int index = 1;
  for (const auto& k : key) q.bind(index++, k);
  if (!q.executeStep()) return nullptr;
  return std::make_unique<T>(readRecord<T>(q));
}

template <typename T>
std::vector<T> DispatcherStorage::impl::selectLocked(const Condition& where) {
  std::string sql = "SELECT " + columnList<T>() + " FROM " + quoteName(RecordTable<T>::kName);
  if (!where.sql.empty()) sql += " WHERE " + where.sql;
  if (!where.orderBy.empty()) sql += " ORDER BY " + where.orderBy;
  SQLite::Statement q(*db_, sql);
  bindValues(q, where.values);
  std::vector<T> rows;
  while (q.executeStep()) rows.push_back(readRecord<T>(q));
  return rows;
}

template <typename T>
void DispatcherStorage::impl::writeByKeyLocked(const T& record) {
  const TableDecl& decl = tableDecl<T>();
  std::string set;
  for (const auto& c : decl.columns) {
    if (!set.empty()) set += ',';
    set += quoteName(c.name) + "=?";
  }
  SQLite::Statement q(*db_, "UPDATE " + quoteName(decl.name) + " SET " + set + " WHERE " + keyCondition<T>());
  int index = bindRecord(q, record);
  for (const auto& k : keyValues(record)) q.bind(index++, k);
  q.exec();
}

template <typename T>
std::vector<T> DispatcherStorage::impl::get_all(const Condition& where) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::get_all");
  std::vector<T> rows;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    rows = selectLocked<T>(where);
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_all", path_, RecordTable<T>::kName, e.what());
    rows.clear();
  }
  timer.log();
  return rows;
}

template <typename T>
std::unique_ptr<T> DispatcherStorage::impl::get_pointer(std::vector<std::string> key) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::get_pointer");
  std::unique_ptr<T> row;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    row = readByKeyLocked<T>(key);
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_pointer", path_, RecordTable<T>::kName, e.what());
    row.reset();
  }
  timer.log();
  return row;
}

template <typename T>
void DispatcherStorage::impl::remove(std::vector<std::string> key) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::remove");
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    SQLite::Statement q(*db_, "DELETE FROM " + quoteName(RecordTable<T>::kName) + " WHERE " + keyCondition<T>());
    int index = 1;
    for (const auto& k : key) q.bind(index++, k);
    q.exec();
  } catch (const std::exception& e) {
    QLM_LOG(error, "remove", path_, RecordTable<T>::kName, e.what());
  }
  timer.log();
}

template <typename T>
void DispatcherStorage::impl::remove_all(const Condition& where) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::remove_all");
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    std::string sql = "DELETE FROM " + quoteName(RecordTable<T>::kName);
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    SQLite::Statement q(*db_, sql);
    bindValues(q, where.values);
    q.exec();
  } catch (const std::exception& e) {
    QLM_LOG(error, "remove_all", path_, RecordTable<T>::kName, e.what());
  }
  timer.log();
}

template <typename T>
void DispatcherStorage::impl::replace(const T& record) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::replace");
  // An upsert keeps the row (its position and any column this version does
  // not know) and changes every declared column.
  static const std::string sql = [] {
    const TableDecl& decl = tableDecl<T>();
    std::string marks;
    std::string set;
    std::string key;
    for (const auto& c : decl.columns) {
      marks += marks.empty() ? "?" : ",?";
      if (!set.empty()) set += ',';
      set += quoteName(c.name) + "=excluded." + quoteName(c.name);
    }
    for (const auto& k : decl.key) key += (key.empty() ? "" : ",") + quoteName(k);
    return "INSERT INTO " + quoteName(decl.name) + " (" + columnList<T>() + ") VALUES (" + marks +
           ") ON CONFLICT (" + key + ") DO UPDATE SET " + set;
  }();
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    SQLite::Statement q(*db_, sql);
    bindRecord(q, record);
    q.exec();
  } catch (const std::exception& e) {
    QLM_LOG(error, "replace", path_, RecordTable<T>::kName, e.what());
  }
  timer.log();
}

template <typename T, typename F>
bool DispatcherStorage::impl::updateOrThrow(DBTimeLogger& timer, const std::vector<std::string>& key, F&& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  timer.mark("lock");
  std::unique_ptr<T> row = readByKeyLocked<T>(key);
  timer.mark("get");
  if (!row) return false;
  if (change(*row)) {
    writeByKeyLocked(*row);
    timer.mark("update");
  }
  return true;
}

template <typename T, typename F>
bool DispatcherStorage::impl::update(std::vector<std::string> key, F&& change) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::update");
  bool found = false;
  try {
    found = updateOrThrow<T>(timer, key, std::forward<F>(change));
  } catch (const std::exception& e) {
    QLM_LOG(error, "update", path_, RecordTable<T>::kName, e.what());
  }
  timer.log();
  return found;
}

template <typename T, typename M>
void DispatcherStorage::impl::updateById(std::vector<std::string> key, M T::*member, M value) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::updateById");
  try {
    updateOrThrow<T>(timer, key, [&](T& row) {
      if (row.*member == value) return false;
      row.*member = std::move(value);
      row.update_time = nowSeconds();
      return true;
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, "updateById", path_, RecordTable<T>::kName, e.what());
  }
  timer.log();
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
