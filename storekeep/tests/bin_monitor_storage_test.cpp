// Bin storage on a real bin-monitor.sqlite: the start-up lines, saving and
// updating bins, the bin-monitor plug-in's own table in the same file, an
// update that meets another connection's write lock, and the rows kept for
// reads by name through writes of the storage and of other connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "storekeep/bin_monitor_storage.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

using qlm::utils::db::BinMonitorStorage;
using namespace storekeep_test;
using qlm_test::LogCapture;
using qlm_test::TempDir;

namespace {

BinDO bin(const std::string& name, const std::string& area, int32_t status = 0) {
  BinDO b;
  b.binname = name;
  b.binarea = area;
  b.binstatus = status;
  b.goodsid = "g-" + name;
  b.content = "c";
  return b;
}

// The file change counter every commit that changes a page adds one to.
uint32_t changeCounter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) |
         uint32_t{header[27]};
}

std::vector<std::string> names(const std::vector<BinDO>& bins) {
  std::vector<std::string> out;
  for (const auto& b : bins) out.push_back(b.binname);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BinMonitorStorage, StoresUpdatesAndReadsBins) {
  TempDir dir;
  const std::string path = dir.file("db/bin-monitor.sqlite");
  LogCapture capture;
  auto bins = BinMonitorStorage::openAt(path);
  EXPECT_EQ(capture.messages(boost::log::trivial::info),
            (std::vector<std::string>{"[Text][Table count: 1]", "[Text][SyncSchema binmonitor new table created]"}));
  capture.clear();

  EXPECT_TRUE(bins->getAllBins().empty());
  EXPECT_FALSE(bins->getBin("A1"));
  bins->saveBinMonitorDO(bin("A1", "north", 0));
  BinDO second = bin("A1", "north", 1);
  second.holder = 1;
  second.connection_status = 0xFFFFFFF0u;  // above INT32_MAX
  bins->saveBinMonitorDO(second);
  bins->saveBinMonitorDO(bin("B1", "south"));
  bins->saveBinMonitorDO(bin("B2", "south"));

  EXPECT_EQ(names(bins->getAllBins()), (std::vector<std::string>{"A1", "B1", "B2"}));
  auto a1 = bins->getBin("A1");
  ASSERT_TRUE(a1);
  EXPECT_TRUE(same(*a1, second));
  EXPECT_EQ(column(path, "SELECT connection_status FROM binmonitor WHERE binname='A1'"),
            std::vector<std::string>{"-16"});
  EXPECT_EQ(names(bins->getByBinarea("south")), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_TRUE(bins->getByBinarea("west").empty());

  bins->updateBinstatus("B1", 1);
  bins->updateHolder("B1", 1);
  bins->updateConnectionStatus("B1", 2);
  auto b1 = bins->getBin("B1");
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->binstatus, 1);
  EXPECT_EQ(b1->holder, 1);
  EXPECT_EQ(b1->connection_status, 2u);
  EXPECT_EQ(bins->getBin("B2")->binstatus, 0);

  // Unknown bins, and the values a bin already holds, change nothing and
  // commit nothing; a new value commits once.
  const uint32_t counter = changeCounter(path);
  bins->updateBinstatus("nope", 1);
  bins->updateHolder("nope", 1);
  bins->updateConnectionStatus("nope", 1);
  bins->removeBinByName("nope");
  bins->updateBinstatus("B1", 1);
  bins->updateHolder("B1", 1);
  bins->updateConnectionStatus("B1", 2);
  bins->updateConnectionStatus("A1", 0xFFFFFFF0u);
  EXPECT_EQ(changeCounter(path), counter);
  bins->updateHolder("B1", 0);
  EXPECT_EQ(changeCounter(path), counter + 1);
  EXPECT_EQ(bins->getBin("B1")->holder, 0);
  bins->updateHolder("B1", 1);
  EXPECT_EQ(names(bins->getAllBins()), (std::vector<std::string>{"A1", "B1", "B2"}));
  EXPECT_FALSE(bins->getBin("nope"));

  bins->removeBinByName("B2");
  EXPECT_EQ(names(bins->getAllBins()), (std::vector<std::string>{"A1", "B1"}));
  bins->clear();
  EXPECT_TRUE(bins->getAllBins().empty());
  bins->clear();
  EXPECT_TRUE(linesBesidesTimings(capture).empty());
}

