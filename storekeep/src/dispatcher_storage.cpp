// Opening of orders.sqlite (schema check, recovery of a damaged file), the
// queue of writes and its commits, and the record operations of
// DispatcherStorage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "dispatcher_storage_impl.h"
#include "schema_sync.h"
#include "storage_paths.h"

namespace qlm {
namespace utils {
namespace db {

namespace {

constexpr int kBusyTimeoutMs = 2000;

// The queue is compacted once this many of its entries are superseded and
// they are half of it.
constexpr size_t kMinCompaction = 256;

const char* const kStateFinished = "FINISHED";
const char* const kStateStopped = "STOPPED";

// A damaged file, as opposed to one that is busy, locked or not readable.
bool isDamaged(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// `base`, or `base`.1, `base`.2 ... when a backup of that name exists.
std::string unusedPath(const std::string& base) {
  std::error_code ec;
  std::string candidate = base;
  for (int n = 1; std::filesystem::exists(candidate, ec) || std::filesystem::exists(candidate + "-wal", ec); ++n) {
    candidate = base + "." + std::to_string(n);
  }
  return candidate;
}

// Moves `from` to `to`; copies and then deletes when a rename is not
// possible. `from` is deleted only once the copy is complete. Throws when
// the file cannot be saved.
void moveFile(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  fs::rename(from, to, ec);
  if (!ec) return;
  std::error_code copyEc;
  fs::copy_file(from, to, fs::copy_options::none, copyEc);
  std::error_code sizeEc;
  if (copyEc || fs::file_size(from, sizeEc) != fs::file_size(to, sizeEc) || sizeEc) {
    throw std::runtime_error("cannot back up " + from + " to " + to + ": " +
                             (copyEc ? copyEc.message() : ec.message()));
  }
  fs::remove(from, ec);
  if (ec) throw std::runtime_error("cannot remove " + from + " after backing it up: " + ec.message());
}

// Failures that pass once the disk has room or the file can be reached
// again: the change is kept and tried again. Any other failure is the
// change's own and would fail every time.
bool isTransient(const SQLite::Exception& e) {
  switch (e.getErrorCode() & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Rows of one table whose field values the storage remembers; past this
// many it forgets them all and learns them again from the next sets.
constexpr size_t kMaxKnownRows = 20000;

// Prepared statements kept per connection; past this many (texts built
// from many different conditions) the cache starts again.
constexpr size_t kMaxPreparedStatements = 128;

const char* const kWriteFailed = "orders database write failed: ";
const char* const kWritesWorkAgain = "orders database writes work again";

// The command journal beside the orders file: "<name>.commands.sqlite" for
// "<name>.sqlite", else "<path>.commands".
std::string journalPathOf(const std::string& path) {
  const std::string suffix = ".sqlite";
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path.substr(0, path.size() - suffix.size()) + ".commands" + suffix;
  }
  return path + ".commands";
}

// The journal's write-ahead log is copied into its file (checkpointed) once
// it holds this many pages, by the checkpoint thread; commits go on into the
// log meanwhile. The log starts again from its beginning with the first
// commit after a checkpoint that copied all of it, so commits that follow
// each other without a pause can outrun the thread: at the second bound the
// committing connection checkpoints itself (as SQLite does by default). A
// log that grew beyond the size limit anyway (a long reader) is cut back to
// it when it starts again.
constexpr int kJournalCheckpointPages = 256;
constexpr int kJournalCheckpointInPlacePages = 1000;
constexpr int64_t kJournalSizeLimit = 8 * 1024 * 1024;

// The journal's log file is grown once, when the journal opens, to hold
// the frames of this many pages: those it collects until the checkpoint
// thread is asked, and some room for the commits made while it copies them.
constexpr int kJournalLogReservedPages = kJournalCheckpointPages + 64;
// A log frame: its header and one page.
constexpr int64_t kWalFrameHeader = 24;
constexpr int64_t kWalHeader = 32;

// Grows the file at `path` to `size` bytes, when it is shorter, by
// writing zeros after its end, and syncs it. Blocks that were written
// once are overwritten later without changing the file's size or layout,
// so syncing them needs no sync of the file system's own journal (see
// reserveJournalLog). Leaves an absent file absent. Throws with the reason
// when the file cannot be grown; what was written stays (zeros after the
// end of a log are never read as frames).
void growWithZeros(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(errno));
  if (st.st_size >= size) return;
  static const std::vector<char> zeros(64 * 1024, 0);
  for (int64_t at = st.st_size; at < size;) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(zeros.size())));
    const ssize_t n = ::pwrite(fd, zeros.data(), chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot grow " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    at += n;
  }
  if (::fdatasync(fd) != 0) throw std::runtime_error("cannot sync " + path + ": " + std::strerror(errno));
}

// Rows whose state is neither FINISHED nor STOPPED.
Condition stateNotEnded() {
  return Condition{"\"state\"!=? AND \"state\"!=?", {std::string(kStateFinished), std::string(kStateStopped)}, {}};
}

// Rows changed before `before` whose state is STOPPED or FINISHED.
Condition endedBefore(int64_t before) {
  return Condition{"\"update_time\"<? AND (\"state\"=? OR \"state\"=?)",
                   {before, std::string(kStateStopped), std::string(kStateFinished)},
                   {}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

DispatcherStorage::impl::impl(const std::string& path)
    : path_(path), bound_(kWriteQueueBound), journalPath_(journalPathOf(path)) {
  std::vector<Synced> synced;
  bool recovered = false;
  try {
    openConnection();
    synced = syncSchema();
  } catch (const SQLite::Exception& e) {
    QLM_LOG(error, "Failed to create sqlite_db handle: ", e.what());
    if (!isDamaged(e)) throw;
    recover();
    recovered = true;
  } catch (const std::exception& e) {
    QLM_LOG(error, "Failed to create sqlite_db handle: ", e.what());
    throw;
  }
  // The places go on from the highest one in either file, so that a
  // command stored now comes after every command stored or carried out.
  const int64_t applied =
      db_->execAndGet("SELECT ifnull(max(\"seq\"),0) FROM \"CommandApplied\"").getInt64();
  appliedInBatch_ = applied;
  appliedCommitted_.store(applied);
  journalReadyLocked();
  lastSeq_ = std::max({lastSeq_, applied,
                       db_->execAndGet("SELECT ifnull(max(\"seq\"),0) FROM \"Command\"").getInt64()});
  journalUpkeep_ = std::thread([this] { journalUpkeepLoop(); });
  if (recovered) return;
  QLM_LOG_TEXT(info, "Table count: " + std::to_string(synced.size()));
  std::sort(synced.begin(), synced.end(), [](const Synced& a, const Synced& b) { return a.table < b.table; });
  for (const auto& s : synced) {
    QLM_LOG_TEXT(info, "SyncSchema " + s.table + " " + s.result.outcome);
    const SyncReport report = syncReport(s.table, s.result);
    if (!report.rowsKept.empty()) QLM_LOG_TEXT(info, report.rowsKept);
    if (!report.clash.empty()) QLM_LOG_TEXT(error, report.clash);
    if (!report.keptColumns.empty()) QLM_LOG_TEXT(info, report.keptColumns);
  }
}

DispatcherStorage::impl::~impl() {
  stopJournalUpkeep();
  if (journal_) sqlite3_wal_hook(journal_->getHandle(), nullptr, nullptr);
  statements_.clear();
  journalInsert_.reset();
  journalPrune_.reset();
}

void DispatcherStorage::impl::openJournalConnection() {
  journalInsert_.reset();
  journalPrune_.reset();
  journal_.reset();
  journal_ = std::make_unique<SQLite::Database>(
      journalPath_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, kBusyTimeoutMs);
  const std::string mode = journal_->execAndGet("PRAGMA journal_mode=WAL").getString();
  if (mode != "wal") QLM_LOG(warning, "journal_mode", journalPath_, mode);
  // Each commit is synced before it returns. The log is not checkpointed by
  // the committing connection: that copy and its two syncs would delay the
  // command that happens to commit the 1,000th page. The commit hook asks
  // the checkpoint thread instead (and checkpoints in place only when
  // commits outrun the thread).
  journal_->exec("PRAGMA synchronous=FULL");
  journal_->exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit));
  sqlite3_wal_hook(journal_->getHandle(), &impl::journalCommitted, this);
  syncTable(*journal_, tableDecl<CommandDO>());
  reserveJournalLog();
}

// A command's commit appends its frames to the log and syncs the log
// (fdatasync). When the frames grow the file, that sync must also make
// the file's new size and blocks durable, which on a journaling file
// system (ext4) waits for a commit of the file system's own journal: that
// commit is shared with every other file being written on the disk, and
// under load it takes tens or hundreds of milliseconds, while the command's
// client waits. When the frames overwrite blocks the file already had, the
// sync writes those blocks and flushes the disk, nothing else. The log is
// written from its beginning again after each complete checkpoint and is
// never cut below journal_size_limit, so it is grown here once, with zeros,
// to the size it reaches between two checkpoints: from then on commits
// write in place. The durability of a command is that of the same sync as
// before. Zeros after the log's last frame are never read as frames (a
// frame is taken only with the log's salt and a valid checksum), so a log
// with frames not yet checkpointed is grown like an empty one. Under the
// journal's write lock, so that no other connection appends meanwhile. A
// log that cannot be grown (a full disk, the lock busy) is only logged:
// commits then append as before.
void DispatcherStorage::impl::reserveJournalLog() {
  try {
    const int64_t pageSize = journal_->execAndGet("PRAGMA page_size").getInt64();
    const int64_t size = kWalHeader + kJournalLogReservedPages * (kWalFrameHeader + pageSize);
    SQLite::Transaction writeLock(*journal_, SQLite::TransactionBehavior::IMMEDIATE);
    growWithZeros(journalPath_ + "-wal", size);
  } catch (const std::exception& e) {
    QLM_LOG(warning, "journal log not grown", journalPath_, e.what());
  }
}

// After each commit of the journal, on the committing thread: `frames`
// pages are in the log.
int DispatcherStorage::impl::journalCommitted(void* self, sqlite3* db, const char*, int frames) {
  if (frames < kJournalCheckpointPages) return SQLITE_OK;
  if (frames >= kJournalCheckpointInPlacePages) {
    // A failure here is the next commit's to see; the command is synced.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto* storage = static_cast<impl*>(self);
  {
    std::lock_guard<std::mutex> lock(storage->upkeepMutex_);
    if (storage->checkpointAsked_ || storage->upkeepStop_) return SQLITE_OK;
    storage->checkpointAsked_ = true;
  }
  storage->upkeepWake_.notify_one();
  return SQLITE_OK;
}

void DispatcherStorage::impl::journalUpkeepLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(upkeepMutex_);
      upkeepWake_.wait(lock, [this] { return checkpointAsked_ || upkeepStop_; });
      if (upkeepStop_) return;
      checkpointAsked_ = false;
    }
    try {
      checkpointJournal();
    } catch (const std::exception& e) {
      QLM_LOG(error, "journal checkpoint", journalPath_, e.what());
    } catch (...) {
      QLM_LOG(error, "journal checkpoint", journalPath_, "unknown failure");
    }
  }
}

// A passive checkpoint on a connection of its own: it copies the logged
// pages into the journal file and syncs it, without taking the write lock,
// so commands commit into the log meanwhile; the next commit after a
// complete copy starts the log again from its beginning. A command is
// synced in the log when its commit returns, so a checkpoint that fails, or
// never runs, loses nothing: the log grows until one succeeds, and opening
// the file replays it. The connection is opened under journalMutex_, so it
// never opens a file that is being moved aside (a damaged journal).
void DispatcherStorage::impl::checkpointJournal() {
  std::unique_ptr<SQLite::Database> connection;
  {
    std::lock_guard<std::mutex> lock(journalMutex_);
    if (!journal_) return;
    connection = std::make_unique<SQLite::Database>(journalPath_, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
  }
  // Closing this connection must neither checkpoint again nor touch the log.
  sqlite3_db_config(connection->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection->exec("PRAGMA synchronous=FULL");
  int logged = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(connection->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                           &copied);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    QLM_LOG(error, "journal checkpoint", journalPath_, sqlite3_errmsg(connection->getHandle()));
  }
}

void DispatcherStorage::impl::stopJournalUpkeep() {
  {
    std::lock_guard<std::mutex> lock(upkeepMutex_);
    upkeepStop_ = true;
  }
  upkeepWake_.notify_all();
  if (journalUpkeep_.joinable()) journalUpkeep_.join();
}

// Opened like orders.sqlite, a damaged file moved aside with its -wal and
// -shm files and started afresh; but a journal that cannot be opened for
// writing (no permission, busy) does not stop the storage: the failure is
// logged, each command is refused with it, and the next command tries to
// open the journal again. Rows up to the stored place are carried out
// already and are deleted. Under journalMutex_ (or in the constructor).
bool DispatcherStorage::impl::journalReadyLocked() {
  if (journalInsert_) return true;
  for (int attempt = 0;; ++attempt) {
    try {
      openJournalConnection();
      static const std::string insertSql = "INSERT INTO " + quoteName(RecordTable<CommandDO>::kName) + " (" +
                                           columnList<CommandDO>() + ") VALUES (?,?,?)";
      auto insert = std::make_unique<SQLite::Statement>(*journal_, insertSql);
      journalPrune_ = std::make_unique<SQLite::Statement>(
          *journal_, "DELETE FROM " + quoteName(RecordTable<CommandDO>::kName) + " WHERE \"seq\"<=?");
      lastSeq_ =
          std::max(lastSeq_, journal_->execAndGet("SELECT ifnull(max(\"seq\"),0) FROM \"Command\"").getInt64());
      const int64_t applied = appliedCommitted_.load();
      {
        StatementReset reset(*journalPrune_);
        journalPrune_->bind(1, applied);
        journalPrune_->exec();
      }
      prunedUpTo_ = applied;
      journalInsert_ = std::move(insert);
      return true;
    } catch (const SQLite::Exception& e) {
      journalFailure_ = e.what();
      QLM_LOG(error, "Failed to open the command journal", journalPath_, e.what());
      if (!isDamaged(e) || attempt > 0) break;
      if (journal_) sqlite3_db_config(journal_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      journalPrune_.reset();
      journal_.reset();
      try {
        const std::string backup = unusedPath(journalPath_ + ".backup.at." + std::to_string(nowSeconds()));
        moveFile(journalPath_ + "-wal", backup + "-wal");
        moveFile(journalPath_ + "-shm", backup + "-shm");
        moveFile(journalPath_, backup);
        QLM_LOG_TEXT(error, "Command journal corrupted! Backed up to " + backup + " Creating new file...");
      } catch (const std::exception& moveError) {
        journalFailure_ = moveError.what();
        QLM_LOG(error, "Failed to back up the damaged command journal", journalPath_, moveError.what());
        break;
      }
    } catch (const std::exception& e) {
      journalFailure_ = e.what();
      QLM_LOG(error, "Failed to open the command journal", journalPath_, e.what());
      break;
    }
  }
  journalPrune_.reset();
  journal_.reset();
  return false;
}

void DispatcherStorage::impl::openConnection() {
  statements_.clear();
  db_.reset();
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  db_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                                           kBusyTimeoutMs);
  QLM_LOG_TEXT(info, "OPENDB");
  const std::string mode = db_->execAndGet("PRAGMA journal_mode=WAL").getString();
  if (mode != "wal") QLM_LOG(warning, "journal_mode", path_, mode);
}

std::vector<DispatcherStorage::impl::Synced> DispatcherStorage::impl::syncSchema() {
  std::vector<Synced> out;
  for (const TableDecl* decl :
       {&tableDecl<OrderDO>(), &tableDecl<BlockDO>(), &tableDecl<RobotDO>(), &tableDecl<SimpleOrderDO>(),
        &tableDecl<CommandDO>(), &tableDecl<CommandAppliedDO>()}) {
    out.push_back({decl->name, syncTable(*db_, *decl)});
  }
  return out;
}

void DispatcherStorage::impl::recover() {
  // Close the damaged file before moving it with its -wal and -shm files (a
  // -wal left behind would be replayed into the new database). Closing must
  // not checkpoint the -wal into the damaged file nor delete it: the backup
  // keeps both as they were.
  statements_.clear();
  if (db_) sqlite3_db_config(db_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db_.reset();
  const std::string backup = unusedPath(path_ + ".backup.at." + std::to_string(nowSeconds()));
  try {
    moveFile(path_ + "-wal", backup + "-wal");
    moveFile(path_ + "-shm", backup + "-shm");
    moveFile(path_, backup);
  } catch (const std::exception& e) {
    QLM_LOG(error, "Failed to back up the damaged database", path_, e.what());
    throw;
  }
  QLM_LOG_TEXT(error, "Database corrupted! Backed up to " + backup + " Creating new db file...");
  openConnection();
  syncSchema();
}

// ---------------------------------------------------------------------------
// Writes

SQLite::Statement& DispatcherStorage::impl::prepared(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    if (statements_.size() >= kMaxPreparedStatements) statements_.clear();
    it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(*db_, sql)).first;
  }
  SQLite::Statement& q = *it->second;
  q.reset();
  q.clearBindings();
  return q;
}

void DispatcherStorage::impl::clearQueueLocked() {
  pending_.clear();
  dead_ = 0;
  slots_.clear();
  rowEpochs_.clear();
}

void DispatcherStorage::impl::queueLocked(const char* tag, const char* table, std::function<void()> op,
                                          const Target& target) {
  Change change{tag, table, std::move(op), std::string(), 0, epoch_};
  if (target.row.empty()) {
    // A change of many rows: no field set queued before it may pass it.
    ++epoch_;
    slots_.clear();
    change.epoch = epoch_;
  } else if (target.field.empty()) {
    ++rowEpochs_[target.row];
  } else {
    auto row = rowEpochs_.find(target.row);
    change.rowEpoch = row == rowEpochs_.end() ? 0 : row->second;
    change.slot = target.row + '\x1f' + target.field;
    auto slot = slots_.find(change.slot);
    if (slot != slots_.end() && slot->second.rowEpoch == change.rowEpoch && slot->second.epoch == epoch_) {
      Change& superseded = pending_[slot->second.index];
      if (superseded.apply) {
        superseded.apply = nullptr;
        ++dead_;
      }
    }
    slots_[change.slot] = Slot{pending_.size(), change.rowEpoch, epoch_};
  }
  pending_.push_back(std::move(change));
  compactLocked();
}

void DispatcherStorage::impl::compactLocked() {
  if (dead_ < kMinCompaction || dead_ * 2 < pending_.size()) return;
  std::deque<Change> live;
  for (Change& change : pending_) {
    if (change.apply) live.push_back(std::move(change));
  }
  pending_.swap(live);
  dead_ = 0;
  slots_.clear();
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Change& change = pending_[i];
    if (!change.slot.empty() && change.epoch == epoch_) slots_[change.slot] = Slot{i, change.rowEpoch, change.epoch};
  }
}

