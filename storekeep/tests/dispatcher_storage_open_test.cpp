// Opening orders.sqlite: the start-up lines, WAL, keeping rows across a
// reopen and across schema changes, and the recovery of a damaged file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fstream>
#include <regex>
#include <thread>

#include "storekeep/dispatcher_storage.h"
#include "utils/filesystem.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

using qlm::utils::db::DispatcherStorage;
using namespace storekeep_test;
using qlm_test::LogCapture;
using qlm_test::TempDir;
using qlm_test::readText;
using qlm_test::writeText;
using boost::log::trivial::error;
using boost::log::trivial::info;

namespace {

// The Order table as older versions created it (no defaults), with
// `extra` appended to its columns and `drop` left out.
std::string oldOrderTable(const std::string& extra, const std::string& drop = "") {
  const char* columns[] = {"\"id\" TEXT PRIMARY KEY NOT NULL", "\"state\" TEXT NOT NULL", "\"msg\" TEXT NOT NULL",
                           "\"complete\" INTEGER NOT NULL", "\"terminate_time\" INTEGER NOT NULL",
                           "\"create_time\" INTEGER NOT NULL", "\"receive_time\" INTEGER NOT NULL",
                           "\"current_block_index\" INTEGER NOT NULL", "\"block_id_list\" TEXT NOT NULL",
                           "\"type\" INTEGER NOT NULL", "\"vehicle\" TEXT NOT NULL", "\"key_route\" TEXT NOT NULL",
                           "\"group_name\" TEXT NOT NULL", "\"joinable\" INTEGER NOT NULL", "\"error\" TEXT NOT NULL",
                           "\"external_id\" TEXT NOT NULL", "\"execution_time_cost\" INTEGER NOT NULL",
                           "\"update_time\" INTEGER NOT NULL"};
  std::string sql = "CREATE TABLE \"Order\" (";
  bool first = true;
  for (const char* c : columns) {
    // The match includes both quotes and must sit at the start of the definition, so only a whole
    // column name counts: "update_time" drops that column, while a shorter "update" would drop
    // nothing.
    if (!drop.empty() && std::string(c).find("\"" + drop + "\"") == 0) continue;
    sql += (first ? "" : ", ") + std::string(c);
    // Cleared only after a column has been written, so leaving out the very first column does not
    // produce a leading comma.
    first = false;
  }
  // The extra column goes last, which leaves the positions of the standard columns as they are for
  // INSERT statements that list values without names.
  if (!extra.empty()) sql += ", " + extra;
  return sql + ");";
}

}  // namespace