TEST(BinMonitorStorage, LeavesThePluginsTableAndKeepsRowsOfAChangedTable) {
  TempDir dir;
  const std::string path = dir.file("bin-monitor.sqlite");
  exec(path,
       "CREATE TABLE plugin_bins (name TEXT PRIMARY KEY, raw INTEGER);"
       "INSERT INTO plugin_bins VALUES ('A1', 7);"
       "CREATE TABLE binmonitor (binname TEXT PRIMARY KEY NOT NULL, binstatus INTEGER NOT NULL, holder INTEGER "
       "NOT NULL, goodsid TEXT NOT NULL, content TEXT NOT NULL, binarea TEXT NOT NULL);"
       "INSERT INTO binmonitor VALUES ('A1', 1, 0, 'g', 'c', 'north');");
  LogCapture capture;
  auto bins = BinMonitorStorage::openAt(path);
  EXPECT_EQ(capture.containing("SyncSchema"),
            std::vector<std::string>{"[Text][SyncSchema binmonitor new columns added]"});
  auto a1 = bins->getBin("A1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->binstatus, 1);
  EXPECT_EQ(a1->connection_status, 0u);
  EXPECT_EQ(column(path, "SELECT raw FROM plugin_bins"), std::vector<std::string>{"7"});
}

TEST(BinMonitorStorage, UpdateWaitsForAnotherConnectionsWriteInsteadOfBeingLost) {
  TempDir dir;
  const std::string path = dir.file("bin-monitor.sqlite");
  auto bins = BinMonitorStorage::openAt(path);
  bins->saveBinMonitorDO(bin("A1", "north", 0));
  bins->saveBinMonitorDO(bin("A2", "north", 0));
  exec(path, "CREATE TABLE plugin_bins (name TEXT PRIMARY KEY, raw INTEGER)");
  ASSERT_EQ(bins->getBin("A2")->holder, 0);  // kept by the storage from here

  // Another connection (as the bin-monitor plug-in, or a tool) holds a
  // write transaction that also changes a row the storage keeps; it commits
  // a while after our update has started.
  std::promise<void> held;
  std::atomic<bool> updateStarted{false};
  std::thread plugin([&] {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("BEGIN IMMEDIATE");
    db.exec("INSERT INTO plugin_bins VALUES ('A1', 1)");
    db.exec("UPDATE binmonitor SET holder=7 WHERE binname='A2'");
    held.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!updateStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // keep the lock while the update waits
    db.exec("COMMIT");
  });
  held.get_future().wait();
  LogCapture capture;
  updateStarted = true;
  bins->updateBinstatus("A1", 1);
  plugin.join();

  EXPECT_TRUE(linesBesidesTimings(capture).empty());
  EXPECT_EQ(bins->getBin("A1")->binstatus, 1);
  // The other commit came between the storage's look before its write and
  // the one after: the row it kept of A2 is not the file's any more.
  EXPECT_EQ(bins->getBin("A2")->holder, 7);
  EXPECT_EQ(column(path, "SELECT raw FROM plugin_bins"), std::vector<std::string>{"1"});
}

// Reads by name answer what a fresh connection reads from the file, through
// every kind of write of the storage in between, and through writes of
// other connections to the file (a second storage, a tool, the plug-in's
// own table): the storage keeps the rows it has read.
TEST(BinMonitorStorage, ReadByNameMatchesTheFileThroughEveryWrite) {
  TempDir dir;
  const std::string path = dir.file("db/bin-monitor.sqlite");
  auto bins = BinMonitorStorage::openAt(path);
  auto other = BinMonitorStorage::openAt(path);
  // The row as a connection of its own reads it from the file.
  auto fromFile = [&](const std::string& name) -> std::unique_ptr<BinDO> {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT binname, binstatus, holder, goodsid, content, binarea, connection_status FROM "
                        "binmonitor WHERE binname=?");
    q.bind(1, name);
    if (!q.executeStep()) return nullptr;
    auto b = std::make_unique<BinDO>();
    b->binname = q.getColumn(0).getString();
    b->binstatus = q.getColumn(1).getInt();
    b->holder = q.getColumn(2).getInt();
    b->goodsid = q.getColumn(3).getString();
    b->content = q.getColumn(4).getString();
    b->binarea = q.getColumn(5).getString();
    b->connection_status = static_cast<uint32_t>(q.getColumn(6).getInt());
    return b;
  };
  const std::vector<std::string> pool{"A1", "A2", "B1", "B2", "C1"};
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  for (int step = 0; step < 400; ++step) {
    const std::string name = pool[static_cast<size_t>(pick(pool.size()))];
    std::string did;
    switch (pick(11)) {
      case 0:
      case 1:
        bins->saveBinMonitorDO(bin(name, pick(2) ? "north" : "south", pick(3)));
        did = "save";
        break;
      case 2:
        bins->updateBinstatus(name, pick(3));
        did = "status";
        break;
      case 3:
        bins->updateHolder(name, pick(3));
        did = "holder";
        break;
      case 4:
        bins->updateConnectionStatus(name, pick(2) ? 0xFFFFFFF0u : 1u);
        did = "connection";
        break;
      case 5:
        bins->removeBinByName(name);
        did = "remove";
        break;
      case 6:
        if (pick(10) == 0) bins->clear();
        did = "clear";
        break;
      case 7:
        other->updateBinstatus(name, pick(3));
        did = "status by another storage";
        break;
      case 8: {
        SQLite::Database tool(path, SQLite::OPEN_READWRITE);
        tool.exec("UPDATE binmonitor SET holder=" + std::to_string(pick(3)) + " WHERE binname='" + name + "'");
        did = "holder by a tool";
        break;
      }
      case 9: {
        SQLite::Database plugin(path, SQLite::OPEN_READWRITE);
        plugin.exec("CREATE TABLE IF NOT EXISTS plugin_bins (raw INTEGER)");
        plugin.exec("INSERT INTO plugin_bins VALUES (" + std::to_string(step) + ")");
        did = "plug-in's table";
        break;
      }
      default:
        did = "read only";
        break;
    }
    // Twice: the first read may fill the cache, the second is served by it.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& n : pool) {
        const auto stored = bins->getBin(n);
        const auto file = fromFile(n);
        ASSERT_EQ(static_cast<bool>(stored), static_cast<bool>(file)) << "step " << step << " " << did << " " << n;
        if (file) {
          EXPECT_TRUE(same(*stored, *file)) << "step " << step << " " << did << " " << n;
        }
      }
    }
  }
  // A returned row is the caller's own: changing it changes no later read.
  bins->saveBinMonitorDO(bin("A1", "north", 0));
  bins->getBin("A1")->binstatus = 9;
  EXPECT_EQ(bins->getBin("A1")->binstatus, 0);
  // A file put in the place of the one the storage has open is the one read
  // and written from then on.
  {
    const std::string replacement = dir.file("db/replacement.sqlite");
    {
      auto fresh = BinMonitorStorage::openAt(replacement);
      fresh->saveBinMonitorDO(bin("A1", "west", 2));
    }
    ASSERT_EQ(bins->getBin("A1")->binarea, "north");
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_EQ(bins->getBin("A1")->binarea, "west");
    EXPECT_FALSE(bins->getBin("B1"));
    bins->updateBinstatus("A1", 0);
    EXPECT_EQ(column(path, "SELECT binstatus FROM binmonitor WHERE binname='A1'"), std::vector<std::string>{"0"});
  }
  // A file a tool puts in WAL mode has no change counter kept up to date:
  // its writes are still seen.
  {
    SQLite::Database tool(path, SQLite::OPEN_READWRITE);
    tool.exec("PRAGMA journal_mode=WAL");
    ASSERT_EQ(bins->getBin("A1")->binstatus, 0);
    tool.exec("UPDATE binmonitor SET binstatus=5 WHERE binname='A1'");
    EXPECT_EQ(bins->getBin("A1")->binstatus, 5);
    tool.exec("UPDATE binmonitor SET binstatus=6 WHERE binname='A1'");
    EXPECT_EQ(bins->getBin("A1")->binstatus, 6);
  }
}


