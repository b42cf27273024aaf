// Record operations on a real orders.sqlite: save and read back across a
// reopen, the state filters of the recovery reads, the clean-ups, blocks
// of different orders with the same id, a file that cannot be written, and
// a writer killed in the middle of its writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "storekeep/dispatcher_storage.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

using qlm::utils::db::DB;
using qlm::utils::db::DispatcherStorage;
using namespace storekeep_test;
using qlm_test::LogCapture;
using qlm_test::TempDir;
using boost::log::trivial::error;

namespace {

std::set<std::string> ids(const std::vector<OrderDO>& orders) {
  std::set<std::string> out;
  for (const auto& o : orders) out.insert(o.id);
  return out;
}

OrderDO order(const std::string& id, const std::string& state, int64_t updateTime = 0) {
  OrderDO o;
  o.id = id;
  o.state = state;
  o.update_time = updateTime;
  return o;
}

BlockDO block(const std::string& orderId, const std::string& id, int64_t updateTime = 0) {
  BlockDO b;
  b.id = id;
  b.order_id = orderId;
  b.update_time = updateTime;
  return b;
}

}  // namespace

TEST(RecordOperations, SavedRecordsComeBackAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  RobotDO robot;
  robot.id = robot.name = "AGV-01";
  robot.current_order_id = "o1";
  robot.next_order_id = "o2";
  robot.update_time = 11;
  robot.dispatchable = 2;
  {
    auto storage = DispatcherStorage::openAt(path);
    OrderDO first = fullOrder("o1");
    first.msg = "first";
    storage->saveOrderDO(first);
    storage->saveOrderDO(fullOrder("o1"));  // the second save replaces every column
    storage->saveBlockDO(fullBlock("o1", "b2"));
    storage->saveBlockDO(fullBlock("o1", "b1"));
    storage->saveRobotDO(robot);
    storage->saveSimpleOrderDO(fullSimpleOrder("s1"));
  }
  auto storage = DispatcherStorage::openAt(path);
  const auto orders = storage->getRecoveryOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(same(orders[0], fullOrder("o1")));
  const auto blocks = storage->getBlockDOsByOrderId("o1");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(same(blocks[0], fullBlock("o1", "b2")));
  EXPECT_TRUE(same(blocks[1], fullBlock("o1", "b1")));
  const auto simpleOrders = storage->recoverySimpleOrders();
  ASSERT_EQ(simpleOrders.size(), 1u);
  EXPECT_TRUE(same(simpleOrders[0], fullSimpleOrder("s1")));
  auto stored = storage->getRobot("AGV-01");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(same(*stored, robot));
  EXPECT_TRUE(storage->containsRobot("AGV-01"));
}

TEST(RecordOperations, StateFiltersOfTheRecoveryReads) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  const std::vector<std::string> states = {"CREATED", "WAITING", "RUNNING", "SUSPENDED", "FINISHED", "FAILED",
                                           "STOPPED", "ERROR",   "NONE",    "TOBEDISPATCHED", "MANUAL_FINISHED",
                                           "created", "running", "finished", "stopped"};
  for (const auto& s : states) {
    storage->saveOrderDO(order(s, s));
    storage->saveSimpleOrderDO(fullSimpleOrder(s, s));
  }
  EXPECT_EQ(ids(storage->getUnfinishedOrders()), (std::set<std::string>{"NONE", "CREATED", "RUNNING", "WAITING"}));
  std::set<std::string> notEnded(states.begin(), states.end());
  notEnded.erase("FINISHED");
  notEnded.erase("STOPPED");
  EXPECT_EQ(ids(storage->getRecoveryOrders()), notEnded);
  EXPECT_EQ(ids(storage->getRunningOrders()), std::set<std::string>{"RUNNING"});
  EXPECT_EQ(ids(storage->getToBeDispatchedOrders()), std::set<std::string>{"TOBEDISPATCHED"});
  std::set<std::string> simple;
  for (const auto& s : storage->recoverySimpleOrders()) simple.insert(s.id);
  EXPECT_EQ(simple, notEnded);
}

TEST(RecordOperations, ClearOldOrdersKeepsWhatARestartNeeds) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  const int64_t t = 1000;
  storage->saveOrderDO(order("finished-at-t", "FINISHED", t));
  storage->saveOrderDO(order("stopped-old", "STOPPED", t - 1));
  storage->saveOrderDO(order("running-old", "RUNNING", t - 1));
  storage->saveBlockDO(block("finished-at-t", "b1", t - 1));
  storage->saveBlockDO(block("stopped-old", "b1", t - 1));
  storage->saveBlockDO(block("running-old", "b1", t - 1));
  storage->saveBlockDO(block("running-old", "b2", t));
  storage->saveBlockDO(block("gone", "b1", t - 1));
  storage->saveBlockDO(block("gone", "b2", t));
  storage->saveSimpleOrderDO(fullSimpleOrder("s-old", "FINISHED"));

  storage->clearOldOrders(t);

  EXPECT_EQ(column(path, "SELECT \"id\" FROM \"Order\" ORDER BY \"id\""),
            (std::vector<std::string>{"finished-at-t", "running-old"}));
  // A running order keeps all its blocks; a finished or deleted order's
  // old blocks go; recent blocks stay.
  EXPECT_EQ(column(path, "SELECT \"order_id\" || '/' || \"id\" FROM \"Block\" ORDER BY 1"),
            (std::vector<std::string>{"gone/b2", "running-old/b1", "running-old/b2"}));
  EXPECT_EQ(storage->recoverySimpleOrders().size(), 0u);  // s-old is FINISHED
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"SimpleOrder\""), std::vector<std::string>{"1"});

  SimpleOrderDO oldStopped = fullSimpleOrder("s-stopped", "STOPPED");
  oldStopped.update_time = t - 1;
  storage->saveSimpleOrderDO(oldStopped);
  SimpleOrderDO oldRunning = fullSimpleOrder("s-running", "RUNNING");
  oldRunning.update_time = t - 1;
  storage->saveSimpleOrderDO(oldRunning);
  storage->clearOldSimpleOrders(t);
  EXPECT_EQ(column(path, "SELECT \"id\" FROM \"SimpleOrder\" ORDER BY \"id\""),
            (std::vector<std::string>{"s-old", "s-running"}));  // s-old's update_time is not before t
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"Order\""), std::vector<std::string>{"2"});
}

