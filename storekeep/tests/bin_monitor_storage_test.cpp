// Bin storage on a real bin-monitor.sqlite: the start-up lines, saving and
// updating bins, the bin-monitor plug-in's own table in the same file, and
// an update that meets another connection's write lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

  // Unknown bins change nothing and write nothing.
  bins->updateBinstatus("nope", 1);
  bins->updateHolder("nope", 1);
  bins->updateConnectionStatus("nope", 1);
  bins->removeBinByName("nope");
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
  exec(path, "CREATE TABLE plugin_bins (name TEXT PRIMARY KEY, raw INTEGER)");

  // Another connection (as the bin-monitor plug-in) holds a write
  // transaction; it commits a while after our update has started.
  std::promise<void> held;
  std::atomic<bool> updateStarted{false};
  std::thread plugin([&] {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("BEGIN IMMEDIATE");
    db.exec("INSERT INTO plugin_bins VALUES ('A1', 1)");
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
  EXPECT_EQ(column(path, "SELECT raw FROM plugin_bins"), std::vector<std::string>{"1"});
}
