// Brings one table of a database file in line with its declared schema at
// start, without losing rows:
//  - a missing table is created;
//  - missing columns are added (every declared non-key column has a
//    default, so ALTER TABLE ADD COLUMN always works);
//  - columns the declaration lacks are kept (a file written by a newer
//    version keeps that version's data);
//  - a table whose key differs, or which cannot take our rows as it is
//    (a kept column that is NOT NULL without default, a declared column
//    that allows NULL), is rebuilt: a new table is filled with the old rows
//    and takes the old one's place, all in one transaction. Rows of the old
//    table that share a key (possible when it had another key or none) are
//    never merged nor dropped: they stay out of the new table, and the old
//    table is kept whole under a backup name for the operator to resolve;
//  - declared indexes are created when missing.
// The outcome texts are the ones the start-up log has always shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "record_tables.h"

namespace qlm {
namespace utils {
namespace db {

extern const char* const kSyncNewTable;     // "new table created"
extern const char* const kSyncInSync;       // "table and storage is already in sync."
extern const char* const kSyncColumnsAdded; // "new columns added"
extern const char* const kSyncRecreated;    // "old table dropped and recreated"

struct SyncResult {
  std::string outcome;
  std::vector<std::string> keptColumns;  // columns of the file the declaration lacks
  bool rebuilt = false;
  int64_t rowsCopied = 0;  // rows carried over by a rebuild, as inserted
  // A rebuild that met rows sharing a key: those keys (values joined with
  // ","), the name the old table is kept under and its row count.
  std::vector<std::string> clashingKeys;
  std::string backupTable;
  int64_t backupRows = 0;
};

// Throws SQLite::Exception on a database error; the table is then as before.
SyncResult syncTable(SQLite::Database& db, const TableDecl& decl);

// The lines a start-up log writes for a synchronised table after its
// outcome line: the rows a rebuild kept, the clash it met, the columns kept.
// Empty texts are not written.
struct SyncReport {
  std::string rowsKept;      // info
  std::string clash;         // error
  std::string keptColumns;   // info
};
SyncReport syncReport(const std::string& table, const SyncResult& result);

}  // namespace db
}  // namespace utils
}  // namespace qlm
