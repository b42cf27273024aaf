// Record operations on a real orders.sqlite: save and read back across a
// reopen, the state filters of the recovery reads, the clean-ups, blocks
// of different orders with the same id, a file that cannot be written, and
// a writer killed in the middle of its writes (of records, of commands).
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

// Writes through DispatcherStorage and checks the result through its read methods, or through raw
// SQL with column() where those methods would filter rows out. Tests of durability end the first
// storage object, or kill a child process, before they open the same path again. The child reports
// its progress as lines on standard output, mixed with its log lines, and the parent compares the
// last number it read with what the file holds. ids() returns a set, so checks made with it say
// nothing about row order.
std::set<std::string> ids(const std::vector<OrderDO>& orders) {
  std::set<std::string> out;
  for (const auto& o : orders) out.insert(o.id);
  return out;
}

// The default updateTime of 0 is older than any positive clean-up limit, so tests of the clean-ups
// pass their own.
OrderDO order(const std::string& id, const std::string& state, int64_t updateTime = 0) {
  OrderDO o;
  o.id = id;
  o.state = state;
  o.update_time = updateTime;
  return o;
}

// A block is identified by the order id and its own id together; the order id comes first, as in
// updateBlockState().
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
  // Neither 0 nor 1, so a round trip that reduced the value to a boolean would be noticed.
  robot.dispatchable = 2;
  {
    // This object ends with the block, so the reads below go through a new one and must find the
    // records in the file.
    auto storage = DispatcherStorage::openAt(path);
    OrderDO first = fullOrder("o1");
    // Differs from the second save only in msg. If that save kept old columns or were ignored,
    // "first" would survive and same() would fail; if it added a row, the size check would.
    first.msg = "first";
    storage->saveOrderDO(first);
    storage->saveOrderDO(fullOrder("o1"));  // the second save replaces every column
    // Saved as b2 before b1 on purpose: the reads must return blocks in the order of saving, not
    // sorted by id.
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
  // Each record uses its state as its id, so the set of returned ids shows directly which states a
  // filter lets through.
  for (const auto& s : states) {
    storage->saveOrderDO(order(s, s));
    storage->saveSimpleOrderDO(fullSimpleOrder(s, s));
  }
  // This filter lists the states it accepts and compares case: "created" and "running" stay out,
  // and so does SUSPENDED.
  EXPECT_EQ(ids(storage->getUnfinishedOrders()), (std::set<std::string>{"NONE", "CREATED", "RUNNING", "WAITING"}));
  // The recovery filter works the other way round and drops only the exact words FINISHED and
  // STOPPED. The other 13 of the 15 states come back, including FAILED, MANUAL_FINISHED and the
  // lower-case "finished".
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
  // The limit is exclusive: a record whose update_time equals t stays, one at t - 1 counts as old.
  const int64_t t = 1000;
  storage->saveOrderDO(order("finished-at-t", "FINISHED", t));
  storage->saveOrderDO(order("stopped-old", "STOPPED", t - 1));
  storage->saveOrderDO(order("running-old", "RUNNING", t - 1));
  // The age of a block is judged by its own update_time. This one is old and its order has
  // finished, so it goes although the order itself stays.
  storage->saveBlockDO(block("finished-at-t", "b1", t - 1));
  storage->saveBlockDO(block("stopped-old", "b1", t - 1));
  storage->saveBlockDO(block("running-old", "b1", t - 1));
  storage->saveBlockDO(block("running-old", "b2", t));
  // There is no order "gone", so its blocks stand for those left behind by a deleted order.
  storage->saveBlockDO(block("gone", "b1", t - 1));
  storage->saveBlockDO(block("gone", "b2", t));
  storage->saveSimpleOrderDO(fullSimpleOrder("s-old", "FINISHED"));

  storage->clearOldOrders(t);

  // Read with SQL because getRecoveryOrders() would leave out finished-at-t and make it look
  // deleted.
  EXPECT_EQ(column(path, "SELECT \"id\" FROM \"Order\" ORDER BY \"id\""),
            (std::vector<std::string>{"finished-at-t", "running-old"}));
  // A running order keeps all its blocks; a finished or deleted order's
  // old blocks go; recent blocks stay.
  EXPECT_EQ(column(path, "SELECT \"order_id\" || '/' || \"id\" FROM \"Block\" ORDER BY 1"),
            (std::vector<std::string>{"gone/b2", "running-old/b1", "running-old/b2"}));
  EXPECT_EQ(storage->recoverySimpleOrders().size(), 0u);  // s-old is FINISHED
  // The empty result above could also mean the row was deleted. The count shows that
  // clearOldOrders() left the SimpleOrder table alone.
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"SimpleOrder\""), std::vector<std::string>{"1"});

  // Same age as s-running below, so only the state decides which of the two is removed.
  SimpleOrderDO oldStopped = fullSimpleOrder("s-stopped", "STOPPED");
  oldStopped.update_time = t - 1;
  storage->saveSimpleOrderDO(oldStopped);
  SimpleOrderDO oldRunning = fullSimpleOrder("s-running", "RUNNING");
  oldRunning.update_time = t - 1;
  storage->saveSimpleOrderDO(oldRunning);
  storage->clearOldSimpleOrders(t);
  EXPECT_EQ(column(path, "SELECT \"id\" FROM \"SimpleOrder\" ORDER BY \"id\""),
            (std::vector<std::string>{"s-old", "s-running"}));  // s-old's update_time is not before t
  // The reverse check: clearing simple orders must not touch the two orders left from before.
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"Order\""), std::vector<std::string>{"2"});
}

