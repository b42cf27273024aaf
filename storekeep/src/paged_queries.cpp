// Paged, sorted and filtered order and simple-order queries with their JSON
// replies. The statements are built here (where clause, sort column, page)
// and read row by row on the storage's connection; each statement holds
// the storage lock for itself, so a page, its total and its blocks are read
// at slightly different moments.
#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "dispatcher_storage_impl.h"
#include "record_json.h"
#include "storekeep/where_clause.h"

namespace qlm {
namespace utils {
namespace db {

namespace {

// Failure replies carry this under "code". Successful page replies have no "code" key, so its
// presence tells the two apart.
constexpr int kQueryFailureCode = 60001;

// Names of columns that a request may sort or filter by, taken from the table declaration. Column
// names cannot be bound as SQL parameters and must go into the text itself, so they are checked
// against this set. It is built once for each record type, on first use, and the returned
// reference stays valid until the program ends.
template <typename T>
const std::unordered_set<std::string>& allowedFields() {
  static const std::unordered_set<std::string> fields = [] {
    std::unordered_set<std::string> out;
    for (const auto& c : tableDecl<T>().columns) out.insert(c.name);
    // Kept for the rebuild after a restart only: the order lists neither
    // sort nor filter by it, as before it was stored.
    out.erase("priority");
    return out;
  }();
  return fields;
}

// The current time as YYYY-MM-DDThh:mm:ssZ (UTC).
std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The text is 20 characters for a four-digit year, plus the terminator, so it fits the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Without the replace handler, dump would throw on invalid UTF-8 while an earlier error is being
// reported. The reply is a single line, because an indent of -1 turns pretty printing off.
std::string failureReply(const std::string& message) {
  const nlohmann::json reply = {{"code", kQueryFailureCode}, {"created_on", utcTimestamp()}, {"msg", message}};
  // The message may quote stored or received bytes that are not UTF-8.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns the SQL text of the filter and appends its texts to values in the order appendWhere gave
// them. That order must be kept, because the values are matched to their placeholders by position.
std::string whereSql(const std::string& table, const std::string& where,
                     const std::unordered_set<std::string>& allowed, std::vector<SqlValue>& values) {
  std::string sql;
  std::vector<std::string> texts;
  appendWhere(parseWhereClause(where), sql, texts, table, allowed);
  for (auto& t : texts) values.emplace_back(std::move(t));
  return sql;
}

// SELECT <columns> FROM "T" [WHERE ...] ORDER BY "T"."f" [DESC], "T"."id" [DESC] LIMIT n OFFSET m ;
template <typename T>
SqlQuery buildPageSql(const std::string& table, int32_t page, int32_t size, const std::string& orderBy,
                      const std::string& order, const std::string& where,
                      const std::unordered_set<std::string>& allowed) {
  SqlQuery q;
  q.sql = "SELECT " + columnList<T>() + " FROM " + quoteName(table) + " ";
  q.sql += whereSql(table, where, allowed, q.values);
  // The name is converted before the check because the allowed set holds column names. An unknown
  // sort field throws, which the callers turn into a failure reply instead of falling back to a
  // default order.
  const std::string field = toSnakeCase(orderBy);
  if (!allowed.count(field)) throw std::runtime_error("InvalidField: " + table + "." + field);
  // Only the exact word "ascending" sorts upwards; anything else, such as "asc" or an empty text,
  // sorts downwards.
  const std::string direction = order == "ascending" ? "" : " DESC";
  q.sql += "ORDER BY " + quoteName(table) + "." + quoteName(field) + direction;
  // Rows with equal sort values keep one order, so pages neither repeat
  // nor skip rows.
  if (field != "id") q.sql += ", " + quoteName(table) + "." + quoteName("id") + direction;
  // 64-bit: (page - 1) * size does not overflow for any 32-bit page and size.
  const int64_t offset = std::max<int64_t>(0, (static_cast<int64_t>(page) - 1) * static_cast<int64_t>(size));
  // Pages count from 1: page 3 with size 20 gives (3 - 1) * 20 = 40 as offset. Page 0 would give
  // -20, which is raised to 0, so it returns the same rows as page 1. SQLite reads a negative
  // LIMIT as no limit, and a size of 0 gives an empty list.
  q.sql += " LIMIT " + std::to_string(size) + " OFFSET " + std::to_string(offset) + " ;";
  return q;
}

// Uses the same filter as the page but no LIMIT, so the total covers all matching rows and not
// just those on the page.
SqlQuery buildCountSql(const std::string& table, const std::string& where,
                       const std::unordered_set<std::string>& allowed) {
  SqlQuery q;
  q.sql = "SELECT count(*) FROM " + quoteName(table) + " ";
  q.sql += whereSql(table, where, allowed, q.values);
  q.sql += ";";
  return q;
}

// Builds the exception and leaves the throwing to the caller. The prefix is joined directly to
// "retcode=", so it must bring its own separator. The text ends up as "msg" in the failure reply.
std::runtime_error sqliteFailure(const char* what, const SQLite::Exception& e) {
  return std::runtime_error(std::string(what) + "retcode=" + std::to_string(e.getErrorCode()) +
                            ", sqlite3_errmsg: " + e.getErrorStr());
}

std::unique_ptr<SQLite::Statement> prepareStmt(const std::string& sql, SQLite::Database& db) {
  try {
    return std::make_unique<SQLite::Statement>(db, sql);
  } catch (const SQLite::Exception& e) {
    throw sqliteFailure("prepareStmt,", e);
  }
}

// The paged order list and getOrderJSONById share this condition, so both select an order's blocks
// in the same way.
Condition blocksOf(const std::string& orderId) { return Condition{"\"order_id\"=?", {orderId}, "rowid"}; }

}  // namespace

// Copies the rows out under the lock, so the callers build their JSON without holding it. The
// caller must not hold mutex_ already, because a std::mutex cannot be locked twice by one thread.
// An empty query returns no rows and touches neither lock nor database.
template <typename T>
std::vector<T> DispatcherStorage::impl::getAllNoORM(const SqlQuery& query) {
  std::vector<T> rows;
  if (query.sql.empty()) return rows;
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::getAllNoORM");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    // Declared after the lock guard, so the statement is finalized before the mutex is released,
    // also when an exception is thrown.
    std::unique_ptr<SQLite::Statement> stmt = prepareStmt(query.sql, *db_);
    bindValues(*stmt, query.values);
    try {
      while (stmt->executeStep()) rows.push_back(readRecord<T>(*stmt));
    } catch (const SQLite::Exception& e) {
      throw sqliteFailure("GetAllNoORM, ", e);
    }
  }
  timer.log();
  return rows;
}

// A result of -1 means there was no query to run, while 0 means that nothing matched. Locking
// works as in getAllNoORM.
int64_t DispatcherStorage::impl::countNoORM(const SqlQuery& query) {
  if (query.sql.empty()) return -1;
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::impl::countNoORM");
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.mark("lock");
    std::unique_ptr<SQLite::Statement> stmt = prepareStmt(query.sql, *db_);
    bindValues(*stmt, query.values);
    try {
      if (stmt->executeStep()) count = stmt->getColumn(0).getInt64();
    } catch (const SQLite::Exception& e) {
      throw sqliteFailure("countNoORM, ", e);
    }
  }
  timer.log();
  return count;
}

nlohmann::json DispatcherStorage::orderDocument(const std::string& id) { return d_->getOrderJSONById(id); }

// Gives JSON null both for an empty id and for an id without a row.
nlohmann::json DispatcherStorage::simpleOrderDocument(const std::string& id) {
  if (id.empty()) return nullptr;
  std::unique_ptr<SimpleOrderDO> row = getSimpleOrder(id);
  return row ? simpleOrderToJson(*row) : nlohmann::json();
}

// Reads the order and its blocks under one lock, so they belong to the same moment. Failures are
// logged and give null, just as a missing order does, so callers cannot tell these cases apart.
nlohmann::json DispatcherStorage::impl::getOrderJSONById(const std::string& id) {
  if (id.empty()) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<OrderDO> order = readByKeyLocked<OrderDO>({id});
    if (!order) return nullptr;
    nlohmann::json j = orderToJson(*order);
    j["blocks"] = nlohmann::json::array();
    // The lock is already held here, so the read goes through selectLocked; a helper that takes
    // mutex_ itself would deadlock.
    for (const auto& b : selectLocked<BlockDO>(blocksOf(id))) j["blocks"].push_back(blockToJson(b));
    return j;
  } catch (const std::exception& e) {
    QLM_LOG(error, "DB", "getOrderJSONById", e.what());
  } catch (...) {
    QLM_LOG(error, "DB", "getOrderJSONById", "Unknown exception");
  }
  return nullptr;
}

std::string DispatcherStorage::impl::selectOrderNoORM(int32_t page, int32_t size, const std::string& orderBy,
                                                      const std::string& order, const std::string& where) {
  try {
    QLM_LOG(info, "WhereClause", where);
    const SqlQuery pageSql = buildPageSql<OrderDO>("Order", page, size, orderBy, order, where, allowedFields<OrderDO>());
    QLM_LOG(info, "SQL", pageSql.sql);
    const std::vector<OrderDO> rows = getAllNoORM<OrderDO>(pageSql);
    const int64_t total = countNoORM(buildCountSql("Order", where, allowedFields<OrderDO>()));
    QLM_LOG(info, "ResultCnt", total);
    // The list starts as an explicit array so that a page without rows shows [] and not null.
    nlohmann::json reply = {{"total", total}, {"page", page}, {"size", size}, {"list", nlohmann::json::array()}};
    for (const auto& row : rows) {
      nlohmann::json item = orderToJson(row);
      item["blocks"] = nlohmann::json::array();
      // Blocks are fetched order by order: a full page of 20 orders needs 20 block queries besides
      // the page and the count.
      for (const auto& b : get_all<BlockDO>(blocksOf(row.id))) item["blocks"].push_back(blockToJson(b));
      reply["list"].push_back(std::move(item));
    }
    // This dump is strict and throws on stored text that is not UTF-8. It stays inside the try so
    // that the caller then gets a failure reply in place of the page.
    return reply.dump();
  } catch (const std::exception& e) {
    return failureReply(e.what());
  }
}

std::string DispatcherStorage::impl::selectSimpleOrderNoORM(int32_t page, int32_t size, const std::string& orderBy,
                                                            const std::string& order, const std::string& where) {
  try {
    QLM_LOG(info, "WhereClause", where);
    const SqlQuery pageSql = buildPageSql<SimpleOrderDO>("SimpleOrder", page, size, orderBy, order, where,
                                                         allowedFields<SimpleOrderDO>());
    QLM_LOG(info, "SQL", pageSql.sql);
    const std::vector<SimpleOrderDO> rows = getAllNoORM<SimpleOrderDO>(pageSql);
    const int64_t total = countNoORM(buildCountSql("SimpleOrder", where, allowedFields<SimpleOrderDO>()));
    QLM_LOG(info, "ResultCnt", total);
    nlohmann::json reply = {{"total", total}, {"page", page}, {"size", size}, {"list", nlohmann::json::array()}};
    for (const auto& row : rows) {
      nlohmann::json item = simpleOrderToJson(row);
      // Both keys are present in each item, and hold null when the id is empty or the order cannot
      // be read. Each call takes the lock itself, so no lock may be held around this loop.
      item["loadOrder"] = getOrderJSONById(row.load_order_id);
      item["unloadOrder"] = getOrderJSONById(row.unload_order_id);
      reply["list"].push_back(std::move(item));
    }
    return reply.dump();
  } catch (const std::exception& e) {
    return failureReply(e.what());
  }
}

// The inner function already answers for std::exception. The catch here covers other thrown types
// and anything thrown while that failure reply was being built.
std::string DispatcherStorage::selectOrder(int32_t page, int32_t size, std::string orderBy, std::string order,
                                           std::string where) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::selectOrder");
  try {
    return d_->selectOrderNoORM(page, size, orderBy, order, where);
  } catch (...) {
    return failureReply("Unknown exception");
  }
}

std::string DispatcherStorage::selectSimpleOrder(int32_t page, int32_t size, std::string orderBy, std::string order,
                                                 std::string where) {
  DBTimeLogger timer("qlm::utils::db::DispatcherStorage::selectSimpleOrder");
  try {
    return d_->selectSimpleOrderNoORM(page, size, orderBy, order, where);
  } catch (...) {
    return failureReply("Unknown exception");
  }
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
