// The queue of writes of the dispatcher storage: a change that cannot be
// committed (here: another connection holds the write lock until the busy
// time-out passes, as a full disk would refuse it) is reported, kept and
// committed by the next commit in the order it was made; held changes reach
// the file together, at commitWrites; the command journal keeps only what
// it reported stored; while commits fail, a later set of a field replaces
// the queued one, so the queue stays bounded, and past its bound the
// storage reports itself backlogged but drops nothing; commands that arrive
// during a commit share the next one.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storekeep/dispatcher_storage.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

using qlm::utils::db::DispatcherStorage;
using namespace storekeep_test;
using qlm_test::TempDir;

namespace {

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

// Commands go to a journal of their own: one is stored while another
// connection holds the orders file's write lock (as a long batch commit
// does) and the file has not failed yet. Once a commit of the orders file
// failed, commands are refused (each tries the file again, a refused
// command queues nothing) until a commit succeeds; a journal that cannot
// take the command refuses it with its failure. A refused command is
// nowhere.
TEST(WriteQueue, CommandsWaitForNoOrdersCommitAndAreRefusedWhileCommitsFail) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  int64_t seq = 0;
  {
    WriteLock lock(path);
    ASSERT_TRUE(storage->journalCommand("accepted", seq));
    EXPECT_FALSE(storage->writesFailing());
    EXPECT_FALSE(storage->saveOrderDO(fullOrder("o1", "CREATED")));
    EXPECT_TRUE(storage->writesFailing());
    const size_t queued = storage->queuedWrites();
    EXPECT_FALSE(storage->journalCommand("refused", seq));
    EXPECT_EQ(storage->queuedWrites(), queued);
    EXPECT_TRUE(storage->writesFailing());
    EXPECT_FALSE(storage->commitWrites());
    EXPECT_TRUE(storage->writesFailing());
  }
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_FALSE(storage->writesFailing());
  EXPECT_EQ(stateOf(path, "o1"), "CREATED");
  {
    WriteLock lock(dir.file("orders.commands.sqlite"));
    EXPECT_FALSE(storage->journalCommand("refused by the journal", seq));
    EXPECT_NE(storage->writeFailure().find("locked"), std::string::npos) << storage->writeFailure();
  }
  int64_t next = 0;
  ASSERT_TRUE(storage->journalCommand("after", next));
  const auto commands = storage->journaledCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].text, "accepted");
  EXPECT_EQ(commands[1].text, "after");
  EXPECT_TRUE(storage->writeFailure().empty());
}

// Storing a command neither commits nor waits for the changes the pass
// holds; the pass's commit carries them, and the command's place with them.
TEST(WriteQueue, StoringACommandLeavesThePassHeldChangesQueued) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  std::promise<void> held;
  std::promise<void> stored;
  std::thread pass([&] {
    storage->holdWrites();
    storage->saveOrderDO(fullOrder("o1", "CREATED"));
    storage->updateOrderState("o1", "RUNNING");
    held.set_value();
    stored.get_future().wait();
    storage->commitWrites();
  });
  held.get_future().wait();
  const size_t queued = storage->queuedWrites();
  EXPECT_GT(queued, 0u);
  int64_t seq = 0;
  EXPECT_TRUE(storage->journalCommand("during the pass", seq));
  EXPECT_EQ(storage->queuedWrites(), queued);
  EXPECT_EQ(stateOf(path, "o1"), "<none>");
  EXPECT_EQ(column(dir.file("orders.commands.sqlite"), "SELECT text FROM Command"),
            std::vector<std::string>{"during the pass"});
  stored.set_value();
  pass.join();
  EXPECT_EQ(stateOf(path, "o1"), "RUNNING");
}

