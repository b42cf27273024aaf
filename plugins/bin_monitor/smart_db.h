// SmartDB: the bin monitor's connection to bin-monitor.sqlite, where it
// keeps its own table binonmonitor next to the dispatcher storage's bin
// table (which it never touches).
//
// Every statement takes its values as bound parameters, never pasted into
// the text, so a bin name with a quote in it is just a name. One statement
// runs at a time (the connection is shared by the worker, the scene slot and
// the inquiry service); a lock another connection of the same file holds is
// waited for up to 2 s before the statement fails.
//
// A statement that fails writes "errmsg = " and SQLite's text and returns
// false; nothing throws out of here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class SmartDB {
 public:
  // A value bound to the next '?' of a statement.
  using Value = std::variant<int32_t, std::string>;
  // One statement with its values.
  struct Statement {
    std::string sql;
    std::vector<Value> values;
  };
  // Called for each result row, with the statement positioned on it.
  using RowHandler = std::function<void(SQLite::Statement&)>;

  static constexpr int kBusyTimeoutMs = 2000;
  // The bin monitor's table and the statements that start it afresh.
  static constexpr const char* kTable = "binonmonitor";
  static constexpr const char* kDropTable = "drop table if exists binonmonitor";
  static constexpr const char* kCreateTable =
      "create table binonmonitor(binname char, binstatus int, holder int, goodsid char, content char, "
      "binarea char);";

  // Opens the file (creating its folder) and starts the table afresh.
  explicit SmartDB(std::string path);
  ~SmartDB();
  SmartDB(const SmartDB&) = delete;
  SmartDB& operator=(const SmartDB&) = delete;

  // Opens the database file; false (with "Can't open database: ") when it
  // cannot be opened.
  bool dbopen();
  bool isOpen() const;
  const std::string& path() const { return path_; }

  // Runs one statement; each result row goes to `onRow`. False when the
  // database is not open or the statement fails.
  bool excecute(const std::string& sql, const std::vector<Value>& values = {}, const RowHandler& onRow = {});
  // Runs the statements in one transaction: all of them or none.
  bool excecuteAll(const std::vector<Statement>& statements);

 private:
  // Runs one statement on the open connection; throws SQLite's exception.
  void step(const Statement& statement, const RowHandler& onRow);
  void logFailure(const std::exception& e);

  const std::string path_;
  mutable std::mutex mutex_;                 // guards db_: one statement at a time
  std::unique_ptr<SQLite::Database> db_;     // null while closed
};
