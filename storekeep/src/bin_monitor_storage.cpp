// Bin storage on bin-monitor.sqlite (see bin_monitor_storage.h).
#include "storekeep/bin_monitor_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "record_tables.h"
#include "schema_sync.h"
#include "storage_paths.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace db {

namespace {
// Long enough to ride out the bin-monitor plug-in's writes to the same file.
constexpr int kBinBusyTimeoutMs = 2000;
// Bin names asked for come from orders; past this many the cache starts
// afresh rather than grow without end.
constexpr size_t kMaxCachedBins = 65536;
}  // namespace

class BinMonitorStorage::impl {
 public:
  explicit impl(const std::string& path);

  const std::string& path() const { return path_; }

  std::vector<BinDO> get_all(const Condition& where);
  std::unique_ptr<BinDO> get_pointer(const std::string& binname);
  void remove_all(const Condition& where);
  void replace(const BinDO& bin);
  void update_all(const char* column, SqlValue value, const std::string& binname);

 private:
  // What a look at the file found: which file it is and its change counter.
  struct Look {
    bool found = false;    // the file was there and its header could be read
    int64_t version = -1;  // the file change counter; -1 when none is kept up to date
    uint64_t device = 0;
    uint64_t inode = 0;
    bool sameFile(const Look& other) const {
      return found && other.found && device == other.device && inode == other.inode;
    }
  };

  // Reads the file's header. A database in rollback-journal mode (format
  // bytes 18 and 19 both 1) carries the file change counter at offset 24,
  // which every commit of any connection that changed a page increments. A
  // file in WAL mode does not keep the counter up to date.
  Look look() const;
  // Forgets everything when the file is another one than at the last look,
  // or any connection has committed to it since; whether the cache may be
  // filled. Under mutex_, before every read.
  bool followLocked(const Look& now);
  // Forgets what the cache holds for `binname`, or everything when empty.
  void forget(const std::string& binname);
  // The kept connection, opened again when the file at the path is another
  // one than it has open (or was not there). Under mutex_.
  SQLite::Database& connectionLocked(const Look& now);
  // Closes the kept connection and its statements, after a failure: the
  // next statement opens the file afresh.
  void dropConnectionLocked();
  // A statement of the kept connection, prepared once.
  SQLite::Statement& statementLocked(std::unique_ptr<SQLite::Statement>& kept, const std::string& sql);
  // Runs `write` (which returns how many rows it changed, all of them the
  // row of `binname`, or every row when `binname` is empty) on the kept
  // connection, and keeps the cache's other rows when nothing but this
  // write has committed to the file meanwhile. Under mutex_.
  template <typename Write>
  void writeLocked(const std::string& binname, Write&& write);

  const std::string path_;
  std::mutex mutex_;  // guards the connection and the cache: one statement of this storage at a time
  // One connection for every statement, kept between them. It holds no
  // lock between statements (each statement is reset once read), so the
  // bin-monitor plug-in and tools write the file meanwhile as before.
  std::unique_ptr<SQLite::Database> connection_;
  Look connectionFile_;  // the file the connection has open
  std::unique_ptr<SQLite::Statement> byNameQuery_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> updates_;  // by column
  // The rows read by name, and the names found absent (null), as the file
  // holds them at the change counter dataVersion_: every read looks at the
  // file's header first (far cheaper than a statement) and any commit to the
  // file but this storage's own writes empties the cache. A write of this
  // storage forgets the row it changed; its other rows stay when the counter
  // shows no other commit between the looks before and after the write.
  std::unordered_map<std::string, std::unique_ptr<BinDO>> byName_;
  int64_t dataVersion_ = -1;  // the file change counter at the last look; -1 unknown
  Look cacheFile_;            // the file at the last look
};

BinMonitorStorage::impl::Look BinMonitorStorage::impl::look() const {
  Look now;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return now;
  unsigned char header[28];
  struct stat st;
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && ::fstat(fd, &st) == 0) {
    now.found = true;
    now.device = static_cast<uint64_t>(st.st_dev);
    now.inode = static_cast<uint64_t>(st.st_ino);
    if (header[18] == 1 && header[19] == 1) {
      now.version = static_cast<int64_t>((uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) |
                                         (uint32_t{header[26]} << 8) | uint32_t{header[27]});
    }
  }
  ::close(fd);
  return now;
}