// A command counts as carried out only with the commit of the changes it
// made: a run that ends before that commit leaves it to the next run, in
// arrival order with the rest (a row an earlier version left in the orders
// file first); once committed it is never carried out again, and the
// journal deletes its row with the next command it stores. Places grow
// across reopens.
TEST(WriteQueue, ACommandIsCarriedOutAgainUntilTheCommitOfItsChanges) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  const std::string journal = dir.file("orders.commands.sqlite");
  { DispatcherStorage::openAt(path); }
  exec(path, "INSERT INTO \"Command\" (\"seq\",\"text\",\"receive_time\") VALUES (1,'older',0)");
  auto texts = [](const std::vector<qlm::utils::db::CommandDO>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.text);
    return out;
  };
  int64_t a = 0;
  int64_t b = 0;
  {
    auto storage = DispatcherStorage::openAt(path);
    ASSERT_TRUE(storage->journalCommand("a", a));
    ASSERT_TRUE(storage->journalCommand("b", b));
    EXPECT_EQ(a, 2);
    EXPECT_GT(b, a);
    storage->holdWrites();
    storage->dropCommand(1);
    storage->saveOrderDO(fullOrder("from-a", "CREATED"));
    storage->dropCommand(a);
    // The run ends here, before the commit.
  }
  auto storage = DispatcherStorage::openAt(path);
  EXPECT_EQ(texts(storage->journaledCommands()), (std::vector<std::string>{"older", "a", "b"}));
  EXPECT_EQ(stateOf(path, "from-a"), "<none>");
  storage->holdWrites();
  storage->dropCommand(1);
  storage->saveOrderDO(fullOrder("from-a", "CREATED"));
  storage->dropCommand(a);
  ASSERT_TRUE(storage->commitWrites());
  EXPECT_EQ(texts(storage->journaledCommands()), std::vector<std::string>{"b"});
  EXPECT_TRUE(column(path, "SELECT text FROM \"Command\"").empty());
  int64_t c = 0;
  ASSERT_TRUE(storage->journalCommand("c", c));
  EXPECT_GT(c, b);
  EXPECT_EQ(column(journal, "SELECT text FROM Command ORDER BY seq"), (std::vector<std::string>{"b", "c"}));
  storage.reset();
  // An emptied journal still hands out later places.
  storage = DispatcherStorage::openAt(path);
  EXPECT_EQ(texts(storage->journaledCommands()), (std::vector<std::string>{"b", "c"}));
  storage->dropCommand(b);
  storage->dropCommand(c);
  EXPECT_TRUE(storage->journaledCommands().empty());
  storage.reset();
  exec(journal, "DELETE FROM Command");
  storage = DispatcherStorage::openAt(path);
  int64_t d = 0;
  ASSERT_TRUE(storage->journalCommand("d", d));
  EXPECT_GT(d, c);
}

namespace {

// Every stored column but update_time (stamped when a change is applied),
// row by row.
std::vector<std::string> storedRows(const std::string& path) {
  std::vector<std::string> rows;
  for (const char* sql :
       {"SELECT 'order '||id||'|'||state||'|'||msg||'|'||create_time||'|'||terminate_time||'|'||"
        "execution_time_cost||'|'||current_block_index||'|'||vehicle FROM \"Order\" ORDER BY id",
        "SELECT 'robot '||id||'|'||current_order_id||'|'||next_order_id||'|'||dispatchable FROM \"Robot\" ORDER BY id",
        "SELECT 'simple '||id||'|'||state||'|'||unload_order_id||'|'||unload_terminate||'|'||terminate_time FROM "
        "\"SimpleOrder\" ORDER BY id"}) {
    for (const std::string& row : column(path, sql)) rows.push_back(row);
  }
  return rows;
}

// One step of a generated sequence of changes on a few rows: field sets of
// every kind mixed with whole-row saves, removals, computed updates and a
// change of many rows, which a field set must not pass.
void applyStep(DispatcherStorage& storage, std::mt19937& random, int n) {
  static const std::vector<std::string> states = {"CREATED", "RUNNING", "WAITING", "FINISHED", "STOPPED"};
  const std::string order = "o" + std::to_string(random() % 2);
  const std::string robot = "r" + std::to_string(random() % 2);
  const std::string simple = "s" + std::to_string(random() % 2);
  const std::string state = states[random() % states.size()];
  const std::string text = "v" + std::to_string(n);
  switch (random() % 18) {
    case 0: storage.updateOrderState(order, state); break;
    case 1: storage.setOrderMsg(order, text); break;
    case 2: storage.setOrderCreateTime(order, 1000 + n); break;
    case 3: storage.setOrderTerminalTime(order, 5000 + n); break;
    case 4: storage.saveOrderDO(fullOrder(order, state)); break;
    case 5: storage.updateCurrentBlockIndex(order, n % 5); break;
    case 6: storage.setOrderVehicle(order, text); break;
    case 7: storage.setRobotNextOrderId(robot, text); break;
    case 8: storage.setRobotCurrentOrderId(robot, text); break;
    case 9: {
      RobotDO row;
      row.id = robot;
      row.name = robot;
      row.dispatchable = n % 3;
      storage.saveRobotDO(row);
      break;
    }
    case 10: storage.deleteRobot(robot); break;
    case 11: storage.setSimpleOrderState(simple, state, nullptr); break;
    case 12: storage.saveSimpleOrderDO(fullSimpleOrder(simple, state)); break;
    case 13: storage.setSimpleOrderUnloadOrderId(simple, text + "_unload_back"); break;
    case 14: storage.terminateSimpleOrderUnloadOrder(simple); break;
    case 15: storage.clearOldOrders(INT64_MAX / 2); break;
    default: storage.setOrderCreateTime(order, 3000 + n); break;
  }
}

}  // namespace

