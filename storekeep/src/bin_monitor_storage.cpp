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
  SQLite::Database open() const {
    return SQLite::Database(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBinBusyTimeoutMs);
  }

  // Forgets what the cache holds for `binname`, or everything when empty.
  // Called under mutex_ before every write.
  void forget(const std::string& binname);
  // Forgets everything when any connection (this storage's own statements,
  // another storage on the file, a tool, the plug-in) has committed to the
  // file since the last look; whether the cache may be used. Under mutex_.
  bool cacheValidLocked();

  const std::string path_;
  std::mutex mutex_;  // guards the file and the cache: one statement of this storage at a time
  // The rows read by name, and the names found absent (null), since the last
  // write through this storage that could change them, and since the file
  // last changed: the proxy writes the table through this storage, but the
  // bin-monitor plug-in writes its own table of the file and a second
  // storage or a tool may write this one, so every read looks at the file's
  // change counter first (a read of the file's header, far cheaper than the
  // connection a read opens; no connection is kept) and any commit to the
  // file empties the cache.
  std::unordered_map<std::string, std::unique_ptr<BinDO>> byName_;
  int64_t dataVersion_ = -1;  // the file change counter at the last look; -1 unknown
  uint64_t fileId_ = 0;       // the file's inode at the last look
};

bool BinMonitorStorage::impl::cacheValidLocked() {
  // The header of a database in rollback-journal mode (format bytes 18 and
  // 19 both 1) carries the file change counter at offset 24, which every
  // committed write of any connection increments. Read it before the row,
  // so that a commit after this look changes it for the next read. A file
  // in WAL mode does not keep the counter up to date: then nothing is kept.
  int64_t version = -1;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char header[28];
    struct stat st;
    if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && ::fstat(fd, &st) == 0 &&
        header[18] == 1 && header[19] == 1) {
      const uint32_t counter = (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) |
                               (uint32_t{header[26]} << 8) | uint32_t{header[27]};
      // A file put in the place of the one read before starts afresh.
      version = static_cast<int64_t>(counter);
      if (static_cast<uint64_t>(st.st_ino) != fileId_) byName_.clear();
      fileId_ = static_cast<uint64_t>(st.st_ino);
    }
    ::close(fd);
  }
  if (version < 0 || version != dataVersion_) byName_.clear();
  dataVersion_ = version;
  return version >= 0;
}

void BinMonitorStorage::impl::forget(const std::string& binname) {
  if (binname.empty())
    byName_.clear();
  else
    byName_.erase(binname);
}

BinMonitorStorage::impl::impl(const std::string& path) : path_(path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  SQLite::Database db = open();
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
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    SQLite::Database db = open();
    std::string sql = "SELECT " + columnList<BinDO>() + " FROM " + quoteName(RecordTable<BinDO>::kName);
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    SQLite::Statement q(db, sql);
    bindValues(q, where.values);
    while (q.executeStep()) rows.push_back(readRecord<BinDO>(q));
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_all", path_, RecordTable<BinDO>::kName, e.what());
    rows.clear();
  }
  return rows;
}

std::unique_ptr<BinDO> BinMonitorStorage::impl::get_pointer(const std::string& binname) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool cacheValid = cacheValidLocked();
    auto cached = byName_.find(binname);
    if (cached != byName_.end()) return cached->second ? std::make_unique<BinDO>(*cached->second) : nullptr;
    SQLite::Database db = open();
    SQLite::Statement q(db, "SELECT " + columnList<BinDO>() + " FROM " + quoteName(RecordTable<BinDO>::kName) +
                                " WHERE " + keyCondition<BinDO>());
    q.bind(1, binname);
    std::unique_ptr<BinDO> row;
    if (q.executeStep()) row = std::make_unique<BinDO>(readRecord<BinDO>(q));
    // A failed read above leaves the cache as it was.
    if (!cacheValid) return row;
    if (byName_.size() >= kMaxCachedBins) byName_.clear();
    byName_[binname] = row ? std::make_unique<BinDO>(*row) : nullptr;
    return row;
  } catch (const std::exception& e) {
    QLM_LOG(error, "get_pointer", path_, RecordTable<BinDO>::kName, e.what());
  }
  return nullptr;
}

void BinMonitorStorage::impl::remove_all(const Condition& where) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    forget(std::string());
    SQLite::Database db = open();
    std::string sql = "DELETE FROM " + quoteName(RecordTable<BinDO>::kName);
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    SQLite::Statement q(db, sql);
    bindValues(q, where.values);
    q.exec();
  } catch (const std::exception& e) {
    QLM_LOG(error, "remove_all", path_, RecordTable<BinDO>::kName, e.what());
  }
}

void BinMonitorStorage::impl::replace(const BinDO& bin) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    forget(bin.binname);
    SQLite::Database db = open();
    std::string marks;
    for (size_t i = 0; i < tableDecl<BinDO>().columns.size(); ++i) marks += i ? ",?" : "?";
    SQLite::Statement q(db, "INSERT OR REPLACE INTO " + quoteName(RecordTable<BinDO>::kName) + " (" +
                                columnList<BinDO>() + ") VALUES (" + marks + ")");
    bindRecord(q, bin);
    q.exec();
  } catch (const std::exception& e) {
    QLM_LOG(error, "replace", path_, RecordTable<BinDO>::kName, e.what());
  }
}

void BinMonitorStorage::impl::update_all(const char* column, SqlValue value, const std::string& binname) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    forget(binname);
    SQLite::Database db = open();
    SQLite::Statement q(db, "UPDATE " + quoteName(RecordTable<BinDO>::kName) + " SET " + quoteName(column) +
                                "=? WHERE " + keyCondition<BinDO>());
    bindValues(q, {std::move(value), binname});
    q.exec();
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