bool BinMonitorStorage::impl::followLocked(const Look& now) {
  // A file put in the place of the one read before starts afresh.
  if (!now.sameFile(cacheFile_) || now.version < 0 || now.version != dataVersion_) byName_.clear();
  cacheFile_ = now;
  dataVersion_ = now.version;
  return now.found && now.version >= 0;
}

void BinMonitorStorage::impl::forget(const std::string& binname) {
  if (binname.empty())
    byName_.clear();
  else
    byName_.erase(binname);
}

SQLite::Database& BinMonitorStorage::impl::connectionLocked(const Look& now) {
  if (connection_ && now.sameFile(connectionFile_)) return *connection_;
  dropConnectionLocked();
  connection_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                   kBinBusyTimeoutMs);
  // A file the open just created is looked at again; one that could not be
  // read is never taken for the same file, so the next statement reopens.
  connectionFile_ = now.found ? now : look();
  return *connection_;
}

void BinMonitorStorage::impl::dropConnectionLocked() {
  byNameQuery_.reset();
  updates_.clear();
  connection_.reset();
  connectionFile_ = Look();
}

SQLite::Statement& BinMonitorStorage::impl::statementLocked(std::unique_ptr<SQLite::Statement>& kept,
                                                            const std::string& sql) {
  if (!kept) kept = std::make_unique<SQLite::Statement>(*connection_, sql);
  kept->reset();
  kept->clearBindings();
  return *kept;
}

template <typename Write>
void BinMonitorStorage::impl::writeLocked(const std::string& binname, Write&& write) {
  const Look before = look();
  followLocked(before);
  int changed = 0;
  try {
    changed = write(connectionLocked(before));
  } catch (...) {
    // Whatever became of it, the file is read again.
    forget(std::string());
    dropConnectionLocked();
    throw;
  }
  if (changed != 0) forget(binname);
  // Each commit that changes a page adds one to the counter, and a write
  // that changed no row commits nothing. So the counter moved by exactly
  // this write's commits only when no other connection committed between
  // the two looks; otherwise every kept row is forgotten.
  const Look after = look();
  const int64_t expected = (dataVersion_ + (changed > 0 ? 1 : 0)) & 0xFFFFFFFF;
  if (dataVersion_ >= 0 && after.sameFile(before) && after.version == expected) dataVersion_ = after.version;
  followLocked(after);
}

BinMonitorStorage::impl::impl(const std::string& path) : path_(path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBinBusyTimeoutMs);
  const SyncResult r = syncTable(db, tableDecl<BinDO>());
  QLM_LOG_TEXT(info, "Table count: 1");
  QLM_LOG_TEXT(info, std::string("SyncSchema ") + RecordTable<BinDO>::kName + " " + r.outcome);
  const SyncReport report = syncReport(RecordTable<BinDO>::kName, r);
  if (!report.rowsKept.empty()) QLM_LOG_TEXT(info, report.rowsKept);
  if (!report.clash.empty()) QLM_LOG_TEXT(error, report.clash);
  if (!report.keptColumns.empty()) QLM_LOG_TEXT(info, report.keptColumns);
}

std::vector<BinDO> BinMonitorStorage::impl::get_all(const Condition& where) {
  std::vector<BinDO> rows;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    SQLite::Database& db = connectionLocked(look());
    std::string sql = "SELECT " + columnList<BinDO>() + " FROM " + quoteName(RecordTable<BinDO>::kName);
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    SQLite::Statement q(db, sql);
    bindValues(q, where.values);
    while (q.executeStep()) rows.push_back(readRecord<BinDO>(q));
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_all", path_, RecordTable<BinDO>::kName, e.what());
    dropConnectionLocked();
    rows.clear();
  }
  return rows;
}

std::unique_ptr<BinDO> BinMonitorStorage::impl::get_pointer(const std::string& binname) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    const Look now = look();
    const bool cacheValid = followLocked(now);
    auto cached = byName_.find(binname);
    if (cached != byName_.end()) return cached->second ? std::make_unique<BinDO>(*cached->second) : nullptr;
    connectionLocked(now);
    SQLite::Statement& q = statementLocked(byNameQuery_, "SELECT " + columnList<BinDO>() + " FROM " +
                                                              quoteName(RecordTable<BinDO>::kName) + " WHERE " +
                                                              keyCondition<BinDO>());
    q.bind(1, binname);
    std::unique_ptr<BinDO> row;
    if (q.executeStep()) row = std::make_unique<BinDO>(readRecord<BinDO>(q));
    q.reset();  // holds no lock until the next read
    // A failed read above leaves the cache as it was.
    if (!cacheValid) return row;
    if (byName_.size() >= kMaxCachedBins) byName_.clear();
    byName_[binname] = row ? std::make_unique<BinDO>(*row) : nullptr;
    return row;
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_pointer", path_, RecordTable<BinDO>::kName, e.what());
    dropConnectionLocked();
  }
  return nullptr;
}