std::string DispatcherStorage::impl::flushLocked() {
  while (pending_.size() > dead_) {
    size_t i = 0;
    bool transient = true;
    std::string reason;
    try {
      // The place a dropped command's change stores counts once committed.
      appliedInBatch_ = appliedCommitted_.load();
      SQLite::Transaction transaction(*db_);
      for (; i < pending_.size(); ++i) {
        if (pending_[i].apply) pending_[i].apply();
      }
      transaction.commit();
      appliedCommitted_.store(appliedInBatch_);
      clearQueueLocked();
      return std::string();
    } catch (const SQLite::Exception& e) {
      transient = isTransient(e);
      reason = e.what();
    } catch (const std::exception& e) {
      transient = false;
      reason = e.what();
    }
    const Change& failed = pending_[std::min(i, pending_.size() - 1)];
    if (transient || i >= pending_.size()) {
      if (!failing_.load()) QLM_LOG(error, failed.tag, path_, failed.table, reason);
      return reason;
    }
    QLM_LOG(error, failed.tag, path_, failed.table, reason);
    // Dropped in place: the places of the queued field sets stay valid.
    pending_[i].apply = nullptr;
    ++dead_;
    // What the dropped change was to give its row is not what the row holds.
    known_.clear();
  }
  clearQueueLocked();
  return std::string();
}

