// Additive schema synchronisation of one table (see schema_sync.h).
#include "schema_sync.h"

#include <algorithm>
#include <ctime>

namespace qlm {
namespace utils {
namespace db {

// Brings one table of an open database in step with its TableDecl by one of four ways: create it,
// rebuild it, add columns, or leave it. syncTable drives this in a single transaction: it reads
// the file's columns, sorts them into declared, kept and missing, and picks the way. The helpers
// above it build the SQL text from quoted names, fixed type words and literal defaults. rebuild
// and syncTable fill a SyncResult, which syncReport turns into log texts without touching the
// database.
const char* const kSyncNewTable = "new table created";
const char* const kSyncInSync = "table and storage is already in sync.";
const char* const kSyncColumnsAdded = "new columns added";
const char* const kSyncRecreated = "old table dropped and recreated";

namespace {

struct FileColumn {
  std::string name;
  std::string type;
  bool notNull = false;
  bool hasDefault = false;
  int pk = 0;  // position in the primary key, 0 when not part of it
};

std::vector<FileColumn> fileColumns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?)");
  q.bind(1, table);
  std::vector<FileColumn> out;
  while (q.executeStep()) {
    FileColumn c;
    c.name = q.getColumn(0).getString();
    c.type = q.getColumn(1).getString();
    c.notNull = q.getColumn(2).getInt() != 0;
    c.hasDefault = q.getColumn(3).getInt() != 0;
    c.pk = q.getColumn(4).getInt();
    out.push_back(std::move(c));
  }
  return out;
}

bool tableExists(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  q.bind(1, table);
  return q.executeStep();
}

// SQL text, not a value: '' is the empty string literal as pasted into a statement.
const char* defaultLiteral(ColumnType t) { return t == ColumnType::Text ? "''" : "0"; }

bool isKey(const TableDecl& decl, const std::string& column) {
  return std::find(decl.key.begin(), decl.key.end(), column) != decl.key.end();
}

// For binmonitor this gives "binname" TEXT PRIMARY KEY NOT NULL and "binstatus" INTEGER NOT NULL
// DEFAULT 0. The default is what lets ALTER TABLE add a NOT NULL column to a table with rows.
std::string columnSql(const TableDecl& decl, const ColumnDecl& c) {
  std::string sql = quoteName(c.name) + (c.type == ColumnType::Text ? " TEXT" : " INTEGER");
  if (decl.key.size() == 1 && decl.key[0] == c.name) return sql + " PRIMARY KEY NOT NULL";
  // Part of a key of several columns: createSql writes the PRIMARY KEY clause for it at the end of
  // the table.
  if (isKey(decl, c.name)) return sql + " NOT NULL";
  return sql + " NOT NULL DEFAULT " + defaultLiteral(c.type);
}

// The type of a kept column, reduced to its SQLite affinity so that no text
// from the file is pasted into our statements.
std::string affinityOf(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // The order of the tests decides, as in SQLite's own affinity rules: "FLOATING POINT" contains
  // INT and so becomes INTEGER, while "VARCHAR(20)" becomes TEXT.
  if (type.find("INT") != std::string::npos) return "INTEGER";
  if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos)
    return "TEXT";
  if (type.empty() || type.find("BLOB") != std::string::npos) return "BLOB";
  if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
      type.find("DOUB") != std::string::npos)
    return "REAL";
  return "NUMERIC";
}

// The table name is separate from the declaration so that rebuild can create the same table under
// a temporary name. Kept columns come last, without NOT NULL, so an insert that names only
// declared columns leaves them NULL.
std::string createSql(const TableDecl& decl, const std::string& tableName, const std::vector<FileColumn>& kept) {
  std::string sql = "CREATE TABLE " + quoteName(tableName) + " (";
  bool first = true;
  for (const auto& c : decl.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += columnSql(decl, c);
  }
  for (const auto& k : kept) sql += ", " + quoteName(k.name) + " " + affinityOf(k.type);
  // A key of one column is already marked in columnSql, and SQLite refuses a second PRIMARY KEY.
  // The clause follows key order, not column order: for Block it is ("order_id", "id") although id
  // is declared first.
  if (decl.key.size() > 1) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < decl.key.size(); ++i) sql += (i ? ", " : "") + quoteName(decl.key[i]);
    sql += ")";
  }
  return sql + ")";
}

void createIndexes(SQLite::Database& db, const TableDecl& decl) {
  for (const auto& index : decl.indexes) {
    std::string columns;
    for (const auto& c : index.columns) columns += (columns.empty() ? "" : ", ") + quoteName(c);
    db.exec("CREATE INDEX IF NOT EXISTS " + quoteName(index.name) + " ON " + quoteName(decl.name) + " (" + columns +
            ")");
  }
}