TEST(RecordOperations, ClearEmptiesEveryTableWithoutErrors) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  LogCapture capture;
  storage->clear();
  storage->saveOrderDO(order("o1", "RUNNING"));
  storage->saveBlockDO(block("o1", "b1"));
  RobotDO robot;
  robot.id = "r1";
  storage->saveRobotDO(robot);
  storage->saveSimpleOrderDO(fullSimpleOrder("s1"));
  storage->clear();
  EXPECT_TRUE(storage->getRecoveryOrders().empty());
  EXPECT_TRUE(storage->getBlockDOsByOrderId("o1").empty());
  EXPECT_TRUE(storage->recoverySimpleOrders().empty());
  EXPECT_FALSE(storage->getRobot("r1"));
  EXPECT_TRUE(capture.messages(error).empty());
}

TEST(RecordOperations, AbsentRobotGivesNullAndDeleteChangesNothing) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  RobotDO robot;
  robot.id = "r1";
  storage->saveRobotDO(robot);
  LogCapture capture;
  EXPECT_FALSE(storage->getRobot("r2"));
  EXPECT_FALSE(storage->containsRobot("r2"));
  storage->deleteRobot("r2");
  EXPECT_TRUE(storage->containsRobot("r1"));
  storage->deleteRobot("r1");
  EXPECT_FALSE(storage->containsRobot("r1"));
  EXPECT_TRUE(linesBesidesTimings(capture).empty());
}

TEST(RecordOperations, SaveSimpleOrderWritesItsInfoLine) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  LogCapture capture;
  storage->saveSimpleOrderDO(fullSimpleOrder("s1"));
  ASSERT_EQ(capture.containing("saveto DB").size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "[saveto DB][s1]");
  EXPECT_EQ(capture.lines()[0].function, "qlm::utils::db::DispatcherStorage::saveSimpleOrderDO");
}

TEST(RecordOperations, TwoOrdersSharingABlockIdBothSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  {
    auto storage = DispatcherStorage::openAt(path);
    storage->saveBlockDO(fullBlock("o1", "b1"));
    storage->saveBlockDO(fullBlock("o2", "b1"));
    storage->updateBlockState("o2", "b1", "FINISHED");
  }
  auto storage = DispatcherStorage::openAt(path);
  const auto first = storage->getBlockDOsByOrderId("o1");
  const auto second = storage->getBlockDOsByOrderId("o2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].state, "CREATED");
  EXPECT_EQ(second[0].state, "FINISHED");
}

TEST(RecordOperations, ReadOnlyFileLogsTheErrorAndTheCallerGoesOn) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  { DispatcherStorage::openAt(path)->saveBlockDO(block("o1", "b1")); }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the child may create its -wal and -shm
  ChildProcess child({STOREKEEP_CHILD, "readonly", path});
  std::vector<std::string> lines;
  std::string line;
  while (child.readLine(line, std::chrono::seconds(20))) lines.push_back(line);
  EXPECT_EQ(child.wait(), 0);
  const std::string failure = "[replace][" + path + "|Block|attempt to write a readonly database]";
  EXPECT_NE(std::find(lines.begin(), lines.end(), failure), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "saved"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "blocks 1"), lines.end());
}

TEST(RecordOperations, KilledWriterLeavesEveryCommittedRecord) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  int lastCommitted = -1;
  {
    ChildProcess child({STOREKEEP_CHILD, "burst", path});
    std::string line;
    while (lastCommitted < 300 && child.readLine(line, std::chrono::seconds(30))) {
      if (line.rfind("committed ", 0) == 0) lastCommitted = std::stoi(line.substr(10));
    }
    ASSERT_GE(lastCommitted, 300) << "the writer stopped early";
    child.kill(SIGKILL);
    while (child.readLine(line, std::chrono::seconds(10))) {
      if (line.rfind("committed ", 0) == 0) lastCommitted = std::stoi(line.substr(10));
    }
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  auto storage = DispatcherStorage::openAt(path);
  const auto orders = storage->getRecoveryOrders();
  std::set<std::string> stored = ids(orders);
  for (int i = 0; i <= lastCommitted; ++i) {
    const std::string id = "o" + std::to_string(i);
    ASSERT_TRUE(stored.count(id)) << id;
    ASSERT_EQ(storage->getBlockDOsByOrderId(id).size(), 2u) << id;
  }
  for (const auto& o : orders) {
    if (std::stoi(o.id.substr(1)) <= lastCommitted) {
      EXPECT_EQ(o.state, "WAITING") << o.id;
    }
  }
}

TEST(RecordOperations, DBInstanceNamesTheOrdersDatabaseApart) {
  EXPECT_EQ(&DB::instance("orders.sqlite"), &DB::instance(std::string("orders.sqlite")));
  EXPECT_NE(&DB::instance("orders.sqlite"), &DB::instance("Orders.sqlite"));
  EXPECT_EQ(&DB::instance("Orders.sqlite"), &DB::instance(""));
}