// The queue that drops superseded field sets ends with the file that
// committing every change at once gives, on generated sequences of changes.
TEST(WriteQueue, SupersededFieldSetsLeaveTheSameFileAsCommittingEveryChange) {
  qlm_test::LogCapture log;  // the "no row" lines of changes before a save
  for (unsigned seed = 1; seed <= 5; ++seed) {
    TempDir dir;
    auto queued = DispatcherStorage::openAt(dir.file("queued.sqlite"));
    auto direct = DispatcherStorage::openAt(dir.file("direct.sqlite"));
    std::mt19937 forQueued(seed);
    std::mt19937 forDirect(seed);
    queued->holdWrites();
    constexpr int kSteps = 300;
    for (int n = 0; n < kSteps; ++n) {
      applyStep(*queued, forQueued, n);
      applyStep(*direct, forDirect, n);
    }
    EXPECT_LT(queued->queuedWrites(), static_cast<size_t>(kSteps)) << "seed " << seed;
    ASSERT_TRUE(queued->commitWrites());
    EXPECT_EQ(queued->queuedWrites(), 0u);
    const auto expected = storedRows(direct->path());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(storedRows(queued->path()), expected) << "seed " << seed;
  }
}

// Passes that keep setting the same fields while the file refuses writes
// leave one queued change per field, and the last values reach the file
// once it takes writes again.
TEST(WriteQueue, RepeatedSetsWhileCommitsFailKeepOneChangePerFieldAndStoreTheLast) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  ASSERT_TRUE(storage->saveOrderDO(fullOrder("o1", "CREATED")));
  RobotDO robot;
  robot.id = "r1";
  ASSERT_TRUE(storage->saveRobotDO(robot));
  const auto passes = [&](int from, int to) {
    for (int pass = from; pass < to; ++pass) {
      storage->holdWrites();
      storage->updateOrderState("o1", pass % 2 ? "RUNNING" : "WAITING");
      storage->setOrderMsg("o1", "pass " + std::to_string(pass));
      storage->updateCurrentBlockIndex("o1", pass % 4);
      storage->setRobotCurrentOrderId("r1", "o" + std::to_string(pass));
    }
  };
  {
    WriteLock lock(path);
    passes(0, 1000);
    EXPECT_FALSE(storage->commitWrites());
    EXPECT_TRUE(storage->writesFailing());
    passes(1000, 2001);
    EXPECT_FALSE(storage->commitWrites());
    EXPECT_EQ(storage->queuedWrites(), 4u);
    EXPECT_FALSE(storage->writesBacklogged());
  }
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_EQ(storage->queuedWrites(), 0u);
  EXPECT_EQ(stateOf(path, "o1"), "WAITING");
  EXPECT_EQ(column(path, "SELECT msg||'|'||current_block_index FROM \"Order\""),
            std::vector<std::string>{"pass 2000|0"});
  EXPECT_EQ(column(path, "SELECT current_order_id FROM \"Robot\""), std::vector<std::string>{"o2000"});
}

