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
//    and takes the old one's place, all in one transaction;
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
  int64_t rowsCopied = 0;  // rows carried over by a rebuild
};

// Throws SQLite::Exception on a database error; the table is then as before.
SyncResult syncTable(SQLite::Database& db, const TableDecl& decl);

}  // namespace db
}  // namespace utils
}  // namespace qlm
