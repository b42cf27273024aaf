// The runtime-data store on SQLite (see runtime_data_db.h).
#include "runtime_data_db.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>

#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace runtimedatadb {

namespace {

const char* const kFolder = "resources/db";
const char* const kFilePrefix = "runtime-";
const char* const kFileExtension = "sqlite";
// Counted in bytes and inclusive: a name of 64 characters is accepted, one of 65 is refused.
const size_t kMaxNameLength = 64;

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS RuntimeData (Key TEXT PRIMARY KEY NOT NULL, Value TEXT)";
// Key is the primary key, so at most one row matches.
const char* const kSelect = "SELECT Value FROM RuntimeData WHERE Key = ? LIMIT 1";
const char* const kInsert = "INSERT INTO RuntimeData (Key, Value) VALUES (?, ?)";
const char* const kUpdate = "UPDATE RuntimeData SET Value = ? WHERE Key = ?";
// SQLite waits up to this long for a lock held by another connection before a statement fails. The
// calling method holds mutex_ meanwhile, so other callers of this object wait too.
const int kBusyTimeoutMs = 2000;

}  // namespace

// The folder is appended as it stands, so the user-data directory has to end with its own
// separator.
RuntimeDataDB::RuntimeDataDB(const std::string& name)
    : RuntimeDataDB(name, filesystem::FileSystem::instance()->qlmUserDataDir() + kFolder) {}

RuntimeDataDB::RuntimeDataDB(const std::string& name, const std::string& directory) : name_(name) {
  open(directory);
}

RuntimeDataDB::~RuntimeDataDB() = default;

bool RuntimeDataDB::isValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const char c : name) {
    // Dots and slashes are refused, so a name cannot lead the file out of its directory: "map"
    // passes, "../map" fails at its first character.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Failures handled here are logged and leave db_ null; get, add and set then return false.
void RuntimeDataDB::open(const std::string& directory) {
  if (!isValidName(name_)) {
    QLM_LOG_TEXT(warning, "Runtime Data name '" + name_ + "' is not usable as a file name");
    return;
  }
  if (!filesystem::checkAndInitDir(directory)) {
    QLM_LOG_TEXT(warning, "Runtime Data " + name_ + " can not create folder " + directory);
    return;
  }
  path_ = filesystem::constructPath(directory, kFilePrefix + name_, kFileExtension);
  try {
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(kBusyTimeoutMs);
    // The table must exist before the statements below are prepared, because SQLite resolves table
    // names at that point.
    db->exec(kCreateTable);
    auto select = std::make_unique<SQLite::Statement>(*db, kSelect);
    auto insert = std::make_unique<SQLite::Statement>(*db, kInsert);
    auto update = std::make_unique<SQLite::Statement>(*db, kUpdate);
    // The members are filled only after every step that can fail in SQLite has succeeded, so a
    // non-null db_ implies three prepared statements.
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = std::move(db);
    select_ = std::move(select);
    insert_ = std::move(insert);
    update_ = std::move(update);
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(warning, "Open Runtime Data " + name_ + " (" + path_ + ") error: " + e.what());
  }
}

bool RuntimeDataDB::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

bool RuntimeDataDB::exists(const std::string& key) {
  std::string value;
  // get takes the non-recursive mutex_ itself, so it must not be locked here. False also covers a
  // closed store or a failed read.
  return get(key, value);
}

bool RuntimeDataDB::get(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_ || key.empty()) return false;
  try {
    select_->reset();
    select_->clearBindings();
    select_->bind(1, key);
    if (!select_->executeStep()) return false;
    value = select_->getColumn(0).getString();
    // Ends the read now; a select left on its row would keep a read lock on the database.
    select_->reset();
    return true;
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(warning, "Get " + key + " from Runtime Data " + name_ + " error: " + e.what());
    return false;
  }
}

// Inserts only: a key already present violates the primary key, which is logged and returns false,
// keeping the old value.
bool RuntimeDataDB::add(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_ || key.empty()) return false;
  try {
    insert_->reset();
    insert_->bind(1, key);
    insert_->bind(2, value);
    insert_->exec();
    return true;
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(warning, "Add " + key + " to Runtime Data " + name_ + " error: " + e.what());
    return false;
  }
}

bool RuntimeDataDB::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_ || key.empty()) return false;
  try {
    update_->reset();
    update_->bind(1, value);
    update_->bind(2, key);
    // SQLite counts a matched row even when the new value equals the old one, so rewriting the
    // same value returns true.
    return update_->exec() > 0;  // no row holds the key: nothing was set
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(warning, "Set " + key + " in Runtime Data " + name_ + " error: " + e.what());
    return false;
  }
}

}  // namespace runtimedatadb
}  // namespace utils
}  // namespace qlm