// Past its bound the queue drops nothing: the storage reports itself
// backlogged (its users then make no new changes) and refuses commands, and
// every change reaches the file once it takes writes again.
TEST(WriteQueue, PastItsBoundTheQueueIsBackloggedAndKeepsEveryChange) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  storage->setWriteQueueBound(10);
  {
    WriteLock lock(path);
    storage->holdWrites();
    for (int i = 0; i < 9; ++i) storage->saveOrderDO(fullOrder("o" + std::to_string(i)));
    EXPECT_FALSE(storage->writesBacklogged());
    for (int i = 9; i < 12; ++i) storage->saveOrderDO(fullOrder("o" + std::to_string(i)));
    EXPECT_FALSE(storage->commitWrites());
    EXPECT_TRUE(storage->writesBacklogged());
    EXPECT_EQ(storage->queuedWrites(), 12u);
    int64_t seq = 0;
    EXPECT_FALSE(storage->journalCommand("refused", seq));
    EXPECT_TRUE(storage->writesBacklogged());
  }
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_FALSE(storage->writesBacklogged());
  EXPECT_EQ(column(path, "SELECT count(*) FROM \"Order\""), std::vector<std::string>{"12"});
  EXPECT_TRUE(storage->journaledCommands().empty());
}

namespace {

// One steady dispatch pass over a running order, held until commitWrites:
// the state of its current block, its index and the robot's current order.
void steadyPass(DispatcherStorage& storage, const std::string& blockState, int index) {
  storage.holdWrites();
  storage.updateBlockState("o1", "b1", blockState);
  storage.updateCurrentBlockIndex("o1", index);
  storage.setRobotCurrentOrderId("r1", "o1");
}

// The fields the steady pass sets, as "block state|index|robot's order".
std::string passFields(const std::string& path) {
  const auto rows = column(path,
                           "SELECT b.state||'|'||o.current_block_index||'|'||r.current_order_id FROM \"Block\" AS b, "
                           "\"Order\" AS o, \"Robot\" AS r WHERE b.order_id='o1' AND b.id='b1' AND o.id='o1' AND "
                           "r.id='r1'");
  return rows.empty() ? std::string("<none>") : rows[0];
}

// The old form that sets a block of that id in every order: no caller is
// left, but it still writes the field.
bool setBlockEverywhere(DispatcherStorage& storage, const std::string& block, const std::string& state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return storage.updateBlockState(block, state);
#pragma GCC diagnostic pop
}

void saveRows(DispatcherStorage& storage, const std::string& robotOrder) {
  ASSERT_TRUE(storage.saveOrderDO(fullOrder("o1")));
  ASSERT_TRUE(storage.saveBlockDO(fullBlock("o1", "b1")));
  RobotDO robot;
  robot.id = "r1";
  robot.current_order_id = robotOrder;
  ASSERT_TRUE(storage.saveRobotDO(robot));
}

}  // namespace