// The pointer leads into the given vector and holds only while that vector is unchanged.
const FileColumn* findColumn(const std::vector<FileColumn>& columns, const std::string& name) {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// A table name for the old table that no table of the file has yet.
std::string unusedBackupName(SQLite::Database& db, const std::string& table) {
  const std::string base = table + ".backup.at." + std::to_string(std::time(nullptr));
  std::string name = base;
  // Tries the plain name first, then the same name with ".1", ".2" and so on, until one is free.
  for (int n = 1; tableExists(db, name); ++n) name = base + "." + std::to_string(n);
  return name;
}

// A declared column's value in an old row, as a rebuild copies it: NULL and
// a missing column give the column's default.
std::string copiedValue(const ColumnDecl& c, const std::vector<FileColumn>& existing) {
  if (!findColumn(existing, c.name)) return defaultLiteral(c.type);
  return "COALESCE(" + quoteName(c.name) + ", " + defaultLiteral(c.type) + ")";
}

// The declared key's values of the old rows, as a rebuild copies them.
std::string keyExpressions(const TableDecl& decl, const std::vector<FileColumn>& existing) {
  // Looping over the key outside keeps key order. The same expressions serve the clash search and
  // the copy's filter, so both see a NULL and a stored default as the same key.
  std::string out;
  for (const auto& k : decl.key) {
    for (const auto& c : decl.columns) {
      if (c.name == k) out += (out.empty() ? "" : ", ") + copiedValue(c, existing);
    }
  }
  return out;
}

// Keys that two or more old rows share, as "value,value" texts.
std::vector<std::string> clashingKeys(SQLite::Database& db, const TableDecl& decl, const std::string& keys) {
  SQLite::Statement q(db, "SELECT " + keys + " FROM " + quoteName(decl.name) + " GROUP BY " + keys +
                              " HAVING count(*) > 1");
  std::vector<std::string> out;
  while (q.executeStep()) {
    std::string key;
    // The joined text is for the log; the copy's filter compares the key columns themselves.
    for (int i = 0; i < q.getColumnCount(); ++i) key += (i ? "," : "") + q.getColumn(i).getString();
    out.push_back(std::move(key));
  }
  return out;
}

// Runs inside syncTable's transaction. The order matters: clashes are counted and rows copied
// while the old table still has its name, which must then be freed before the new table can take
// it.
void rebuild(SQLite::Database& db, const TableDecl& decl, const std::vector<FileColumn>& existing,
             const std::vector<FileColumn>& kept, SyncResult& result) {
  const std::string temp = decl.name + "__rebuild";
  std::string into;
  std::string from;
  for (const auto& c : decl.columns) {
    if (!into.empty()) {
      into += ", ";
      from += ", ";
    }
    into += quoteName(c.name);
    // Both lists grow in step, since the INSERT pairs columns with expressions by position.
    from += copiedValue(c, existing);
  }
  for (const auto& k : kept) {
    into += ", " + quoteName(k.name);
    from += ", " + quoteName(k.name);
  }
  const std::string keys = keyExpressions(decl, existing);
  result.clashingKeys = clashingKeys(db, decl, keys);
  // A plain insert: a key clash that slipped through fails the whole sync
  // instead of silently replacing a row.
  std::string copy = "INSERT INTO " + quoteName(temp) + " (" + into + ") SELECT " + from + " FROM " + quoteName(decl.name);
  // Leaves out every row of a shared key, not just the extras: of old keys A, A, B only B is
  // copied.
  if (!result.clashingKeys.empty()) {
    copy += " WHERE (" + keys + ") IN (SELECT " + keys + " FROM " + quoteName(decl.name) + " GROUP BY " + keys +
            " HAVING count(*) = 1)";
  }
  db.exec("DROP TABLE IF EXISTS " + quoteName(temp));
  db.exec(createSql(decl, temp, kept));
  db.exec(copy);
  // SQLite reports the rows of the latest INSERT, UPDATE or DELETE, so the count is taken right
  // after the copy.
  result.rowsCopied = db.getChanges();
  if (result.clashingKeys.empty()) {
    // Dropping the table drops its indexes too, which frees their names for createIndexes.
    db.exec("DROP TABLE " + quoteName(decl.name));
  } else {
    result.backupTable = unusedBackupName(db, decl.name);
    // Counts the whole old table, including rows that were also copied to the new one.
    result.backupRows = db.execAndGet("SELECT count(*) FROM " + quoteName(decl.name)).getInt64();
    db.exec("ALTER TABLE " + quoteName(decl.name) + " RENAME TO " + quoteName(result.backupTable));
    // Index names are the file's own: the backup gives up the declared ones.
    for (const auto& index : decl.indexes) db.exec("DROP INDEX IF EXISTS " + quoteName(index.name));
  }
  db.exec("ALTER TABLE " + quoteName(temp) + " RENAME TO " + quoteName(decl.name));
  result.rebuilt = true;
}

}  // namespace