// The rows the storage keeps are answered without reading the file: while
// another connection holds the file's exclusive lock, a kept row comes back
// at once (a read would wait for the lock and fail). A row stays kept
// through the storage's own write of another bin and through an update to
// the value the bin holds already.
TEST(BinMonitorStorage, KeptRowsOutliveOwnWritesThatLeaveThem) {
  TempDir dir;
  const std::string path = dir.file("bin-monitor.sqlite");
  auto bins = BinMonitorStorage::openAt(path);
  bins->saveBinMonitorDO(bin("A1", "north", 0));
  bins->saveBinMonitorDO(bin("A2", "north", 2));
  ASSERT_EQ(bins->getBin("A1")->binstatus, 0);
  ASSERT_EQ(bins->getBin("A2")->binstatus, 2);
  bins->updateHolder("A1", 1);      // changes A1's row only
  bins->updateBinstatus("A2", 2);   // the value A2 holds
  bins->updateConnectionStatus("A2", 0);
  LogCapture capture;
  {
    SQLite::Database tool(path, SQLite::OPEN_READWRITE);
    tool.exec("BEGIN EXCLUSIVE");
    const auto a2 = bins->getBin("A2");
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->binstatus, 2);
    tool.exec("ROLLBACK");
  }
  EXPECT_TRUE(linesBesidesTimings(capture).empty());
  EXPECT_EQ(bins->getBin("A1")->holder, 1);
}
