// The inside of DispatcherStorage: the one connection to orders.sqlite, the
// lock that serialises every statement on it, the queue of writes not yet
// committed, and the guarded operations that every public operation is made
// of. Each guarded read times itself, takes the lock for its statement, and
// turns a std::exception into one error line (tag, file, table, reason) and
// an empty result.
//
// Writes: every change is queued and the queue is committed in one
// transaction, at once, or, for the thread that holds writes (the dispatch
// pass), when it commits them. A commit that fails for want of space or
// access keeps the whole queue and the next commit tries it again, so no
// change made in memory is lost while the disk is full; the storage reports
// itself failing until a commit succeeds. A change the database refuses for
// good (a constraint) is logged and dropped so that it cannot block the rest.
//
// The queue stays bounded while the file refuses writes: a field set
// supersedes the queued set of the same field of the same row (the later
// value is what the row ends with, so the earlier one is dropped and the
// later one queued last), unless another kind of change of that row (a
// whole-row replace, a removal, a computed update) or of many rows lies
// between them. What is left grows with the rows and fields changed, not
// with the passes that run while the disk is full. Past `bound_` changes
// the storage reports itself backlogged: it still queues and keeps every
// change, and its users stop making new ones (the dispatcher holds its
// pass, commands are refused) until a commit succeeds.
//
// A field set whose value is the one the field ends with once the queue is
// committed stores nothing, so it is not queued at all: the storage keeps,
// per row and field, the value that the last field set committed or queued
// (`known_`). Every change goes through this one connection, so the storage
// sees every writer of a field: a field set records its value, any other
// change of a row forgets that row's values, a change of many rows or a
// command forgets its table's, and a change dropped for good forgets them
// all. A commit that fails keeps the queue, so what is recorded stays true.
// A new storage (a restart) knows nothing and writes every first set. A
// change that another connection commits to the file (a tool, an operator)
// is seen by the file's data version, looked at before the first field set
// after each commit: then the storage forgets every value, and sets are
// written again.
//
// The command journal is a file of its own beside orders.sqlite, with its
// own connection and lock (`journalMutex_`), so that storing a command (and
// the sync of its commit) never waits for the pass's batch commit on
// orders.sqlite, nor commits the pass's queue. The pass records the place of
// the last command it carried out in orders.sqlite (table CommandApplied),
// in the transaction of the changes the command made; the journal keeps the
// rows after that place, and deletes the ones up to it once that commit is
// done (with the next command it stores). A restart carries out the rows
// after the stored place: nothing acknowledged is lost, nothing runs twice.
// The journal's log is checkpointed by a thread of the storage on a
// connection of its own, so a command's commit is its write into the log
// and one sync; the log file is grown once when the journal opens, so that
// the write lands in place and its sync waits for no file-system journal.
// Commands that arrive while a command's commit is being synced wait in a
// queue (`journalQueue_`), and the first of them to get its turn stores
// them all, in their order of arrival, in one transaction with one sync:
// a command waits for at most the sync in progress and its own, however
// many arrive together, and each caller returns once its command is synced.
//
// Lock order: `mutex_` and `journalMutex_` are never held together nor
// taken twice; code that holds `mutex_` calls only the *Locked helpers,
// never a guarded operation. `journalQueueMutex_` is never held with either
// of them. A journal caller's `stored` callback runs under `journalMutex_`,
// on the thread that stores its command (it takes its own queue's lock,
// nothing of ours).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <unordered_map>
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

// A field's value as the text the storage remembers it by: one field has
// one type, so equal texts are equal values.
inline const std::string& valueText(const std::string& value) { return value; }
template <typename M>
std::string valueText(M value) {
  static_assert(std::is_integral<M>::value, "a field set of a text or a whole number");
  return std::to_string(value);
}

// SQL text with its bound values.
struct SqlQuery {
  std::string sql;
  std::vector<SqlValue> values;
};

class DispatcherStorage::impl {
 public:
  explicit impl(const std::string& path);
  ~impl();

  const std::string& path() const { return path_; }

  // --- Guarded reads: one statement under the lock each.
  template <typename T>
  std::vector<T> get_all(const Condition& where);
  template <typename T>
  std::unique_ptr<T> get_pointer(std::vector<std::string> key);

  // What a queued change touches: a field set names its row and field, any
  // other change of one row names the row only, a change of many rows
  // names nothing.
  struct Target {
    std::string row;    // rowKey(), empty for many rows
    std::string field;  // empty unless a set of one field
  };
  template <typename T>
  static std::string rowKey(const std::vector<std::string>& key);