SyncResult syncTable(SQLite::Database& db, const TableDecl& decl) {
  SyncResult result;
  // Rolls back in its destructor unless commit was reached, so an exception from a later step
  // undoes the earlier ones.
  SQLite::Transaction tx(db);
  if (!tableExists(db, decl.name)) {
    db.exec(createSql(decl, decl.name, {}));
    createIndexes(db, decl);
    tx.commit();
    result.outcome = kSyncNewTable;
    return result;
  }

  const std::vector<FileColumn> existing = fileColumns(db, decl.name);
  std::vector<FileColumn> kept;
  std::vector<const ColumnDecl*> missing;
  bool needsRebuild = false;
  for (const auto& f : existing) {
    bool declared = false;
    for (const auto& c : decl.columns) declared = declared || c.name == f.name;
    if (declared) {
      // A plain TEXT PRIMARY KEY counts here as well: SQLite reports it as allowing NULL.
      if (!f.notNull) needsRebuild = true;  // it may hold NULLs our readers refuse
      continue;
    }
    kept.push_back(f);
    if (f.notNull && !f.hasDefault) needsRebuild = true;  // our inserts would fail
  }
  for (const auto& c : decl.columns) {
    if (!findColumn(existing, c.name)) missing.push_back(&c);
  }
  std::vector<FileColumn> fileKey;
  for (const auto& f : existing)
    if (f.pk > 0) fileKey.push_back(f);
  std::sort(fileKey.begin(), fileKey.end(), [](const FileColumn& a, const FileColumn& b) { return a.pk < b.pk; });
  if (fileKey.size() != decl.key.size()) needsRebuild = true;
  // Skipped when the sizes differ, which keeps the index within decl.key.
  for (size_t i = 0; !needsRebuild && i < fileKey.size(); ++i) needsRebuild = fileKey[i].name != decl.key[i];

  for (const auto& k : kept) result.keptColumns.push_back(k.name);
  // Comes before the missing columns, because a rebuilt table already has them.
  if (needsRebuild) {
    rebuild(db, decl, existing, kept, result);
    result.outcome = kSyncRecreated;
  } else if (!missing.empty()) {
    for (const ColumnDecl* c : missing) {
      // A missing key column cannot get here: the file's key would differ and force a rebuild. So
      // each added column carries a default.
      db.exec("ALTER TABLE " + quoteName(decl.name) + " ADD COLUMN " + columnSql(decl, *c));
    }
    result.outcome = kSyncColumnsAdded;
  } else {
    result.outcome = kSyncInSync;
  }
  // Must follow the changes above, as an index may name a column just added, and a rebuilt table
  // starts without its declared indexes.
  createIndexes(db, decl);
  tx.commit();
  return result;
}

SyncReport syncReport(const std::string& table, const SyncResult& result) {
  constexpr size_t kKeysShown = 20;  // a log line names at most this many keys
  SyncReport report;
  if (result.rebuilt) report.rowsKept = "SyncSchema " + table + " rows kept: " + std::to_string(result.rowsCopied);
  if (!result.clashingKeys.empty()) {
    std::string keys;
    for (size_t i = 0; i < result.clashingKeys.size() && i < kKeysShown; ++i) {
      keys += (i ? "; " : "") + result.clashingKeys[i];
    }
    // With 23 clashing keys the line shows 20 and ends in "; and 3 more".
    if (result.clashingKeys.size() > kKeysShown) {
      keys += "; and " + std::to_string(result.clashingKeys.size() - kKeysShown) + " more";
    }
    report.clash = "SyncSchema " + table + " rows share a key (" + keys + "): they are left out of the new table; the old table with all its " +
                   std::to_string(result.backupRows) + " rows is kept as \"" + result.backupTable + "\"";
  }
  if (!result.keptColumns.empty()) {
    std::string names;
    for (const auto& c : result.keptColumns) names += (names.empty() ? "" : ",") + c;
    report.keptColumns = "SyncSchema " + table + " kept columns unknown to this version: " + names;
  }
  return report;
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