TEST(DispatcherStorageOpen, FirstOpenLogsTablesAndReopenKeepsRows) {
  TempDir dir;
  const std::string path = dir.file("resources/db/orders.sqlite");
  {
    // This scope closes the first storage before the file is inspected and reopened, so the rows
    // found later come from disk and not from a live object.
    LogCapture capture;
    auto storage = DispatcherStorage::openAt(path);
    EXPECT_EQ(capture.messages(info),
              (std::vector<std::string>{"[Text][OPENDB]", "[Text][Table count: 6]",
                                        "[Text][SyncSchema Block new table created]",
                                        "[Text][SyncSchema Command new table created]",
                                        "[Text][SyncSchema CommandApplied new table created]",
                                        "[Text][SyncSchema Order new table created]",
                                        "[Text][SyncSchema Robot new table created]",
                                        "[Text][SyncSchema SimpleOrder new table created]"}));
    EXPECT_EQ(capture.lines()[1].function, "qlm::utils::db::DispatcherStorage::impl::impl");
    storage->saveOrderDO(fullOrder("o1"));
    storage->saveBlockDO(fullBlock("o1", "b1"));
  }
  // WAL mode is recorded in the database file itself, so it can still be read after the storage
  // that chose it has been closed.
  EXPECT_EQ(column(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // A fresh capture holds only the lines of the second opening, which lets the whole list be
  // compared, order included.
  LogCapture capture;
  auto storage = DispatcherStorage::openAt(path);
  const std::string inSync = " table and storage is already in sync.]";
  EXPECT_EQ(capture.messages(info),
            (std::vector<std::string>{"[Text][OPENDB]", "[Text][Table count: 6]", "[Text][SyncSchema Block" + inSync,
                                      "[Text][SyncSchema Command" + inSync,
                                      "[Text][SyncSchema CommandApplied" + inSync,
                                      "[Text][SyncSchema Order" + inSync, "[Text][SyncSchema Robot" + inSync,
                                      "[Text][SyncSchema SimpleOrder" + inSync}));
  const auto orders = storage->getRecoveryOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(same(orders[0], fullOrder("o1")));
  EXPECT_EQ(storage->getBlockDOsByOrderId("o1").size(), 1u);
  // Blocks are keyed by order and block id, and found by order id through an index.
  EXPECT_EQ(column(path, "SELECT name FROM pragma_table_info('Block') WHERE pk>0 ORDER BY pk"),
            (std::vector<std::string>{"order_id", "id"}));
  // The index is separate from the primary key and covers the order id alone, so the expected list
  // has a single column.
  EXPECT_EQ(column(path, "SELECT name FROM pragma_index_info('Block_order_id')"),
            std::vector<std::string>{"order_id"});
}

TEST(DispatcherStorageOpen, DefaultOrderStoresEmptyTextsAndZeros) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  storage->saveOrderDO(qlm::utils::db::OrderDO());
  const auto orders = storage->getRecoveryOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(same(orders[0], qlm::utils::db::OrderDO()));
  // The two type names are joined into one cell, "integer" and "text" giving "integertext". A
  // NULL, or a number stored as text, would change that string even if it were read back as an
  // equal value.
  EXPECT_EQ(column(path, "SELECT typeof(\"complete\") || typeof(\"msg\") FROM \"Order\""),
            std::vector<std::string>{"integertext"});
}

// Each case creates an Order table of a different shape, puts one row in it and lets the opening
// adapt it. The outcome text tells whether the table was extended or rebuilt; the row has to
// survive either way.
TEST(DispatcherStorageOpen, SchemaChangesKeepTheRows) {
  struct Case {
    const char* label;
    std::string orderDdl;
    const char* outcome;
  } cases[] = {
      {"extra nullable column", oldOrderTable("\"rank\" INTEGER"), "new columns added"},
      {"extra NOT NULL column", oldOrderTable("\"rank\" INTEGER NOT NULL"), "old table dropped and recreated"},
      {"missing column", oldOrderTable("", "update_time"), "new columns added"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("orders.sqlite");
    // The old table must exist before the storage opens the file, since it is the opening that
    // compares and changes the schema.
    exec(path, c.orderDdl);
    // The flags are read from the DDL text, so the INSERT below follows the case without extra
    // fields. The "missing column" case has neither name in it, and the two "rank" cases have
    // both.
    const bool hasPriority = c.orderDdl.find("rank") != std::string::npos;
    const bool hasUpdateTime = c.orderDdl.find("update_time") != std::string::npos;
    // The optional names and values are appended in the same order, update_time with 7 and then
    // rank with 9. Swapping one pair without the other would store the numbers in the wrong
    // columns.
    exec(path, std::string("INSERT INTO \"Order\" (\"id\",\"state\",\"msg\",\"complete\",\"terminate_time\","
                           "\"create_time\",\"receive_time\",\"current_block_index\",\"block_id_list\",\"type\","
                           "\"vehicle\",\"key_route\",\"group_name\",\"joinable\",\"error\",\"external_id\","
                           "\"execution_time_cost\"") +
                   (hasUpdateTime ? ",\"update_time\"" : "") + (hasPriority ? ",\"rank\"" : "") +
                   ") VALUES ('o1','RUNNING','m',0,0,5,0,0,'',0,'AGV','','',0,'','',0" +
                   (hasUpdateTime ? ",7" : "") + (hasPriority ? ",9" : "") + ")");
    LogCapture capture;
    auto storage = DispatcherStorage::openAt(path);
    // The text before the table name matters: the line for SimpleOrder reads "SyncSchema
    // SimpleOrder", so it does not match this search and index 0 is the Order line.
    EXPECT_EQ(capture.containing("SyncSchema Order ")[0], std::string("[Text][SyncSchema Order ") + c.outcome + "]")
        << c.label;
    auto orders = storage->getRecoveryOrders();
    ASSERT_EQ(orders.size(), 1u) << c.label;
    EXPECT_EQ(orders[0].vehicle, "AGV") << c.label;
    EXPECT_EQ(orders[0].create_time, 5) << c.label;
    // A column that the old table lacked reads as 0 for the rows that were already there.
    EXPECT_EQ(orders[0].update_time, hasUpdateTime ? 7 : 0) << c.label;
    // New rows go in, and the kept column keeps its value when a row is saved again.
    storage->saveOrderDO(fullOrder("o2"));
    // Saving o1 again must update the row in place. The count stays at two, and a save that
    // deleted and reinserted the row would lose the 9 in rank, which is not part of the saved
    // object.
    storage->saveOrderDO(orders[0]);
    EXPECT_EQ(storage->getRecoveryOrders().size(), 2u) << c.label;
    if (hasPriority) {
      EXPECT_EQ(column(path, "SELECT \"rank\" FROM \"Order\" WHERE \"id\"='o1'"), std::vector<std::string>{"9"})
          << c.label;
    }
  }
}

TEST(DispatcherStorageOpen, BlockTableKeyedByBlockIdAloneIsRebuiltWithItsRows) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  // The old key is the block id alone, which would not let two orders have a block of the same id.
  // b2 is inserted first but has the higher id and the later update_time (3 against 2), so sorting
  // by either in ascending order would put b1 first and fail the order check below.
  exec(path,
       "CREATE TABLE \"Block\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"order_id\" TEXT NOT NULL, \"state\" TEXT NOT "
       "NULL, \"location\" TEXT NOT NULL, \"operation\" TEXT NOT NULL, \"script_name\" TEXT NOT NULL, "
       "\"script_args\" TEXT NOT NULL, \"operation_args\" TEXT NOT NULL, \"binTask\" TEXT NOT NULL, \"goodsId\" "
       "TEXT NOT NULL, \"recognize\" INTEGER NOT NULL, \"update_time\" INTEGER NOT NULL);"
       "INSERT INTO \"Block\" VALUES ('b2','o1','RUNNING','LM2','','','','','','',-1,3);"
       "INSERT INTO \"Block\" VALUES ('b1','o1','FINISHED','LM1','','','','','','',-1,2);");
  LogCapture capture;
  auto storage = DispatcherStorage::openAt(path);
  EXPECT_EQ(capture.containing("SyncSchema Block ")[0], "[Text][SyncSchema Block old table dropped and recreated]");
  const auto blocks = storage->getBlockDOsByOrderId("o1");
  // An assertion, because the element accesses that follow need both rows to exist.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].id, "b2");  // first saved, first read
  EXPECT_EQ(blocks[0].state, "RUNNING");
  EXPECT_EQ(blocks[1].id, "b1");
}

TEST(DispatcherStorageOpen, KeylessTableWithADuplicateIdIsKeptAsideWhole) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  std::string keyless = oldOrderTable("");
  // Removes the key clause from the id column and leaves it TEXT NOT NULL. Without this, SQLite
  // would refuse the second o1 row and the duplicate could not be set up.
  keyless.erase(keyless.find(" PRIMARY KEY"), std::string(" PRIMARY KEY").size());
  exec(path, keyless +
                 "INSERT INTO \"Order\" VALUES ('o1','RUNNING','',0,0,0,0,0,'',0,'AGV-1','','',0,'','',0,0);"
                 "INSERT INTO \"Order\" VALUES ('o1','FINISHED','',0,0,0,0,0,'',0,'AGV-2','','',0,'','',0,0);"
                 "INSERT INTO \"Order\" VALUES ('o2','CREATED','',0,0,0,0,0,'',0,'AGV-3','','',0,'','',0,0);");
  LogCapture capture;
  auto storage = DispatcherStorage::openAt(path);

  // Neither row of o1 wins: both stay in the old table, kept under a backup
  // name, and the log counts what the new table really holds.
  const auto backups = column(path, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Order.backup.at.%'");
  // Stops the test unless there is exactly one backup, as its name is used in the queries and the
  // expected log line below.
  ASSERT_EQ(backups.size(), 1u);
  // Ordering by rowid gives the order of insertion, which shows the two o1 rows apart and in their
  // old sequence.
  EXPECT_EQ(column(path, "SELECT \"id\" || ' ' || \"state\" FROM \"" + backups[0] + "\" ORDER BY rowid"),
            (std::vector<std::string>{"o1 RUNNING", "o1 FINISHED", "o2 CREATED"}));
  // Only o2 has a key of its own. Of the 3 old rows 1 is kept and the 2 that share o1 are left
  // out, the numbers that the log lines below must report.
  EXPECT_EQ(column(path, "SELECT \"id\" FROM \"Order\""), std::vector<std::string>{"o2"});
  EXPECT_EQ(capture.containing("SyncSchema Order "),
            (std::vector<std::string>{"[Text][SyncSchema Order old table dropped and recreated]",
                                      "[Text][SyncSchema Order rows kept: 1]",
                                      "[Text][SyncSchema Order rows share a key (o1): they are left out of the new "
                                      "table; the old table with all its 3 rows is kept as \"" +
                                          backups[0] + "\"]"}));
  // Leaving rows out is reported once as an error, not once for each row left out.
  EXPECT_EQ(capture.messages(error).size(), 1u);

  // The rebuilt table works as usual, and a later start leaves the backup alone.
  storage->saveOrderDO(fullOrder("o1"));
  // Now o2 from the rebuild and the newly saved o1. Had one of the duplicates been carried over,
  // the check of the new table above would already have failed.
  EXPECT_EQ(storage->getRecoveryOrders().size(), 2u);
  // Origin 'c' selects indexes made by CREATE INDEX, so the automatic index behind the text
  // primary key is not listed.
  EXPECT_EQ(column(path, "SELECT name FROM pragma_index_list('Order') WHERE origin='c'"),
            std::vector<std::string>{"Order_create_time"});
  // The old storage is closed explicitly first. Assignment alone would evaluate openAt while the
  // previous object still held the file, and the test would not be a real restart.
  storage.reset();
  LogCapture again;
  storage = DispatcherStorage::openAt(path);
  EXPECT_EQ(again.containing("SyncSchema Order "),
            std::vector<std::string>{"[Text][SyncSchema Order table and storage is already in sync.]"});
  // The backup still holds all three rows, so the second opening neither emptied nor rebuilt it.
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"" + backups[0] + "\""), std::vector<std::string>{"3"});
}