  // --- Queued writes. Each returns whether the change is committed, or
  // queued behind the holder's writes; false when the commit failed (the
  // change stays queued and is tried again).
  template <typename T>
  bool remove(std::vector<std::string> key);
  template <typename T>
  bool remove_all(const Condition& where = Condition());
  template <typename T>
  bool replace(const T& record);
  // Sets one member of the row with this key when it differs, stamping
  // update_time. A row that is not there when the change is committed is
  // logged as an error (with `tag`). A later set of the same member of the
  // same row supersedes it while both are queued.
  template <typename T, typename M>
  bool updateById(std::vector<std::string> key, M T::*member, M value, const char* tag = "updateById");
  // Reads the row with this key, lets `change` edit it (it returns whether
  // to write) and writes it back, when the change is committed.
  template <typename T, typename F>
  bool update(std::vector<std::string> key, const char* tag, F change);
  // Sets `state` of every block with this id whose state differs.
  bool updateBlockStateEverywhere(const std::string& blockId, const std::string& state);

  // Queues `op` (run under the lock inside the commit's transaction) and
  // commits unless this thread holds writes. `tag` and `table` name the
  // change in its failure line; `target` says what it may supersede.
  // `value`, given for a field set, is the value it gives the field: when
  // the field is known to end with it already, nothing is queued.
  bool write(const char* tag, const char* table, std::function<void()> op, const Target& target = Target(),
             const std::string* value = nullptr);
  void holdWrites();
  bool commitWrites();
  bool failing() const { return failing_.load(); }
  std::string failure();
  size_t queued();
  bool backlogged();
  void setBound(size_t bound);

  // --- The command journal.
  // Stores `text` in the journal (its own transaction and sync) with the
  // next place; false when it could not be stored, or while commits of
  // orders.sqlite fail (they are tried again first).
  bool journalCommand(const std::string& text, const std::function<void(int64_t)>& stored);
  // Queues, as a change of orders.sqlite, that the command at `seq` is
  // carried out.
  bool dropCommand(int64_t seq);
  // The journaled commands not carried out, oldest first.
  std::vector<CommandDO> journaledCommands();
  bool clearJournal();
  const std::string& journalPath() const { return journalPath_; }

  // --- Paged queries (paged_queries.cpp).
  std::string selectOrderNoORM(int32_t page, int32_t size, const std::string& orderBy, const std::string& order,
                               const std::string& where);
  std::string selectSimpleOrderNoORM(int32_t page, int32_t size, const std::string& orderBy,
                                     const std::string& order, const std::string& where);
  template <typename T>
  std::vector<T> getAllNoORM(const SqlQuery& query);
  int64_t countNoORM(const SqlQuery& query);
  nlohmann::json getOrderJSONById(const std::string& id);

  // Helpers for code that already holds `mutex_`; they throw.
  template <typename T>
  std::unique_ptr<T> readByKeyLocked(const std::vector<std::string>& key);
  template <typename T>
  void upsertLocked(const T& record);
  SQLite::Database& dbLocked() { return *db_; }

 private:
  struct Synced {
    std::string table;
    SyncResult result;
  };
  void openConnection();
  std::vector<Synced> syncSchema();
  void recover();
  // A command waiting for the journal's next commit, on its caller's stack.
  struct JournalEntry {
    const std::string* text;
    const std::function<void(int64_t)>* stored;
    bool done = false;  // its commit is over (guarded by journalQueueMutex_)
    bool ok = false;    // stored and synced
    std::exception_ptr error;  // what its `stored` threw, raised again on its caller's thread
  };
  // Stores the commands of `batch` in one transaction, in their order, and
  // then calls their `stored` in that order; sets each one's outcome.
  void storeJournalBatchLocked(const std::vector<JournalEntry*>& batch);
  // Opens the journal unless it is open; whether it is.
  bool journalReadyLocked();
  void openJournalConnection();
  // Grows the journal's log file so that commits overwrite it in place.
  void reserveJournalLog();
  // The journal's checkpoints, on a thread of their own (see
  // checkpointJournal in dispatcher_storage.cpp).
  static int journalCommitted(void* self, sqlite3* db, const char* name, int frames);
  void journalUpkeepLoop();
  void checkpointJournal();
  void stopJournalUpkeep();
  // Commits the queue; the failure text, empty on success. The failure line
  // of the change that failed (tag, file, table, reason) is written when the
  // storage was not failing already, so a retried commit logs once.
  std::string flushLocked();
  // Appends a change, dropping the queued field set it supersedes.
  void queueLocked(const char* tag, const char* table, std::function<void()> op, const Target& target);
  // Drops the superseded changes once they are half the queue, so the
  // queue's memory stays twice its live changes at most.
  void compactLocked();
  void clearQueueLocked();
  // A write that stores nothing, to learn whether a failing file takes
  // writes again when no change is queued (a refused command queues none).
  std::string probeLocked();
  void noteFlush(const std::string& failureText);
  // Whether the field of `target` ends with `value` already once the queue
  // is committed, so that setting it changes nothing; when not, records
  // `value` as what it ends with.
  bool knownLocked(const char* table, const Target& target, const std::string& value);
  // Forgets the values of the rows a change of `table` with `target` may
  // change.
  void forgetLocked(const char* table, const Target& target);
  // Forgets every value when another connection has committed to the file
  // since the last look.
  void checkDataVersionLocked();
  // The prepared statement for `sql`, reset and with no bindings; kept for
  // the life of the connection.
  SQLite::Statement& prepared(const std::string& sql);