std::string DispatcherStorage::impl::probeLocked() {
  try {
    SQLite::Transaction transaction(*db_);
    db_->exec("INSERT INTO \"Command\" (\"seq\",\"text\",\"receive_time\") VALUES (-1,'',0)");
    db_->exec("DELETE FROM \"Command\" WHERE \"seq\"=-1");
    transaction.commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

void DispatcherStorage::impl::noteFlush(const std::string& failureText) {
  const bool failed = !failureText.empty();
  const bool was = failing_.exchange(failed);
  if (failed && !was) QLM_LOG_TEXT(error, kWriteFailed + failureText);
  if (!failed && was) QLM_LOG_TEXT(info, kWritesWorkAgain);
}

void DispatcherStorage::impl::checkDataVersionLocked() {
  if (versionChecked_) return;
  versionChecked_ = true;
  int64_t version = -1;
  try {
    SQLite::Statement& q = prepared("PRAGMA data_version");
    StatementReset reset(q);
    if (q.executeStep()) version = q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    QLM_LOG(warning, "data_version", path_, e.what());
  }
  if (version < 0 || version != dataVersion_) known_.clear();
  dataVersion_ = version;
}

bool DispatcherStorage::impl::knownLocked(const char* table, const Target& target, const std::string& value) {
  checkDataVersionLocked();
  auto& rows = known_[table];
  auto row = rows.find(target.row);
  if (row == rows.end()) {
    if (rows.size() >= kMaxKnownRows) rows.clear();
    row = rows.emplace(target.row, std::vector<std::pair<std::string, std::string>>()).first;
  }
  for (auto& field : row->second) {
    if (field.first != target.field) continue;
    if (field.second == value) return true;
    field.second = value;
    return false;
  }
  row->second.emplace_back(target.field, value);
  return false;
}

void DispatcherStorage::impl::forgetLocked(const char* table, const Target& target) {
  auto rows = known_.find(table);
  if (rows == known_.end()) return;
  if (target.row.empty()) {
    known_.erase(rows);
  } else {
    rows->second.erase(target.row);
  }
}

bool DispatcherStorage::impl::write(const char* tag, const char* table, std::function<void()> op,
                                    const Target& target, const std::string* value) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::write");
  std::string failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    const bool unchanged = value && !target.field.empty() && knownLocked(table, target, *value);
    if (!unchanged) {
      if (!value) forgetLocked(table, target);
      queueLocked(tag, table, std::move(op), target);
    }
    if (holder_ == std::this_thread::get_id()) return true;
    // Nothing queued while commits fail: try the file as commitWrites does.
    failed = unchanged && pending_.size() == dead_ && failing_.load() ? probeLocked() : flushLocked();
    failure_ = failed;
    versionChecked_ = false;
  }
  timer.log();
  noteFlush(failed);
  return failed.empty();
}

