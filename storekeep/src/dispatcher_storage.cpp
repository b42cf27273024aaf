// Opening of orders.sqlite (schema check, recovery of a damaged file) and
// the record operations of DispatcherStorage.
#include <algorithm>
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

DispatcherStorage::impl::impl(const std::string& path) : path_(path) {
  std::vector<Synced> synced;
  try {
    openConnection();
    synced = syncSchema();
  } catch (const SQLite::Exception& e) {
    QLM_LOG(error, "Failed to create sqlite_db handle: ", e.what());
    if (!isDamaged(e)) throw;
    recover();
    return;
  } catch (const std::exception& e) {
    QLM_LOG(error, "Failed to create sqlite_db handle: ", e.what());
    throw;
  }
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

void DispatcherStorage::impl::openConnection() {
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
       {&tableDecl<OrderDO>(), &tableDecl<BlockDO>(), &tableDecl<RobotDO>(), &tableDecl<SimpleOrderDO>()}) {
    out.push_back({decl->name, syncTable(*db_, *decl)});
  }
  return out;
}

void DispatcherStorage::impl::recover() {
  // Close the damaged file before moving it with its -wal and -shm files (a
  // -wal left behind would be replayed into the new database). Closing must
  // not checkpoint the -wal into the damaged file nor delete it: the backup
  // keeps both as they were.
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

void DispatcherStorage::saveOrderDO(const OrderDO& order) { d_->replace(order); }
void DispatcherStorage::saveBlockDO(const BlockDO& block) { d_->replace(block); }
void DispatcherStorage::saveRobotDO(const RobotDO& robot) { d_->replace(robot); }

void DispatcherStorage::saveSimpleOrderDO(const SimpleOrderDO& simpleOrder) {
  QLM_LOG(info, "saveto DB", simpleOrder.id);
  d_->replace(simpleOrder);
}

std::unique_ptr<RobotDO> DispatcherStorage::getRobot(const std::string& id) {
  return d_->get_pointer<RobotDO>({id});
}

bool DispatcherStorage::containsRobot(const std::string& id) { return d_->get_pointer<RobotDO>({id}) != nullptr; }

void DispatcherStorage::deleteRobot(const std::string& id) { d_->remove<RobotDO>({id}); }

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

void DispatcherStorage::markOrderComplete(const std::string& id) {
  d_->updateById<OrderDO, bool>({id}, &OrderDO::complete, true);
}

void DispatcherStorage::terminateSimpleOrderUnloadOrder(const std::string& id) {
  d_->updateById<SimpleOrderDO, bool>({id}, &SimpleOrderDO::unload_terminate, true);
}

void DispatcherStorage::clear() {
  d_->remove_all<BlockDO>();
  d_->remove_all<OrderDO>();
  d_->remove_all<RobotDO>();
  d_->remove_all<SimpleOrderDO>();
}

void DispatcherStorage::clearOldOrders(const int64_t& before) {
  d_->remove_all<OrderDO>(endedBefore(before));
  // Only blocks whose order is gone or ended: the blocks of an order that
  // is still running are needed to recover it after a restart.
  d_->remove_all<BlockDO>(Condition{
      "\"update_time\"<? AND NOT EXISTS (SELECT 1 FROM \"Order\" AS o WHERE o.\"id\"=\"Block\".\"order_id\" "
      "AND o.\"state\"!=? AND o.\"state\"!=?)",
      {before, std::string(kStateFinished), std::string(kStateStopped)},
      {}});
}

void DispatcherStorage::clearOldSimpleOrders(const int64_t& before) {
  d_->remove_all<SimpleOrderDO>(endedBefore(before));
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