  template <typename T>
  std::vector<T> selectLocked(const Condition& where);
  template <typename T>
  void writeByKeyLocked(const T& record);

  const std::string path_;
  // guards db_, statements_, the queue (pending_ to bound_), holder_,
  // failure_, lastSeq_, the known values (known_ to versionChecked_)
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;  // open from construction to destruction
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
  struct Change {
    const char* tag;
    const char* table;
    std::function<void()> apply;  // empty once superseded or dropped
    std::string slot;             // row and field of a field set, else empty
    uint64_t rowEpoch = 0;        // the row's epoch when queued
    uint64_t epoch = 0;           // epoch_ when queued
  };
  // The queued field set of one row's field, as long as nothing that it
  // must not pass has been queued after it.
  struct Slot {
    size_t index;       // in pending_
    uint64_t rowEpoch;  // rowEpochs_ of its row when queued
    uint64_t epoch;     // epoch_ when queued
  };
  std::deque<Change> pending_;                 // changes not yet committed, oldest first
  size_t dead_ = 0;                            // entries of pending_ without `apply`
  std::unordered_map<std::string, Slot> slots_;           // slot -> its live field set
  std::unordered_map<std::string, uint64_t> rowEpochs_;   // row -> other changes of it queued
  uint64_t epoch_ = 0;                         // changes of many rows queued
  size_t bound_;                               // live changes before the storage is backlogged
  std::thread::id holder_;                     // the thread whose writes wait for commitWrites
  std::string failure_;                        // why the last commit failed
  std::atomic<bool> failing_{false};
  // The place of the last command carried out: stored by the commit being
  // made (guarded by mutex_), and by the last commit that succeeded.
  int64_t appliedInBatch_ = 0;
  std::atomic<int64_t> appliedCommitted_{0};

  const std::string journalPath_;
  // guards journal_, its statements, lastSeq_, prunedUpTo_, journalFailure_
  std::mutex journalMutex_;
  std::unique_ptr<SQLite::Database> journal_;  // open from construction to destruction
  std::unique_ptr<SQLite::Statement> journalInsert_;
  std::unique_ptr<SQLite::Statement> journalPrune_;
  int64_t lastSeq_ = 0;     // the highest Command seq handed out
  int64_t prunedUpTo_ = 0;  // journal rows up to this place are deleted
  std::string journalFailure_;  // why the last journal write failed
  // The commands waiting for the journal's next commit, oldest first, and
  // whether a caller is storing a batch now: guarded by journalQueueMutex_.
  std::mutex journalQueueMutex_;
  std::condition_variable journalQueueWake_;
  std::deque<JournalEntry*> journalQueue_;
  bool journalStoring_ = false;
  // The checkpoint thread and what it is asked: guarded by upkeepMutex_,
  // taken last (the commit hook takes it under journalMutex_; the thread
  // holds no other lock with it).
  std::mutex upkeepMutex_;
  std::condition_variable upkeepWake_;
  bool checkpointAsked_ = false;
  bool upkeepStop_ = false;
  std::thread journalUpkeep_;
  // table -> row -> (field, value) of the field sets committed or queued
  // last, as text; at most kMaxKnownRows rows a table, then it starts again
  std::unordered_map<std::string,
                     std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>>
      known_;
  int64_t dataVersion_ = -1;      // the file's data version at the last look, -1 when unknown
  bool versionChecked_ = false;   // looked at since the last commit
};