void DispatcherStorage::impl::holdWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  holder_ = std::this_thread::get_id();
}

bool DispatcherStorage::impl::commitWrites() {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::commitWrites");
  std::string failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    if (holder_ == std::this_thread::get_id()) holder_ = std::thread::id();
    failed = pending_.size() == dead_ && failing_.load() ? probeLocked() : flushLocked();
    failure_ = failed;
    versionChecked_ = false;
  }
  timer.log();
  noteFlush(failed);
  return failed.empty();
}

std::string DispatcherStorage::impl::failure() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) return failure_;
  }
  std::lock_guard<std::mutex> lock(journalMutex_);
  return journalFailure_;
}

size_t DispatcherStorage::impl::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size() - dead_;
}

bool DispatcherStorage::impl::backlogged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size() - dead_ >= bound_;
}

void DispatcherStorage::impl::setBound(size_t bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = bound;
}

bool DispatcherStorage::impl::journalCommand(const std::string& text, const std::function<void(int64_t)>& stored) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::journalCommand");
  if (failing_.load()) {
    // While the orders file refuses commits, commands are refused too (the
    // pass could not store what they change): try it again first.
    std::string failed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed = pending_.size() == dead_ ? probeLocked() : flushLocked();
      failure_ = failed;
      versionChecked_ = false;
    }
    noteFlush(failed);
    if (!failed.empty()) return false;
  }
  JournalEntry entry{&text, &stored};
  std::vector<JournalEntry*> batch;
  {
    std::unique_lock<std::mutex> queue(journalQueueMutex_);
    journalQueue_.push_back(&entry);
    journalQueueWake_.wait(queue, [&] { return entry.done || !journalStoring_; });
    if (!entry.done) {
      // This caller stores every command waiting now, its own among them.
      journalStoring_ = true;
      batch.assign(journalQueue_.begin(), journalQueue_.end());
      journalQueue_.clear();
    }
  }
  if (!batch.empty()) {
    // The batch's callers are released however the store ends, an escaping
    // exception included (they then return not stored); the journal's lock
    // is given back before the queue's is taken.
    struct Release {
      impl* self;
      const std::vector<JournalEntry*>& batch;
      ~Release() {
        {
          // The other callers may return (and their entries end) from here on.
          std::lock_guard<std::mutex> queue(self->journalQueueMutex_);
          for (JournalEntry* waiting : batch) waiting->done = true;
          self->journalStoring_ = false;
        }
        self->journalQueueWake_.notify_all();
      }
    } release{this, batch};
    std::lock_guard<std::mutex> lock(journalMutex_);
    timer.mark("lock");
    storeJournalBatchLocked(batch);
  } else {
    timer.mark("lock");  // stored by another caller's commit
  }
  if (entry.error) std::rethrow_exception(entry.error);
  return entry.ok;
}