// A pass that sets the fields to the values they already end with queues
// nothing; whatever else changed one of them since, through this storage,
// another connection or a restart, makes the next pass write it again.
TEST(WriteQueue, UnchangedFieldSetsQueueNothingUnlessAnotherWriterChangedTheRow) {
  const struct {
    const char* label;
    // Runs between two passes; may replace the storage (a restart).
    std::function<void(std::unique_ptr<DispatcherStorage>&, const std::string&)> between;
    const char* afterBetween;  // passFields() after `between`
    size_t queued;             // changes the next pass queues
  } cases[] = {
      {"nothing", [](auto&, const auto&) {}, "RUNNING|1|o1", 0},
      {"the stop path stops the block",
       [](auto& s, const auto&) { EXPECT_TRUE(s->updateBlockState("o1", "b1", "STOPPED")); }, "STOPPED|1|o1", 1},
      {"the block is set by its id in every order",
       [](auto& s, const auto&) { EXPECT_TRUE(setBlockEverywhere(*s, "b1", "FINISHED")); }, "FINISHED|1|o1", 1},
      {"the order is saved whole",
       [](auto& s, const auto&) {
         auto order = fullOrder("o1");
         order.current_block_index = 4;
         EXPECT_TRUE(s->saveOrderDO(order));
       },
       "RUNNING|4|o1", 1},
      {"the order's end time is computed",
       [](auto& s, const auto&) { EXPECT_TRUE(s->setOrderTerminalTime("o1", 1700000900)); }, "RUNNING|1|o1", 1},
      {"the robot is removed and saved again",
       [](auto& s, const auto&) {
         EXPECT_TRUE(s->deleteRobot("r1"));
         RobotDO robot;
         robot.id = "r1";
         EXPECT_TRUE(s->saveRobotDO(robot));
       },
       "RUNNING|1|", 1},
      {"everything is cleared and saved again",
       [](auto& s, const auto&) {
         EXPECT_TRUE(s->clear());
         saveRows(*s, "o9");
       },
       "CREATED|1|o9", 3},
      {"another connection changes the file",
       [](auto&, const auto& path) { exec(path, "UPDATE \"Order\" SET current_block_index=7"); }, "RUNNING|7|o1",
       3},
      {"a restart after another program changed the file",
       [](auto& s, const auto& path) {
         s.reset();
         exec(path, "UPDATE \"Block\" SET state='WAITING'");
         s = DispatcherStorage::openAt(path);
       },
       "WAITING|1|o1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("orders.sqlite");
    auto storage = DispatcherStorage::openAt(path);
    saveRows(*storage, "");
    for (int pass = 0; pass < 2; ++pass) {
      steadyPass(*storage, "RUNNING", 1);
      EXPECT_EQ(storage->queuedWrites(), pass == 0 ? 3u : 0u);
      ASSERT_TRUE(storage->commitWrites());
    }
    c.between(storage, path);
    EXPECT_EQ(passFields(path), c.afterBetween);
    steadyPass(*storage, "RUNNING", 1);
    EXPECT_EQ(storage->queuedWrites(), c.queued);
    ASSERT_TRUE(storage->commitWrites());
    EXPECT_EQ(passFields(path), "RUNNING|1|o1");
  }
}

// While commits fail the queue keeps what a pass changed, and a later pass
// asking the same is not queued again but not lost either; a pass that goes
// back to the value the file holds is queued over the kept change.
TEST(WriteQueue, ChangesSetAgainWhileCommitsFailLandOnceTheFileTakesThem) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  saveRows(*storage, "o1");
  steadyPass(*storage, "RUNNING", 0);
  ASSERT_TRUE(storage->commitWrites());
  {
    WriteLock lock(path);
    steadyPass(*storage, "RUNNING", 1);
    EXPECT_FALSE(storage->commitWrites());
    steadyPass(*storage, "RUNNING", 1);
    EXPECT_EQ(storage->queuedWrites(), 1u);
    EXPECT_FALSE(storage->commitWrites());
    // Not held: the same value queues nothing, and the commit still fails.
    EXPECT_FALSE(storage->updateCurrentBlockIndex("o1", 1));
    EXPECT_TRUE(storage->writesFailing());
    EXPECT_EQ(passFields(path), "RUNNING|0|o1");
  }
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_EQ(passFields(path), "RUNNING|1|o1");
  {
    WriteLock lock(path);
    steadyPass(*storage, "FINISHED", 2);
    EXPECT_FALSE(storage->commitWrites());
    steadyPass(*storage, "RUNNING", 1);
    EXPECT_EQ(storage->queuedWrites(), 2u);
    // Both fields are back at what the file holds: the commit writes nothing.
    EXPECT_TRUE(storage->commitWrites());
    EXPECT_EQ(passFields(path), "RUNNING|1|o1");
  }
  steadyPass(*storage, "RUNNING", 1);
  EXPECT_EQ(storage->queuedWrites(), 0u);
  EXPECT_TRUE(storage->commitWrites());
  EXPECT_FALSE(storage->writesFailing());
  EXPECT_EQ(passFields(path), "RUNNING|1|o1");
}