// Resets a prepared statement when the scope ends, so that a read left
// half-stepped holds no snapshot of the file.
class StatementReset {
 public:
  explicit StatementReset(SQLite::Statement& q) : q_(q) {}
  ~StatementReset() {
    try {
      q_.reset();
    } catch (...) {
    }
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  SQLite::Statement& q_;
};

// ---------------------------------------------------------------------------
// Template definitions.

template <typename T>
std::unique_ptr<T> DispatcherStorage::impl::readByKeyLocked(const std::vector<std::string>& key) {
  static const std::string sql = "SELECT " + columnList<T>() + " FROM " + quoteName(RecordTable<T>::kName) +
                                 " WHERE " + keyCondition<T>();
  SQLite::Statement& q = prepared(sql);
  StatementReset reset(q);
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
  SQLite::Statement& q = prepared(sql);
  StatementReset reset(q);
  bindValues(q, where.values);
  std::vector<T> rows;
  while (q.executeStep()) rows.push_back(readRecord<T>(q));
  return rows;
}

template <typename T>
void DispatcherStorage::impl::writeByKeyLocked(const T& record) {
  static const std::string sql = [] {
    const TableDecl& decl = tableDecl<T>();
    std::string set;
    for (const auto& c : decl.columns) {
      if (!set.empty()) set += ',';
      set += quoteName(c.name) + "=?";
    }
    return "UPDATE " + quoteName(decl.name) + " SET " + set + " WHERE " + keyCondition<T>();
  }();
  SQLite::Statement& q = prepared(sql);
  StatementReset reset(q);
  int index = bindRecord(q, record);
  for (const auto& k : keyValues(record)) q.bind(index++, k);
  q.exec();
}

template <typename T>
void DispatcherStorage::impl::upsertLocked(const T& record) {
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
  SQLite::Statement& q = prepared(sql);
  StatementReset reset(q);
  bindRecord(q, record);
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
std::string DispatcherStorage::impl::rowKey(const std::vector<std::string>& key) {
  std::string row = RecordTable<T>::kName;
  for (const auto& k : key) {
    row += '\x1f';
    row += k;
  }
  return row;
}

template <typename T>
bool DispatcherStorage::impl::remove(std::vector<std::string> key) {
  const Target target{rowKey<T>(key), std::string()};
  return write("remove", RecordTable<T>::kName, [this, key] {
    static const std::string sql =
        "DELETE FROM " + quoteName(RecordTable<T>::kName) + " WHERE " + keyCondition<T>();
    SQLite::Statement& q = prepared(sql);
    StatementReset reset(q);
    int index = 1;
    for (const auto& k : key) q.bind(index++, k);
    q.exec();
  }, target);
}

template <typename T>
bool DispatcherStorage::impl::remove_all(const Condition& where) {
  return write("remove_all", RecordTable<T>::kName, [this, where] {
    std::string sql = "DELETE FROM " + quoteName(RecordTable<T>::kName);
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    SQLite::Statement q(*db_, sql);
    bindValues(q, where.values);
    q.exec();
  });
}

template <typename T>
bool DispatcherStorage::impl::replace(const T& record) {
  return write("replace", RecordTable<T>::kName, [this, record] { upsertLocked(record); },
               Target{rowKey<T>(keyValues(record)), std::string()});
}

template <typename T, typename F>
bool DispatcherStorage::impl::update(std::vector<std::string> key, const char* tag, F change) {
  Target target{rowKey<T>(key), std::string()};
  return write(tag, RecordTable<T>::kName, [this, key, tag, change]() mutable {
    std::unique_ptr<T> row = readByKeyLocked<T>(key);
    if (!row) {
      QLM_LOG(error, tag, path_, RecordTable<T>::kName, "no row " + key.back());
      return;
    }
    if (change(*row)) writeByKeyLocked(*row);
  }, target);
}

template <typename T, typename M>
bool DispatcherStorage::impl::updateById(std::vector<std::string> key, M T::*member, M value, const char* tag) {
  // The member pointer's bytes name the field: unique within T.
  std::string field(sizeof(member), '\0');
  std::memcpy(&field[0], &member, sizeof(member));
  Target target{rowKey<T>(key), std::move(field)};
  const std::string text = valueText(value);
  return write(tag, RecordTable<T>::kName, [this, key, tag, member, value] {
    std::unique_ptr<T> row = readByKeyLocked<T>(key);
    if (!row) {
      QLM_LOG(error, tag, path_, RecordTable<T>::kName, "no row " + key.back());
      return;
    }
    if ((*row).*member == value) return;
    (*row).*member = value;
    row->update_time = nowSeconds();
    writeByKeyLocked(*row);
  }, target, &text);
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