TEST(DispatcherStorageOpen, DamagedFileIsBackedUpWithItsWalAndReplaced) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  // Filled with 'x', the file lacks the header string that SQLite looks for at the start, so it is
  // rejected as not being a database rather than treated as new, as an empty file would be.
  const std::string garbage(4096, 'x');
  writeText(path, garbage);
  // SQLite finds a write-ahead log by the name of its database. The log therefore has to move
  // together with the damaged file; left behind, it would sit beside the new one.
  writeText(path + "-wal", "old wal bytes");
  LogCapture capture;
  auto storage = DispatcherStorage::openAt(path);

  const auto errors = capture.messages(error);
  // Two errors in a fixed order: first the failure to open, then the notice that names the backup.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "[Failed to create sqlite_db handle: ][file is not a database]");
  std::smatch m;
  // The match results point into errors[1], which stays alive as a named vector for as long as
  // they are used. An assertion is needed because the captured backup path is read next.
  ASSERT_TRUE(std::regex_match(errors[1], m,
                               std::regex(R"(\[Text\]\[Database corrupted! Backed up to (.*\.backup\.at\.\d+) )"
                                          R"(Creating new db file\.\.\.\])")))
      << errors[1];
  const std::string backup = m[1];
  // With a start position of 0, rfind tests whether the path begins with the given text, so the
  // backup lies beside the original under its name.
  EXPECT_EQ(backup.rfind(path + ".backup.at.", 0), 0u);
  EXPECT_EQ(readText(backup), garbage);
  // The log keeps its suffix behind the new name, so the backup and its log still form a pair that
  // SQLite would recognise.
  EXPECT_EQ(readText(backup + "-wal"), "old wal bytes");

  storage->saveOrderDO(fullOrder("o1"));
  EXPECT_EQ(storage->getRecoveryOrders().size(), 1u);
  // Six matches the table count logged at a normal first opening, so the replacement file has the
  // full schema and nothing besides.
  EXPECT_EQ(column(path, "SELECT count(*) FROM sqlite_master WHERE type='table'"), std::vector<std::string>{"6"});
}