namespace {

// Every stored column but update_time, blocks included.
std::vector<std::string> everyRow(const std::string& path) {
  std::vector<std::string> rows = storedRows(path);
  for (const std::string& row :
       column(path, "SELECT 'block '||order_id||'/'||id||'|'||state||'|'||location FROM \"Block\" ORDER BY "
                    "order_id, id")) {
    rows.push_back(row);
  }
  return rows;
}

// One step of a generated sequence in which values come back often: field
// sets from a few values each, with every other kind of change of the same
// rows between them.
void applyRepeatingStep(DispatcherStorage& storage, std::mt19937& random, int n) {
  static const std::vector<std::string> states = {"RUNNING", "FINISHED", "STOPPED"};
  const std::string order = "o" + std::to_string(random() % 2);
  const std::string block = "b" + std::to_string(random() % 2);
  const std::string robot = "r" + std::to_string(random() % 2);
  const std::string simple = "s" + std::to_string(random() % 2);
  const std::string state = states[random() % states.size()];
  const int small = static_cast<int>(random() % 3);
  switch (random() % 20) {
    case 0:
    case 1:
    case 2: storage.updateBlockState(order, block, state); break;
    case 3:
    case 4: storage.updateCurrentBlockIndex(order, small); break;
    case 5: storage.updateOrderState(order, state); break;
    case 6: storage.setOrderMsg(order, "m" + std::to_string(small)); break;
    case 7: storage.setRobotCurrentOrderId(robot, order); break;
    case 8: storage.setRobotNextOrderId(robot, order); break;
    case 9: storage.setSimpleOrderState(simple, state, nullptr); break;
    case 10: setBlockEverywhere(storage, block, state); break;
    case 11: storage.saveOrderDO(fullOrder(order, state)); break;
    case 12: storage.saveBlockDO(fullBlock(order, block)); break;
    case 13: {
      RobotDO row;
      row.id = robot;
      row.current_order_id = "o" + std::to_string(small);
      storage.saveRobotDO(row);
      break;
    }
    case 14: storage.deleteRobot(robot); break;
    case 15: storage.setOrderTerminalTime(order, 5000 + small); break;
    case 16: storage.saveSimpleOrderDO(fullSimpleOrder(simple, state)); break;
    case 17: storage.terminateSimpleOrderUnloadOrder(simple); break;
    case 18: storage.setSimpleOrderUnloadOrderId(simple, "u" + std::to_string(small)); break;
    default: if (n % 97 == 0) storage.clear(); else storage.setOrderVehicle(order, "R" + std::to_string(small)); break;
  }
}

}  // namespace

// Skipping the sets of values a field ends with leaves the file that
// writing every set gives: the reference is a storage opened anew for each
// change, which knows no value. The storage under test holds its writes
// over passes of a few changes and, for a stretch, cannot commit them.
TEST(WriteQueue, SkippedFieldSetsLeaveTheSameFileAsWritingEverySet) {
  qlm_test::LogCapture log;  // the "no row" lines of sets before a save
  for (unsigned seed = 1; seed <= 2; ++seed) {
    TempDir dir;
    auto tested = DispatcherStorage::openAt(dir.file("tested.sqlite"));
    const std::string reference = dir.file("reference.sqlite");
    std::mt19937 forTested(seed);
    std::mt19937 forReference(seed);
    std::mt19937 passes(seed + 100);
    constexpr int kSteps = 250;
    std::unique_ptr<WriteLock> lock;
    tested->holdWrites();
    for (int n = 0; n < kSteps; ++n) {
      if (n == kSteps / 3) lock = std::make_unique<WriteLock>(tested->path());
      applyRepeatingStep(*tested, forTested, n);
      applyRepeatingStep(*DispatcherStorage::openAt(reference), forReference, n);
      if (passes() % 4 == 0 && (!lock || n == kSteps / 2)) {
        EXPECT_EQ(tested->commitWrites(), !lock) << "seed " << seed << " step " << n;
        tested->holdWrites();
      }
      if (n == kSteps / 2) lock.reset();
    }
    ASSERT_TRUE(tested->commitWrites());
    const auto expected = everyRow(reference);
    EXPECT_GT(expected.size(), 4u);
    EXPECT_EQ(everyRow(tested->path()), expected) << "seed " << seed;
  }
}

