// The bin monitor's database connection (see smart_db.h).
#include "smart_db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <utility>

#include "utils/logger/logger.h"

namespace {
// Holds one SQLite connection behind a mutex and starts its table afresh on construction. excecute
// and excecuteAll take the lock, return false if db_ is null, and pass their statements to step,
// which binds the values and runs them. step lets exceptions through, and its two callers turn
// them into a log line and false.
const char* const kTableCount = "SELECT COUNT(*) FROM sqlite_master where type ='table' and name = ?";
}  // namespace

// Takes no lock itself, because dbopen and excecute each lock the non-recursive mutex. After a
// failed open the object still exists, and its statements return false.
SmartDB::SmartDB(std::string path) : path_(std::move(path)) {
  if (!dbopen()) return;
  QLM_LOG_RAW(info, "sqlite open ok");
  int32_t tables = 0;
  excecute(kTableCount, {std::string(kTable)}, [&tables](SQLite::Statement& row) { tables = row.getColumn(0).getInt(); });
  if (tables == 1 && excecute(kDropTable)) QLM_LOG_RAW(info, "sqlite delete ok");
  if (excecute(kCreateTable)) QLM_LOG_RAW(info, "sqlite created ok");
}

// Defined here because unique_ptr needs the complete SQLite::Database type to delete it, and the
// header only declares it.
SmartDB::~SmartDB() = default;

bool SmartDB::dbopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    // With ec a failure to create the folder does not throw; opening the file then decides the
    // result.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    db_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
    return true;
  } catch (const std::exception& e) {
    db_.reset();
    QLM_LOG_RAW(error, std::string("Can't open database: ") + e.what());
    return false;
  }
}

bool SmartDB::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

bool SmartDB::excecute(const std::string& sql, const std::vector<Value>& values, const RowHandler& onRow) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return false;
  try {
    step(Statement{sql, values}, onRow);
    return true;
  } catch (const std::exception& e) {
    logFailure(e);
    return false;
  }
}

bool SmartDB::excecuteAll(const std::vector<Statement>& statements) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return false;
  try {
    SQLite::Transaction transaction(*db_);
    for (const Statement& statement : statements) step(statement, RowHandler());
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    // The transaction's destructor has rolled every statement back.
    logFailure(e);
    return false;
  }
}

// The caller must hold mutex_ and have checked db_.
void SmartDB::step(const Statement& statement, const RowHandler& onRow) {
  SQLite::Statement query(*db_, statement.sql);
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const Value& value : statement.values) {
    if (const auto* number = std::get_if<int32_t>(&value)) {
      query.bind(index++, *number);
    } else {
      query.bind(index++, std::get<std::string>(value));
    }
  }
  // The first executeStep already carries out a statement without result rows, such as an insert,
  // and returns false, so onRow is not called.
  while (query.executeStep()) {
    if (onRow) onRow(query);
  }
}

void SmartDB::logFailure(const std::exception& e) { QLM_LOG_RAW(error, std::string("errmsg = ") + e.what()); }