// The command journal beside the orders file is treated alike: a damaged
// one is moved aside and started afresh, and commands are stored again.
TEST(DispatcherStorageOpen, DamagedCommandJournalIsBackedUpAndReplaced) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  // The journal's name follows from the orders file: orders.sqlite goes with
  // orders.commands.sqlite in the same directory. Only the journal is damaged here; the orders
  // file does not exist yet.
  const std::string journal = dir.file("orders.commands.sqlite");
  const std::string garbage(4096, 'x');
  writeText(journal, garbage);
  LogCapture capture;
  auto storage = DispatcherStorage::openAt(path);
  const auto backedUp = capture.containing("Command journal corrupted! Backed up to " + journal + ".backup.at.");
  ASSERT_EQ(backedUp.size(), 1u) << capture.text();
  int64_t seq = 0;
  ASSERT_TRUE(storage->journalCommand("after", seq));
  const auto commands = storage->journaledCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].text, "after");
  // Read from the file while the storage is still open, so the command must have been committed
  // and not just be held in memory.
  EXPECT_EQ(column(journal, "SELECT text FROM Command"), std::vector<std::string>{"after"});
}

// The journal's log is grown once, when the journal opens, so that the
// commits of commands overwrite it in place rather than grow it. A log
// with frames not yet copied into the journal (its writer was killed) is
// read through the zeros that follow them, commands go on after them in
// order, and a log grown that way is read alike after the next kill.
TEST(DispatcherStorageOpen, CommandJournalLogIsGrownOnceAndKeepsTheFramesLoggedBeforeIt) {
  namespace fs = std::filesystem;
  const auto logSize = [](const std::string& journal) { return fs::file_size(journal + "-wal"); };
  // The journal files as a writer killed now leaves them (no -shm).
  const auto copyJournal = [](const std::string& from, const std::string& to) {
    // The shared-memory file can be left out because SQLite rebuilds that index from the log when
    // it is missing. No other connection may write during the two copies, or the log would not
    // belong to the copied journal.
    fs::copy_file(from, to);
    fs::copy_file(from + "-wal", to + "-wal");
  };
  const auto texts = [](DispatcherStorage& storage) {
    std::vector<std::string> out;
    int64_t previous = 0;
    for (const auto& c : storage.journaledCommands()) {
      // Sequence numbers must rise strictly from above 0, which rules out repeats and reordering.
      // EXPECT is needed here: the ASSERT macros return without a value and would not compile in a
      // lambda that returns a vector.
      EXPECT_GT(c.seq, previous) << c.text;
      previous = c.seq;
      out.push_back(c.text);
    }
    return out;
  };
  // Grows with each command stored, through all three directories, so each comparison covers the
  // whole history and not just the latest additions.
  std::vector<std::string> expected;

  TempDir first;
  const std::string firstJournal = first.file("orders.commands.sqlite");
  {
    auto storage = DispatcherStorage::openAt(first.file("orders.sqlite"));
    for (const char* text : {"c1", "c2"}) {
      int64_t seq = 0;
      ASSERT_TRUE(storage->journalCommand(text, seq));
      expected.push_back(text);
    }
  }
  // Two more commands logged by a plain connection that never checkpoints:
  // its log holds their frames and nothing after them.
  TempDir second;
  const std::string secondJournal = second.file("orders.commands.sqlite");
  {
    // Opened only after the storage above has gone out of scope, so this is the sole connection to
    // the first journal.
    SQLite::Database writer(firstJournal, SQLite::OPEN_READWRITE);
    writer.exec("PRAGMA wal_autocheckpoint=0");
    // Numbers 3 and 4 carry on from the two commands stored through the storage, as the check for
    // rising numbers requires.
    writer.exec("INSERT INTO \"Command\" (\"seq\",\"text\",\"receive_time\") VALUES (3,'c3',0),(4,'c4',0)");
    expected.push_back("c3");
    expected.push_back("c4");
    // Copied while the writer is still open. When the last connection closes, SQLite normally
    // copies the frames into the database and deletes the log, which would leave nothing to
    // recover.
    copyJournal(firstJournal, secondJournal);
  }
  const auto shortLog = logSize(secondJournal);
  // Proves that the copied log is still short, so the size of at least 1 MiB found after the next
  // opening comes from the opening itself.
  ASSERT_LT(shortLog, 64u * 1024u);

  TempDir third;
  const std::string thirdJournal = third.file("orders.commands.sqlite");
  {
    auto storage = DispatcherStorage::openAt(second.file("orders.sqlite"));
    // Measured before any command is added, as the size that the later commits must leave
    // unchanged.
    const auto grown = logSize(secondJournal);
    EXPECT_GE(grown, 1024u * 1024u);
    EXPECT_EQ(texts(*storage), expected);
    // Makes 56 separate commits. At SQLite's default page size a frame takes 4120 bytes, so even
    // one frame per commit adds up to 230,720 bytes, more than the 64 KiB limit checked above. A
    // log that had not been grown beforehand would have to get longer.
    for (int i = 5; i <= 60; ++i) {
      int64_t seq = 0;
      ASSERT_TRUE(storage->journalCommand("c" + std::to_string(i), seq));
      expected.push_back("c" + std::to_string(i));
    }
    EXPECT_EQ(logSize(secondJournal), grown) << "commits grew the log";
    // Taken before the storage closes, so the copy holds the frames in a log that is longer than
    // they need, as a kill would leave it.
    copyJournal(secondJournal, thirdJournal);
  }
  // The third opening has to find the end of the valid frames inside the grown log: stopping early
  // would lose commands, and misjudging the end would break the numbering of c61.
  auto storage = DispatcherStorage::openAt(third.file("orders.sqlite"));
  EXPECT_EQ(texts(*storage), expected);
  int64_t seq = 0;
  ASSERT_TRUE(storage->journalCommand("c61", seq));
  expected.push_back("c61");
  EXPECT_EQ(texts(*storage), expected);
}