void DispatcherStorage::impl::storeJournalBatchLocked(const std::vector<JournalEntry*>& batch) {
  if (!journalReadyLocked()) return;
  const int64_t applied = appliedCommitted_.load();
  try {
    SQLite::Transaction transaction(*journal_);
    if (applied > prunedUpTo_) {
      StatementReset reset(*journalPrune_);
      journalPrune_->bind(1, applied);
      journalPrune_->exec();
    }
    CommandDO row;
    row.seq = lastSeq_;
    row.receive_time = nowSeconds();
    for (const JournalEntry* waiting : batch) {
      ++row.seq;
      row.text = *waiting->text;
      StatementReset reset(*journalInsert_);
      journalInsert_->clearBindings();
      bindRecord(*journalInsert_, row);
      journalInsert_->exec();
    }
    transaction.commit();
    prunedUpTo_ = std::max(prunedUpTo_, applied);
    journalFailure_.clear();
  } catch (const std::exception& e) {
    journalFailure_ = e.what();
    for (size_t i = 0; i < batch.size(); ++i) {
      QLM_LOG(error, "journalCommand", journalPath_, RecordTable<CommandDO>::kName, journalFailure_);
    }
    return;
  }
  for (JournalEntry* waiting : batch) {
    waiting->ok = true;
    ++lastSeq_;
    if (!*waiting->stored) continue;
    try {
      (*waiting->stored)(lastSeq_);
    } catch (...) {
      waiting->error = std::current_exception();
    }
  }
}