TEST(RecordOperations, ClearEmptiesEveryTableWithoutErrors) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  LogCapture capture;
  // Clearing tables that are still empty must work too, without an error in the log.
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
  // A failed write is logged and not thrown, as the read-only test shows, so the log has to be
  // checked as well as the empty reads.
  EXPECT_TRUE(capture.messages(error).empty());
}

TEST(RecordOperations, AbsentRobotGivesNullAndDeleteChangesNothing) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  RobotDO robot;
  robot.id = "r1";
  storage->saveRobotDO(robot);
  // Starts after the save, so only the lookups and deletes below can add lines.
  LogCapture capture;
  EXPECT_FALSE(storage->getRobot("r2"));
  EXPECT_FALSE(storage->containsRobot("r2"));
  // Deleting an unknown id must leave r1 in place and log nothing about it.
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
  // Must be an ASSERT, since the next lines index lines()[0]. Index 0 also requires this to be the
  // first line logged by the save.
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
    // Changes o2's block only. With the block id alone as the key, the second save would have
    // replaced the first block, or this update would have changed both.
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
  // The database and its first block must exist before this, since the child cannot create or fill
  // a file it may not write.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the child may create its -wal and -shm
  // A separate process is needed because root ignores file modes. The child gives up root before
  // it opens the file, which this process could not undo for the tests that follow.
  ChildProcess child({STOREKEEP_CHILD, "readonly", path});
  std::vector<std::string> lines;
  std::string line;
  while (child.readLine(line, std::chrono::seconds(20))) lines.push_back(line);
  EXPECT_EQ(child.wait(), 0);
  // The message holds the path, the table and SQLite's own error text.
  const std::string failure = "[replace][" + path + "|Block|attempt to write a readonly database]";
  EXPECT_NE(std::find(lines.begin(), lines.end(), failure), lines.end());
  // Printed after saveBlockDO() returns, so the failed write did not throw.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "saved"), lines.end());
  // The child tried to add b2. A count of 1 means that only b1 is stored and that reading still
  // works.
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
      // The prefix test skips log lines, which share the child's output; 10 is the length of
      // "committed ".
      if (line.rfind("committed ", 0) == 0) lastCommitted = std::stoi(line.substr(10));
    }
    ASSERT_GE(lastCommitted, 300) << "the writer stopped early";
    // SIGKILL cannot be caught, so the child runs no destructors and gets no chance to finish its
    // writes.
    child.kill(SIGKILL);
    // Lines printed before the kill may still wait in the pipe. Without reading them,
    // lastCommitted would be too low and the last records would go unchecked.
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
    // A later order may have been cut off between its first save as RUNNING and the update to
    // WAITING, which is the child's last write for each order. Only reported orders must be
    // complete.
    if (std::stoi(o.id.substr(1)) <= lastCommitted) {
      EXPECT_EQ(o.state, "WAITING") << o.id;
    }
  }
}