TEST(DispatcherStorageOpen, BusyDatabaseIsNotMovedAside) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  // A file in rollback-journal mode held exclusively by another connection:
  // switching it to WAL has to wait for the lock, and gives up.
  exec(path, oldOrderTable("") + "INSERT INTO \"Order\" VALUES ('o1','RUNNING','',0,0,0,0,0,'',0,'','','',0,'','',0,0);");
  SQLite::Database holder(path, SQLite::OPEN_READWRITE);
  // In rollback-journal mode an exclusive transaction shuts out readers as well as writers, so the
  // opening below cannot get at the file.
  holder.exec("BEGIN EXCLUSIVE");
  // A lock held by someone else must come out as an exception. Taking it for damage would move a
  // healthy database away from the connection that is using it.
  EXPECT_THROW(DispatcherStorage::openAt(path), std::exception);
  holder.exec("ROLLBACK");

  // Looks through the whole directory, so a backup of the command journal would be noticed as well
  // as one of the orders file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".backup.at."), std::string::npos) << entry.path();
  }
  // With the lock gone the same path opens and shows its row, so the failed attempt neither
  // changed the data nor kept a hold on the file.
  auto storage = DispatcherStorage::openAt(path);
  EXPECT_EQ(storage->getRecoveryOrders().size(), 1u);
}

TEST(DispatcherStorageOpen, ProcessWideStorageLivesInTheUserDataDirectory) {
  TempDir dir;
  // Has to come before the first use of the process-wide storage, which is expected to place its
  // file below this directory.
  qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
  auto& storage = qlm::utils::db::dispatcherStorage();
  EXPECT_EQ(&storage, &DispatcherStorage::instance());
  // Compared as paths rather than strings, so a doubled separator in either one makes no
  // difference.
  EXPECT_EQ(std::filesystem::path(storage.path()), std::filesystem::path(dir.path()) / "resources/db/orders.sqlite");
  storage.saveOrderDO(fullOrder("o1"));
  EXPECT_EQ(column(storage.path(), "SELECT \"id\" FROM \"Order\""), std::vector<std::string>{"o1"});
}
