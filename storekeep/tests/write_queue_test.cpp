// The queue of writes of the dispatcher storage: a change that cannot be
// committed (here: another connection holds the write lock until the busy
// time-out passes, as a full disk would refuse it) is reported, kept and
// committed by the next commit in the order it was made; held changes reach
// the file together, at commitWrites; the command journal keeps only what
// it reported stored.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storekeep/dispatcher_storage.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

using qlm::utils::db::DispatcherStorage;
using namespace storekeep_test;
using qlm_test::TempDir;

namespace {

// Holds the file's write lock from a second connection while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) : db_(path, SQLite::OPEN_READWRITE) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteLock() { release(); }
  void release() {
    if (held_) db_.exec("ROLLBACK");
    held_ = false;
  }

 private:
  SQLite::Database db_;
  bool held_ = true;
};

std::string stateOf(const std::string& path, const std::string& id) {
  const auto rows = column(path, "SELECT \"state\" FROM \"Order\" WHERE \"id\"='" + id + "'");
  return rows.empty() ? std::string("<none>") : rows[0];
}

}  // namespace

TEST(WriteQueue, FailedWritesAreReportedKeptAndCommittedInOrderOnceTheFileTakesThem) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  ASSERT_TRUE(storage->saveOrderDO(fullOrder("o1", "CREATED")));
  EXPECT_FALSE(storage->writesFailing());
  int64_t firstSeq = 0;
  ASSERT_TRUE(storage->journalCommand("first", firstSeq));
  {
    WriteLock lock(path);
    EXPECT_FALSE(storage->saveOrderDO(fullOrder("o2", "TOBEDISPATCHED")));
    EXPECT_TRUE(storage->writesFailing());
    EXPECT_FALSE(storage->writeFailure().empty());
    // A later change of the row that is not stored yet is not lost either.
    EXPECT_FALSE(storage->updateOrderState("o2", "RUNNING"));
    int64_t refusedSeq = 0;
    EXPECT_FALSE(storage->journalCommand("refused", refusedSeq));
    lock.release();
    EXPECT_TRUE(storage->commitWrites());
  }
  EXPECT_FALSE(storage->writesFailing());
  EXPECT_EQ(stateOf(path, "o2"), "RUNNING");
  EXPECT_EQ(stateOf(path, "o1"), "CREATED");
  // The refused command is nowhere; the stored one stays until it is dropped.
  auto commands = storage->journaledCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].text, "first");
  EXPECT_EQ(commands[0].seq, firstSeq);
  EXPECT_TRUE(storage->dropCommand(firstSeq));
  EXPECT_TRUE(storage->journaledCommands().empty());
}

TEST(WriteQueue, HeldWritesReachTheFileTogetherAtCommitAndJournalPlacesGrowAcrossReopen) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  int64_t seq = 0;
  {
    auto storage = DispatcherStorage::openAt(path);
    storage->holdWrites();
    EXPECT_TRUE(storage->saveOrderDO(fullOrder("o1", "CREATED")));
    EXPECT_TRUE(storage->updateOrderState("o1", "RUNNING"));
    EXPECT_EQ(stateOf(path, "o1"), "<none>");
    EXPECT_TRUE(storage->commitWrites());
    EXPECT_EQ(stateOf(path, "o1"), "RUNNING");
    // After the commit the thread's writes go to the file at once again.
    EXPECT_TRUE(storage->updateOrderState("o1", "FINISHED"));
    EXPECT_EQ(stateOf(path, "o1"), "FINISHED");
    ASSERT_TRUE(storage->journalCommand("a", seq));
  }
  auto storage = DispatcherStorage::openAt(path);
  int64_t next = 0;
  ASSERT_TRUE(storage->journalCommand("b", next));
  EXPECT_GT(next, seq);
  const auto commands = storage->journaledCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].text, "a");
  EXPECT_EQ(commands[1].text, "b");
  // Priority is stored and read back.
  auto order = fullOrder("p1");
  order.priority = 7;
  ASSERT_TRUE(storage->saveOrderDO(order));
  ASSERT_NE(storage->getOrder("p1"), nullptr);
  EXPECT_EQ(storage->getOrder("p1")->priority, 7);
  EXPECT_EQ(storage->getOrder("missing"), nullptr);
}

// A refused command queues nothing: the storage still reports failing, and
// a commit with nothing queued tries the file, so the failure is cleared as
// soon as the file takes writes again, and not before.
TEST(WriteQueue, RefusedCommandKeepsTheStoreFailingUntilTheFileTakesWritesAgain) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  {
    WriteLock lock(path);
    int64_t seq = 0;
    EXPECT_FALSE(storage->journalCommand("refused", seq));
    EXPECT_TRUE(storage->writesFailing());
    EXPECT_FALSE(storage->commitWrites());
    EXPECT_TRUE(storage->writesFailing());
  }
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_FALSE(storage->writesFailing());
  EXPECT_TRUE(storage->journaledCommands().empty());
}