bool DispatcherStorage::impl::dropCommand(int64_t seq) {
  return write("dropCommand", RecordTable<CommandDO>::kName, [this, seq] {
    // A row an earlier version stored in this file goes with its changes.
    static const std::string removeSql =
        "DELETE FROM " + quoteName(RecordTable<CommandDO>::kName) + " WHERE \"seq\"=?";
    {
      SQLite::Statement& q = prepared(removeSql);
      StatementReset reset(q);
      q.bind(1, seq);
      q.exec();
    }
    static const std::string markSql = "INSERT INTO " + quoteName(RecordTable<CommandAppliedDO>::kName) +
                                       " (\"id\",\"seq\") VALUES (1,?) ON CONFLICT (\"id\") DO UPDATE SET "
                                       "\"seq\"=max(\"seq\",excluded.\"seq\")";
    SQLite::Statement& q = prepared(markSql);
    StatementReset reset(q);
    q.bind(1, seq);
    q.exec();
    appliedInBatch_ = std::max(appliedInBatch_, seq);
  }, Target{rowKey<CommandDO>({std::to_string(seq)}), std::string()});
}

std::vector<CommandDO> DispatcherStorage::impl::journaledCommands() {
  // Rows an earlier version stored in orders.sqlite come first (their
  // places are lower than any in the journal).
  std::vector<CommandDO> commands = get_all<CommandDO>(Condition{{}, {}, "\"seq\""});
  int64_t applied = 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    applied = dbLocked().execAndGet("SELECT ifnull(max(\"seq\"),0) FROM \"CommandApplied\"").getInt64();
  } catch (const std::exception& e) {
    QLM_LOG(error, "journaledCommands", path_, RecordTable<CommandAppliedDO>::kName, e.what());
    return {};
  }
  try {
    std::lock_guard<std::mutex> lock(journalMutex_);
    if (!journalReadyLocked()) return {};
    static const std::string sql = "SELECT " + columnList<CommandDO>() + " FROM " +
                                   quoteName(RecordTable<CommandDO>::kName) + " WHERE \"seq\">? ORDER BY \"seq\"";
    SQLite::Statement q(*journal_, sql);
    q.bind(1, applied);
    while (q.executeStep()) commands.push_back(readRecord<CommandDO>(q));
  } catch (const std::exception& e) {
    QLM_LOG(error, "journaledCommands", journalPath_, RecordTable<CommandDO>::kName, e.what());
    return {};
  }
  std::stable_sort(commands.begin(), commands.end(),
                   [](const CommandDO& a, const CommandDO& b) { return a.seq < b.seq; });
  return commands;
}