void BinMonitorStorage::impl::remove_all(const Condition& where) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    writeLocked(std::string(), [&](SQLite::Database& db) {
      std::string sql = "DELETE FROM " + quoteName(RecordTable<BinDO>::kName);
      if (!where.sql.empty()) sql += " WHERE " + where.sql;
      SQLite::Statement q(db, sql);
      bindValues(q, where.values);
      return q.exec();
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, "remove_all", path_, RecordTable<BinDO>::kName, e.what());
  }
}

void BinMonitorStorage::impl::replace(const BinDO& bin) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    writeLocked(bin.binname, [&](SQLite::Database& db) {
      std::string marks;
      for (size_t i = 0; i < tableDecl<BinDO>().columns.size(); ++i) marks += i ? ",?" : "?";
      SQLite::Statement q(db, "INSERT OR REPLACE INTO " + quoteName(RecordTable<BinDO>::kName) + " (" +
                                  columnList<BinDO>() + ") VALUES (" + marks + ")");
      bindRecord(q, bin);
      return q.exec();
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, "replace", path_, RecordTable<BinDO>::kName, e.what());
  }
}

// A value the row already holds is not written: a sensor polled again
// reporting the same status commits nothing, and so leaves the file (and
// every reader's cache of it) as it was.
void BinMonitorStorage::impl::update_all(const char* column, SqlValue value, const std::string& binname) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    writeLocked(binname, [&](SQLite::Database&) {
      SQLite::Statement& q = statementLocked(
          updates_[column], "UPDATE " + quoteName(RecordTable<BinDO>::kName) + " SET " + quoteName(column) +
                                "=?1 WHERE " + quoteName(column) + " IS NOT ?1 AND " + keyCondition<BinDO>());
      bindValues(q, {std::move(value), binname});
      return q.exec();
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, "update_all", path_, e.what());
  }
}

BinMonitorStorage::BinMonitorStorage(const std::string& path) : d_(std::make_unique<impl>(path)) {}
BinMonitorStorage::~BinMonitorStorage() = default;

BinMonitorStorage& BinMonitorStorage::instance() {
  static BinMonitorStorage storage(binDatabasePath());
  return storage;
}

std::unique_ptr<BinMonitorStorage> BinMonitorStorage::openAt(const std::string& path) {
  return std::unique_ptr<BinMonitorStorage>(new BinMonitorStorage(path));
}

BinMonitorStorage& binStorage() { return BinMonitorStorage::instance(); }

const std::string& BinMonitorStorage::path() const { return d_->path(); }

std::vector<BinDO> BinMonitorStorage::getAllBins() { return d_->get_all(Condition()); }

std::unique_ptr<BinDO> BinMonitorStorage::getBin(const std::string& binname) { return d_->get_pointer(binname); }

std::vector<BinDO> BinMonitorStorage::getByBinarea(const std::string& binarea) {
  return d_->get_all(Condition{"\"binarea\"=?", {binarea}, {}});
}

void BinMonitorStorage::removeBinByName(const std::string& binname) {
  d_->remove_all(Condition{"\"binname\"=?", {binname}, {}});
}

void BinMonitorStorage::saveBinMonitorDO(const BinDO& bin) { d_->replace(bin); }

void BinMonitorStorage::updateBinstatus(const std::string& binname, int32_t status) {
  d_->update_all("binstatus", int64_t{status}, binname);
}

void BinMonitorStorage::updateHolder(const std::string& binname, int32_t holder) {
  d_->update_all("holder", int64_t{holder}, binname);
}

void BinMonitorStorage::updateConnectionStatus(const std::string& binname, uint32_t status) {
  // Stored as the signed 32-bit pattern, like every write of this column.
  d_->update_all("connection_status", int64_t{static_cast<int32_t>(status)}, binname);
}

void BinMonitorStorage::clear() {
  try {
    d_->remove_all(Condition());
  } catch (const std::exception& e) {
    QLM_LOG(error, "clear", e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "Unexpected exception, clear");
  }
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