// The command journal is checkpointed off the committing thread. A writer
// killed after many commands leaves a log of a few hundred pages when its
// commands come with pauses (the committing connection alone would let the
// log reach 1,000 pages), and one bounded by the in-place checkpoints when
// they come without any; either way every command it reported stored and
// not carried out is replayed after the reopen, once each, in order.
TEST(RecordOperations, KilledCommandWriterLosesNoStoredCommand) {
  // pauseMs is text because it goes to the child as an argument; maxLog is the limit in bytes for
  // the journal's log file.
  struct Case {
    const char* pauseMs;
    off_t maxLog;
  };
  // A log frame is a page plus a 24-byte header, 4120 bytes for 4096-byte pages. So 2 MiB is about
  // 509 frames, and 1100 frames leave some room above the 1,000 pages.
  for (const Case& c : {Case{"20", 2 * 1024 * 1024}, Case{"0", 1100 * 4120}}) {
    SCOPED_TRACE(std::string("pause ") + c.pauseMs + " ms");
    TempDir dir;
    const std::string path = dir.file("orders.sqlite");
    const std::string journal = dir.file("orders.commands.sqlite");
    int lastStored = -1;
    int lastApplied = -1;
    {
      ChildProcess child({STOREKEEP_CHILD, "commands", path, c.pauseMs});
      const auto note = [&](const std::string& line) {
        if (line.rfind("stored ", 0) == 0) lastStored = std::stoi(line.substr(7));
        if (line.rfind("applied ", 0) == 0) lastApplied = std::stoi(line.substr(8));
      };
      std::string line;
      while (lastStored < 1500 && child.readLine(line, std::chrono::seconds(60))) note(line);
      // By command 1500 the child has also finished the carry-out at 1499, which covers commands
      // up to 1449, so an "applied" line has been printed as well.
      ASSERT_GE(lastStored, 1500) << "the writer stopped early: " << line;
      child.kill(SIGKILL);
      while (child.readLine(line, std::chrono::seconds(10))) note(line);
      EXPECT_EQ(child.wait(), 128 + SIGKILL);
    }
    // Measured before the reopen, because opening the database again may checkpoint or remove the
    // log.
    struct stat log {};
    ASSERT_EQ(::stat((journal + "-wal").c_str(), &log), 0);
    EXPECT_LT(log.st_size, c.maxLog) << "the journal's log was not checkpointed";
    ASSERT_GE(lastApplied, 0);

    auto storage = DispatcherStorage::openAt(path);
    const auto commands = storage->journaledCommands();
    // A carry-out stops 50 commands behind the newest, as with 1449 of 1499, so some must be left.
    // front() below also relies on this.
    ASSERT_FALSE(commands.empty());
    // A carry-out that committed but was not reported yet moves the first
    // replayed command up to the next one's place at most.
    const int first = std::stoi(commands.front().text.substr(1));
    EXPECT_GE(first, lastApplied + 1);
    // Each carry-out moves 100 commands on. With 1449 reported and the next one, up to 1549,
    // committed but not reported, the first replayed command is 1550, or 1449 + 101.
    EXPECT_LE(first, lastApplied + 101);
    for (size_t i = 0; i < commands.size(); ++i) {
      // Comparing with consecutive numbers catches gaps, repeats and wrong order in one check.
      ASSERT_EQ(commands[i].text, "c" + std::to_string(first + static_cast<int>(i))) << "replayed out of order";
      if (i > 0) EXPECT_GT(commands[i].seq, commands[i - 1].seq);
    }
    // Every reported command is there; one stored as the kill came may follow.
    const int last = first + static_cast<int>(commands.size()) - 1;
    EXPECT_GE(last, lastStored);
    // The child flushes each "stored" line before it journals the next command, so at most one can
    // be unreported.
    EXPECT_LE(last, lastStored + 1);
  }
}

TEST(RecordOperations, DBInstanceNamesTheOrdersDatabaseApart) {
  // Addresses are compared: equal names must lead to the same object, however the string was made.
  EXPECT_EQ(&DB::instance("orders.sqlite"), &DB::instance(std::string("orders.sqlite")));
  // Names differing only in case are different databases.
  EXPECT_NE(&DB::instance("orders.sqlite"), &DB::instance("Orders.sqlite"));
  EXPECT_EQ(&DB::instance("Orders.sqlite"), &DB::instance(""));
}