namespace {

// Whether the thread with kernel id `tid` of this process is asleep.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// What one caller of journalCommand saw.
struct Posted {
  bool ok = false;
  bool threw = false;
  int64_t seq = 0;                // the place its `stored` was given
  std::thread::id storedOn;       // the thread that called its `stored`
  std::atomic<pid_t> tid{0};      // its thread, once it is about to call
};

// Holds the first command's commit at its `stored` callback (the journal's
// lock held), lets `count` more callers queue behind it until every one of
// them sleeps, then lets the commit end. The callback of caller `throwing`
// throws. `order` gets the texts in the order their callbacks ran.
void queueBehindAHeldCommit(DispatcherStorage& storage, std::vector<Posted>& posted, size_t throwing,
                            std::vector<std::string>& order) {
  std::mutex mutex;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int64_t firstSeq = 0;
  std::thread first([&] {
    const std::function<void(int64_t)> stored = [&](int64_t seq) {
      firstSeq = seq;
      entered.set_value();
      released.wait();
    };
    EXPECT_TRUE(storage.journalCommand("first", stored));
  });
  entered.get_future().wait();
  std::vector<std::thread> callers;
  for (size_t i = 0; i < posted.size(); ++i) {
    callers.emplace_back([&, i] {
      const std::string text = "c" + std::to_string(i);
      const std::function<void(int64_t)> stored = [&, i, text](int64_t seq) {
        posted[i].seq = seq;
        posted[i].storedOn = std::this_thread::get_id();
        {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(text);
        }
        if (i == throwing) throw std::runtime_error("the caller's own failure");
      };
      posted[i].tid = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        posted[i].ok = storage.journalCommand(text, stored);
      } catch (const std::runtime_error&) {
        posted[i].threw = true;
      }
    });
  }
  // Every caller waits for the held commit to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (Posted& p : posted) {
    while ((p.tid.load() == 0 || !asleep(p.tid.load())) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  release.set_value();
  first.join();
  for (auto& t : callers) t.join();
  EXPECT_GT(firstSeq, 0);
}

}  // namespace

// Commands that arrive while a commit is being synced are stored together
// by the next commit, one sync for all of them, in the order they arrived:
// each is stored once, the places follow each other, and the callbacks
// (the scheduler's queue) see them in the journal's order.
TEST(WriteQueue, CommandsArrivingDuringACommitShareTheNextOneInTheJournalsOrder) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  std::vector<Posted> posted(6);
  std::vector<std::string> order;
  queueBehindAHeldCommit(*storage, posted, posted.size(), order);
  std::set<std::thread::id> storers;
  std::vector<int64_t> seqs;
  for (const Posted& p : posted) {
    EXPECT_TRUE(p.ok);
    storers.insert(p.storedOn);
    seqs.push_back(p.seq);
  }
  EXPECT_EQ(storers.size(), 1u);
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  storage.reset();
  storage = DispatcherStorage::openAt(path);
  std::vector<std::string> stored;
  for (const auto& c : storage->journaledCommands()) stored.push_back(c.text);
  order.insert(order.begin(), "first");
  EXPECT_EQ(stored, order);
}

// A callback that throws fails only its own caller, on that caller's
// thread; the commands stored with it are reported stored, and its own
// command stays in the journal (it was synced before the callback ran).
TEST(WriteQueue, AThrowingCallbackFailsOnlyItsOwnCallerOfASharedCommit) {
  TempDir dir;
  const std::string path = dir.file("orders.sqlite");
  auto storage = DispatcherStorage::openAt(path);
  std::vector<Posted> posted(4);
  std::vector<std::string> order;
  queueBehindAHeldCommit(*storage, posted, 2, order);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].threw, i == 2) << i;
    EXPECT_EQ(posted[i].ok, i != 2) << i;
  }
  EXPECT_EQ(order.size(), posted.size());
  int64_t next = 0;
  ASSERT_TRUE(storage->journalCommand("after", next));
  std::vector<std::string> stored;
  for (const auto& c : storage->journaledCommands()) stored.push_back(c.text);
  order.insert(order.begin(), "first");
  order.push_back("after");
  EXPECT_EQ(stored, order);
}