bool DispatcherStorage::impl::clearJournal() {
  try {
    std::lock_guard<std::mutex> lock(journalMutex_);
    if (!journalReadyLocked()) return false;
    journal_->exec("DELETE FROM " + quoteName(RecordTable<CommandDO>::kName));
    return true;
  } catch (const std::exception& e) {
    QLM_LOG(error, "clear", journalPath_, RecordTable<CommandDO>::kName, e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Accessors

DispatcherStorage::DispatcherStorage(const std::string& path) : d_(std::make_unique<impl>(path)) {}
DispatcherStorage::~DispatcherStorage() = default;

DispatcherStorage& DispatcherStorage::instance() {
  static DispatcherStorage storage(ordersDatabasePath());
  return storage;
}

std::unique_ptr<DispatcherStorage> DispatcherStorage::openAt(const std::string& path) {
  return std::unique_ptr<DispatcherStorage>(new DispatcherStorage(path));
}

const std::string& DispatcherStorage::path() const { return d_->path(); }

DispatcherStorage& dispatcherStorage() { return DispatcherStorage::instance(); }

DB& DB::instance(const std::string& name) {
  static DB orders;
  static DB other;
  return name == "orders.sqlite" ? orders : other;
}

// ---------------------------------------------------------------------------
// Records

bool DispatcherStorage::saveOrderDO(const OrderDO& order) { return d_->replace(order); }
bool DispatcherStorage::saveBlockDO(const BlockDO& block) { return d_->replace(block); }
bool DispatcherStorage::saveRobotDO(const RobotDO& robot) { return d_->replace(robot); }

bool DispatcherStorage::saveSimpleOrderDO(const SimpleOrderDO& simpleOrder) {
  QLM_LOG(info, "saveto DB", simpleOrder.id);
  return d_->replace(simpleOrder);
}

std::unique_ptr<RobotDO> DispatcherStorage::getRobot(const std::string& id) {
  return d_->get_pointer<RobotDO>({id});
}

bool DispatcherStorage::containsRobot(const std::string& id) { return d_->get_pointer<RobotDO>({id}) != nullptr; }

bool DispatcherStorage::deleteRobot(const std::string& id) { return d_->remove<RobotDO>({id}); }

std::vector<BlockDO> DispatcherStorage::getBlockDOsByOrderId(const std::string& orderId) {
  return d_->get_all<BlockDO>(Condition{"\"order_id\"=?", {orderId}, "rowid"});
}

std::vector<OrderDO> DispatcherStorage::getRecoveryOrders() { return d_->get_all<OrderDO>(stateNotEnded()); }

std::vector<SimpleOrderDO> DispatcherStorage::recoverySimpleOrders() {
  return d_->get_all<SimpleOrderDO>(stateNotEnded());
}

std::vector<OrderDO> DispatcherStorage::getRunningOrders() {
  return d_->get_all<OrderDO>(Condition{"\"state\"=?", {std::string("RUNNING")}, {}});
}

std::vector<OrderDO> DispatcherStorage::getToBeDispatchedOrders() {
  return d_->get_all<OrderDO>(Condition{"\"state\"=?", {std::string("TOBEDISPATCHED")}, {}});
}

std::vector<OrderDO> DispatcherStorage::getUnfinishedOrders() {
  return d_->get_all<OrderDO>(Condition{
      "\"state\" IN (?,?,?,?)",
      {std::string("NONE"), std::string("CREATED"), std::string("RUNNING"), std::string("WAITING")},
      {}});
}

std::vector<OrderDO> DispatcherStorage::getEndedOrdersByExternalId(const std::string& externalId) {
  return d_->get_all<OrderDO>(Condition{"\"external_id\"=? AND (\"state\"=? OR \"state\"=?)",
                                        {externalId, std::string(kStateFinished), std::string(kStateStopped)},
                                        "\"id\""});
}

bool DispatcherStorage::markOrderComplete(const std::string& id) {
  return d_->updateById<OrderDO, bool>({id}, &OrderDO::complete, true);
}

bool DispatcherStorage::terminateSimpleOrderUnloadOrder(const std::string& id) {
  return d_->updateById<SimpleOrderDO, bool>({id}, &SimpleOrderDO::unload_terminate, true);
}

bool DispatcherStorage::clear() {
  bool ok = d_->remove_all<BlockDO>();
  ok = d_->remove_all<OrderDO>() && ok;
  ok = d_->remove_all<RobotDO>() && ok;
  ok = d_->remove_all<SimpleOrderDO>() && ok;
  ok = d_->remove_all<CommandDO>() && ok;
  return d_->clearJournal() && ok;
}

std::unique_ptr<OrderDO> DispatcherStorage::getOrder(const std::string& id) {
  return d_->get_pointer<OrderDO>({id});
}

std::unique_ptr<SimpleOrderDO> DispatcherStorage::getSimpleOrder(const std::string& id) {
  return d_->get_pointer<SimpleOrderDO>({id});
}

bool DispatcherStorage::journalCommand(const std::string& text, int64_t& seq) {
  return d_->journalCommand(text, [&seq](int64_t place) { seq = place; });
}

bool DispatcherStorage::journalCommand(const std::string& text, const std::function<void(int64_t)>& stored) {
  return d_->journalCommand(text, stored);
}

bool DispatcherStorage::dropCommand(int64_t seq) { return d_->dropCommand(seq); }

std::vector<CommandDO> DispatcherStorage::journaledCommands() { return d_->journaledCommands(); }

void DispatcherStorage::holdWrites() { d_->holdWrites(); }
bool DispatcherStorage::commitWrites() { return d_->commitWrites(); }
bool DispatcherStorage::writesFailing() const { return d_->failing(); }
std::string DispatcherStorage::writeFailure() { return d_->failure(); }
size_t DispatcherStorage::queuedWrites() { return d_->queued(); }
bool DispatcherStorage::writesBacklogged() { return d_->backlogged(); }
void DispatcherStorage::setWriteQueueBound(size_t bound) { d_->setBound(bound); }

bool DispatcherStorage::clearOldOrders(const int64_t& before) {
  bool ok = d_->remove_all<OrderDO>(endedBefore(before));
  // Only blocks whose order is gone or ended: the blocks of an order that
  // is still running are needed to recover it after a restart.
  return d_->remove_all<BlockDO>(Condition{
      "\"update_time\"<? AND NOT EXISTS (SELECT 1 FROM \"Order\" AS o WHERE o.\"id\"=\"Block\".\"order_id\" "
      "AND o.\"state\"!=? AND o.\"state\"!=?)",
      {before, std::string(kStateFinished), std::string(kStateStopped)},
      {}}) && ok;
}

bool DispatcherStorage::clearOldSimpleOrders(const int64_t& before) {
  return d_->remove_all<SimpleOrderDO>(endedBefore(before));
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
