// The order manager on real orders.sqlite and bin-monitor.sqlite files with a
// fake dispatcher: adding, bin locking, termination and the restore at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "orders/order_manager.h"
#include "stopwatch.h"
#include "support/orders_fixture.h"

using nlohmann::json;
using orders_test::FakeHost;
using orders_test::OrdersTest;

namespace {

class OrderManagerTest : public OrdersTest {
 protected:
  // Takes the request as text, so each test shows the JSON as a client would send it; malformed
  // text throws in the parser before the manager is reached.
  void add(const char* request, ChargeType type = ChargeType::NORMAL) {
    json r = json::parse(request);
    manager.addOrder(r, type);
  }
  static void saveBin(const std::string& name) {
    qlm::utils::db::BinDO bin;
    bin.binname = name;
    qlm::utils::db::binStorage().saveBinMonitorDO(bin);
  }
  std::vector<std::string> blockStates(const std::string& orderId) {
    std::vector<std::string> out;
    for (const auto& b : storedBlocks(orderId)) out.push_back(b.state);
    return out;
  }

  // Declared before manager because the manager keeps working through this address; tests change
  // the host's fields or contents but must not move it.
  FakeHost host;
  OrderManager manager{&host};
};

// A second request with a known id can only extend the order. Block b1 is already there, so its
// new location X is dropped, b2 is appended, and the priority and vehicle of the second request
// have no effect.
TEST_F(OrderManagerTest, SameIdAppendsBlocksAndNothingElse) {
  add(R"({"id":"o1","blocks":[{"blockId":"b1","location":"A"}]})");
  add(R"({"id":"o1","priority":5,"vehicle":"R1","blocks":[{"blockId":"b1","location":"X"},
                                                          {"blockId":"b2","location":"B"}]})");
  ASSERT_EQ(manager.orders.size(), 1u);
  const RobotOrder* order = manager.getOrder("o1");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->blockIdList, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(order->blocks.at("b1").location, "A");
  EXPECT_EQ(order->priority, 0);
  EXPECT_EQ(order->vehicle, "");
  // Storage keeps the block order as ids joined by commas, next to one row for each block.
  EXPECT_EQ(storedOrder("o1").block_id_list, "b1,b2");
  EXPECT_EQ(storedBlocks("o1").size(), 2u);

  // An order object built elsewhere joins the same way.
  json other = json::parse(R"({"id":"o1","blocks":[{"blockId":"b3","location":"C"}]})");
  manager.addOrder(RobotOrder(other, ChargeType::NORMAL));
  EXPECT_EQ(manager.getOrder("o1")->blockIdList, (std::vector<std::string>{"b1", "b2", "b3"}));

  EXPECT_EQ(manager.getBlock("o1", "b2").location, "B");
  // A missing block or order yields a default Block, not an exception; recognize -1 and state NONE
  // are what tell it apart from a real one. getOrder reports the same situation with null.
  EXPECT_EQ(manager.getBlock("o1", "b9").recognize, -1);
  EXPECT_EQ(manager.getBlock("o9", "b1").state, ORDERSTATE::NONE);
  EXPECT_EQ(manager.getOrder("o9"), nullptr);

  add(R"({"blocks":[{"blockId":"b1"}]})");
  EXPECT_EQ(manager.orders.size(), 1u) << "a request without id is ignored";
  // A missing id is ignored, but an id of the wrong type throws. The count afterwards shows that
  // the failed call left no half-made order behind.
  json badId = json::parse(R"({"id":7})");
  EXPECT_THROW(manager.addOrder(badId, ChargeType::NORMAL), json::exception);
  EXPECT_EQ(manager.orders.size(), 1u);
}

// The lock is attempted only for an order with exactly one block, whose task is spelled "Unload"
// and whose location is a stored bin. If any of these fails, the order is accepted without
// locking; if the bin cannot be locked, the order is stopped at once.
TEST_F(OrderManagerTest, UnloadBinOfASingleBlockOrderIsLockedOrTheOrderFails) {
  saveBin("BIN1");
  const struct {
    const char* label;
    const char* blocks;
    bool lockable;
    bool lockCall;
    bool failed;
    const char* logged;
  } cases[] = {
      {"lockable bin", R"([{"blockId":"b1","location":"BIN1","binTask":"Unload"}])", true, true, false, ""},
      {"bin that cannot be locked", R"([{"blockId":"b1","location":"BIN1","binTask":"Unload"}])", false, false, true,
       "error"},
      {"two blocks", R"([{"blockId":"b1","location":"BIN1","binTask":"Unload"},{"blockId":"b2","location":"X"}])",
       false, false, false, "block size is not 1"},
      {"no such bin", R"([{"blockId":"b1","location":"LM7","binTask":"Unload"}])", false, false, false, ""},
      {"another bin task", R"([{"blockId":"b1","location":"BIN1","binTask":"unload"}])", false, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Assigning a new value resets the recorded calls while keeping the object at its address, so
    // the pointer inside the manager remains valid.
    host = FakeHost();
    host.lockable = c.lockable;
    log.clear();
    // Each case needs a new id; a reused one would append to the earlier order instead of creating
    // one.
    const std::string id = "o" + std::to_string(++n);
    json request = {{"id", id}, {"blocks", json::parse(c.blocks)}};
    manager.addOrder(request, ChargeType::NORMAL);
    const RobotOrder& order = *manager.getOrder(id);

    EXPECT_EQ(host.callBins.size(), c.lockCall ? 1u : 0u);
    if (c.lockCall) {
      EXPECT_EQ(host.callBins[0], std::make_tuple(std::string("BIN1"), 0, 1));
    }
    // The failed order is reported in terminatedOrders but not as a bin termination, since no lock
    // was taken for it.
    EXPECT_TRUE(host.binTerminations.empty());
    if (c.failed) {
      EXPECT_EQ(order.state, ORDERSTATE::STOPPED);
      EXPECT_TRUE(order.complete);
      ASSERT_EQ(order.errors.count(60008), 1u);
      EXPECT_EQ(order.errors.at(60008).desc, "BIN1");
      EXPECT_EQ(host.terminatedOrders, std::vector<std::string>{id});
      // The failure must reach storage as well as memory: order state, complete flag, error list
      // and block state are each checked in their stored form.
      const auto stored = storedOrder(id);
      EXPECT_EQ(stored.state, "STOPPED");
      EXPECT_TRUE(stored.complete);
      EXPECT_EQ(json::parse(stored.error)[0]["code"], 60008);
      EXPECT_EQ(blockStates(id), std::vector<std::string>{"STOPPED"});
    } else {
      EXPECT_EQ(order.state, ORDERSTATE::TOBEDISPATCHED);
      EXPECT_TRUE(order.errors.empty());
      EXPECT_TRUE(host.terminatedOrders.empty());
    }
    if (*c.logged) {
      EXPECT_FALSE(log.containing(std::string("[binUnloadLockCheck][") + c.logged).empty());
    }
  }
}

TEST_F(OrderManagerTest, TerminationStopsUnfinishedBlocksOnce) {
  add(R"({"id":"o1","blocks":[{"blockId":"b1"},{"blockId":"b2"},{"blockId":"b3"},{"blockId":"b4"}]})");
  RobotOrder& order = *manager.getOrder("o1");
  order.syncOrderState(ORDERSTATE::RUNNING);
  // syncBlockState acts on the block at currentBlockIndex, so the loop moves the index along: b1
  // becomes FINISHED, b2 RUNNING and b3 SUSPENDED, while b4 stays as created.
  for (auto state : {ORDERSTATE::FINISHED, ORDERSTATE::RUNNING, ORDERSTATE::SUSPENDED}) {
    order.syncBlockState(state);
    ++order.currentBlockIndex;
  }
  // The index is set back to b2, the running block, before the order is terminated.
  order.currentBlockIndex = 1;

  manager.terminate("o1");
  EXPECT_EQ(order.state, ORDERSTATE::STOPPED);
  EXPECT_TRUE(order.complete);
  EXPECT_EQ(host.binTerminations, std::vector<std::string>{"o1"});
  // Only b2 and b4 change. Finished and suspended blocks keep their state, so the record still
  // shows how far the order got.
  const std::vector<std::string> want = {"FINISHED", "STOPPED", "SUSPENDED", "STOPPED"};
  EXPECT_EQ(blockStates("o1"), want);
  // The order's JSON holds its own copy of each block state, which has to agree with the database
  // rows.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(order.orderJson().at("blocks")[i]["state"], want[i]);
  const auto stored = storedOrder("o1");
  EXPECT_EQ(stored.state, "STOPPED");
  EXPECT_TRUE(stored.complete);
  EXPECT_GT(stored.terminate_time, 0);

  log.clear();
  // A marker time makes a second write visible; two real terminations within the same second could
  // store equal times.
  exec("UPDATE \"Order\" SET terminate_time = 1");
  manager.terminate("o1");
  EXPECT_EQ(storedOrder("o1").terminate_time, 1);
  // Still one bin termination: a repeated terminate stops early, and the bins are not handled
  // again.
  EXPECT_EQ(host.binTerminations.size(), 1u);
  EXPECT_FALSE(log.containing("terminateAlready").empty());

  manager.terminate("o9");  // unknown: nothing
  manager.markComplete("o9");
  EXPECT_FALSE(log.containing("[markComplete][o9|false]").empty());
}

// A block id is unique only within its order, so rows must be found by order id and block id
// together. Otherwise running b1 of o1 or stopping b1 of o2 would change both.
TEST_F(OrderManagerTest, OrdersSharingABlockIdKeepTheirOwnRows) {
  add(R"({"id":"o1","blocks":[{"blockId":"b1","location":"A"}]})");
  add(R"({"id":"o2","blocks":[{"blockId":"b1","location":"B"}]})");
  manager.getOrder("o1")->syncBlockState(ORDERSTATE::RUNNING);
  manager.terminate("o2");
  EXPECT_EQ(blockStates("o1"), std::vector<std::string>{"RUNNING"});
  EXPECT_EQ(blockStates("o2"), std::vector<std::string>{"STOPPED"});
  EXPECT_EQ(storedBlocks("o1")[0].location, "A");
  EXPECT_EQ(storedBlocks("o2")[0].location, "B");
}

// Restores every unfinished stored order into a fresh manager, as the
// dispatcher does at start.
OrderManager restore(OrderManagerHost* host) {
  // The new manager starts with no orders in memory, so whatever the tests find in it must have
  // come from storage.
  OrderManager restored(host);
  auto& storage = qlm::utils::db::dispatcherStorage();
  for (const auto& record : storage.getRecoveryOrders())
    restored.addOrder(record, storage.getBlockDOsByOrderId(record.id));
  return restored;
}

TEST_F(OrderManagerTest, RestoredOrderKeepsWhatStorageHolds) {
  add(R"({"id":"o1","externalId":"ext-1","vehicle":"R1","group":"g1","joinable":true,"keyRoute":["K1","K2"],
          "blocks":[{"blockId":"b1","location":"A","binTask":"Load","operation_args":{"recognize":true},
                     "script_args":{"s":1}},{"blockId":"b2","location":"B"}]})");
  RobotOrder& order = *manager.getOrder("o1");
  order.syncOrderState(ORDERSTATE::RUNNING);
  // The index is moved first because the next call marks the current block; b2 becomes RUNNING and
  // b1 is left CREATED, a mix that the restore must reproduce.
  order.currentBlockIndex = 1;
  order.syncBlockState(ORDERSTATE::RUNNING);
  order.setError(60009, "Cannot find path to B");
  order.errors[60009].timestamp = 3000000000LL;  // beyond 32 bits
  // Recording the code again raises the count to 2 and keeps the altered timestamp, so both values
  // can be checked after the restore.
  order.setError(60009, "Cannot find path to B");
  // Complete means that no more blocks will be added, not that the order has ended; it is still
  // RUNNING and therefore among the orders to recover.
  manager.markComplete("o1");

  OrderManager restored = restore(&host);
  const RobotOrder* back = restored.getOrder("o1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->state, ORDERSTATE::RUNNING);
  EXPECT_EQ(back->externalId, "ext-1");
  EXPECT_EQ(back->orderJson().at("externalId"), "ext-1");
  EXPECT_EQ(back->vehicle, "R1");
  EXPECT_EQ(back->group, "g1");
  EXPECT_TRUE(back->joinable);
  EXPECT_TRUE(back->complete);
  EXPECT_EQ(back->blockIdList, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(back->currentBlockIndex, 1);
  // These fields are derived from the blocks: the first bin task comes from b1, the end location
  // from the last block, b2.
  EXPECT_EQ(back->firstBinTask, "Load");
  EXPECT_EQ(back->endLocation, "B");
  EXPECT_EQ(back->keyRoute, "A") << "the key route field comes from the first block";
  EXPECT_EQ(back->orderJson().at("keyRoute"), json::parse(R"(["K1","K2"])"));
  EXPECT_EQ(back->orderJson().at("createTime"), order.orderJson().at("createTime"));
  ASSERT_EQ(back->errors.count(60009), 1u);
  EXPECT_EQ(back->errors.at(60009).times, 2);
  EXPECT_EQ(back->errors.at(60009).timestamp, 3000000000LL);

  const Block& b1 = back->blocks.at("b1");
  // The flag has three values in memory: 1 for true, and -1 when it was not given. In the JSON the
  // given flag is a boolean again and the other block has no such key.
  EXPECT_EQ(b1.recognize, 1);
  EXPECT_EQ(b1.scriptArgs, json::parse(R"({"s":1})"));
  EXPECT_EQ(b1.state, ORDERSTATE::CREATED);
  EXPECT_EQ(back->blocks.at("b2").state, ORDERSTATE::RUNNING);
  EXPECT_EQ(back->orderJson().at("blocks")[0]["recognize"], true);
  EXPECT_FALSE(back->orderJson().at("blocks")[1].contains("recognize"));
  EXPECT_EQ(back->orderJson().at("blocks")[1]["state"], "RUNNING");
}

// Edits the rows directly to show that the restore accepts texts the manager itself would not
// write, and loads the order anyway.
TEST_F(OrderManagerTest, RestoreTakesStoredTextsAsTheyAre) {
  add(R"({"id":"o1","blocks":[{"blockId":"b1"},{"blockId":"b2"}]})");
  add(R"({"id":"o2","blocks":[{"blockId":"c1"},{"blockId":"c2"}]})");
  exec("UPDATE \"Order\" SET state = 'running' WHERE id = 'o1'");
  exec("UPDATE \"Order\" SET block_id_list = '' WHERE id = 'o2'");

  OrderManager restored = restore(&host);
  const RobotOrder& o1 = *restored.getOrder("o1");
  EXPECT_EQ(o1.state, ORDERSTATE::RUNNING);
  // The state is matched without regard to case, but the JSON keeps the stored spelling, so the
  // two forms can differ after a restore.
  EXPECT_EQ(o1.orderJson().at("state"), "running");

  const RobotOrder& o2 = *restored.getOrder("o2");
  EXPECT_TRUE(o2.blockIdList.empty());
  // Both blocks are loaded from their rows although the id list names neither. The mismatch is
  // only logged, with the order id, the stored list and the number of blocks.
  EXPECT_EQ(o2.blocks.size(), 2u);
  EXPECT_FALSE(log.containing("[db][InvalidState|o2||2]").empty());
}

TEST_F(OrderManagerTest, CompleteChargeOrderKeepsItsChargePointAfterRestore) {
  json command;
  manager.generateChargeOrder(command, "CP1", "R1", ChargeType::CHARGEONLY);
  // Generating has already stored this order; adding its body under the same id brings it into
  // memory, with the charge type passed separately because the body does not decide it.
  manager.addOrder(command["body"], ChargeType::CHARGEONLY);
  const std::string id = command["body"]["id"];
  // The route is LM2 then CP1, so the end location has to be the charging step and not the waiting
  // step before it.
  EXPECT_EQ(manager.getOrder(id)->endLocation, "CP1");

  OrderManager restored = restore(&host);
  ASSERT_NE(restored.getOrder(id), nullptr);
  EXPECT_EQ(restored.getOrder(id)->endLocation, "CP1");
  EXPECT_EQ(restored.getOrder(id)->type, ChargeType::CHARGEONLY);
}

}  // namespace

// Steady-clock nanoseconds of one second.
constexpr int64_t kSecondNs = 1000000000;

TEST_F(OrderManagerTest, EndedOrderLeavesAfterItsRetentionUnlessStillNeeded) {
  add(R"({"id":"o1","vehicle":"R1","blocks":[{"blockId":"b1","location":"A"}]})");
  add(R"({"id":"o2","blocks":[{"blockId":"b1","location":"B"}]})");
  add(R"({"id":"o3","blocks":[{"blockId":"b1","location":"C"}]})");
  // Read before any order ends, so every end time is at or after it. The eviction calls get their
  // time as an argument, which lets the test pass minutes without waiting.
  const int64_t start = steadyNowNs();
  const int64_t retention = 60 * kSecondNs;
  manager.getOrder("o1")->syncOrderState(ORDERSTATE::FINISHED);
  manager.terminate("o2");
  manager.getOrder("o3")->syncOrderState(ORDERSTATE::RUNNING);
  auto none = [](const RobotOrder&) { return false; };
  std::vector<std::string> asked;
  // Records each order it is asked about, which shows not only the answer but also which orders
  // the manager considered.
  auto o2Needed = [&asked](const RobotOrder& order) {
    asked.push_back(order.id);
    return order.id == "o2";
  };

  EXPECT_EQ(manager.evictEnded(start, retention, o2Needed), 0u) << "not before its retention";
  EXPECT_TRUE(asked.empty()) << "orders not due are not looked at";
  // At 61 seconds both ended orders are due: o1 leaves, while o2 is needed and gets a new due time
  // of 61 + 60 = 121 seconds. The extra second covers the time between reading the clock and
  // ending the orders.
  EXPECT_EQ(manager.evictEnded(start + retention + kSecondNs, retention, o2Needed), 1u);
  EXPECT_EQ(asked, (std::vector<std::string>{"o1", "o2"})) << "the running order is never asked about";
  EXPECT_EQ(manager.getOrder("o1"), nullptr);
  ASSERT_NE(manager.getOrder("o2"), nullptr) << "still needed";
  ASSERT_NE(manager.getOrder("o3"), nullptr);
  // At 62 seconds o2 is no longer needed but is not asked about until 121 seconds, which is the
  // time used by the next call.
  EXPECT_EQ(manager.evictEnded(start + retention + 2 * kSecondNs, retention, none), 0u)
      << "a needed order is asked again one retention later";
  EXPECT_EQ(manager.evictEnded(start + 2 * retention + kSecondNs, retention, none), 1u);
  EXPECT_EQ(manager.getOrder("o2"), nullptr);
  // Only ended orders are counted as waiting; the running o3 is still held and does not appear
  // here.
  EXPECT_EQ(manager.endedWaiting(), 0u);
  EXPECT_EQ(storedOrder("o1").state, "FINISHED") << "storage keeps what left";

  // One that left is found again, ended, as storage keeps it, and leaves again.
  RobotOrder* back = manager.reloadEnded("o1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->state, ORDERSTATE::FINISHED);
  EXPECT_EQ(back->vehicle, "R1");
  EXPECT_EQ(back->blockIdList, std::vector<std::string>{"b1"});
  EXPECT_EQ(manager.reloadEnded("o1"), back) << "a held order is the held one";
  EXPECT_EQ(manager.reloadEnded("o3"), manager.getOrder("o3"));
  // Several calls for o1 queue it just once, and asking for the running o3 queues nothing.
  EXPECT_EQ(manager.endedWaiting(), 1u);
  EXPECT_EQ(manager.evictEnded(steadyNowNs() + retention, retention, none), 1u);

  // Never held in this run: an unknown id, and an order that ended in an
  // earlier run (its last change before this run started).
  EXPECT_EQ(manager.reloadEnded("never"), nullptr);
  // Moves the start of the run to just after the last stored change of o2, so the order counts as
  // one that ended earlier and is refused, although its row exists.
  manager.sessionStart = storedOrder("o2").update_time + 1;
  EXPECT_EQ(manager.reloadEnded("o2"), nullptr);
  EXPECT_EQ(manager.getOrder("o2"), nullptr);
}

// The start time alone would refuse this order, because its last change lies before it. Having
// been restored into the new manager has to count as well, otherwise it could not be found after
// leaving.
TEST_F(OrderManagerTest, OrderRestoredEndedAtStartIsFoundAgainAfterItLeft) {
  add(R"({"id":"o1","blocks":[{"blockId":"b1","location":"A"}]})");
  manager.getOrder("o1")->syncOrderState(ORDERSTATE::STOPPED);
  OrderManager restarted(&host);
  restarted.sessionStart = storedOrder("o1").update_time + 1;
  auto& storage = qlm::utils::db::dispatcherStorage();
  restarted.addOrder(*storage.getOrder("o1"), storage.getBlockDOsByOrderId("o1"));
  // An order that arrives already ended must join the waiting ones on being added, as no later
  // state change would put it there.
  EXPECT_EQ(restarted.endedWaiting(), 1u);
  const int64_t later = steadyNowNs() + kSecondNs;
  // With a retention of 0 the order is due as soon as it has ended; the added second keeps the
  // given time clearly past that moment.
  EXPECT_EQ(restarted.evictEnded(later, 0, [](const RobotOrder&) { return false; }), 1u);
  ASSERT_NE(restarted.reloadEnded("o1"), nullptr) << "held in this run, though it ended in the last";
  OrderManager moved(std::move(restarted));
  moved.getOrder("o1");
  // The reloaded order was waiting in the old manager, and the move has to carry that along with
  // the order itself, or it would never leave.
  EXPECT_EQ(moved.evictEnded(steadyNowNs() + kSecondNs, 0, [](const RobotOrder&) { return false; }), 1u);
}

TEST_F(OrderManagerTest, HeldOrdersStayBoundedOverManyOrders) {
  auto none = [](const RobotOrder&) { return false; };
  size_t most = 0;
  int64_t now = steadyNowNs();
  for (int i = 0; i < 600; ++i) {
    const std::string id = "g" + std::to_string(i);
    json request = {{"id", id}, {"blocks", {{{"blockId", "b1"}, {"location", "A"}}}}};
    manager.addOrder(request, ChargeType::NORMAL);
    // A third of the orders end by termination and the rest by a state change, so both ways of
    // ending have to queue the order for leaving.
    if (i % 3 == 0) {
      manager.terminate(id);
    } else {
      manager.getOrder(id)->syncOrderState(ORDERSTATE::FINISHED);
    }
    // The test clock gains at least one second for each order and never falls behind the real one,
    // so a slow machine cannot make an order end later than the time given to evictEnded.
    now = std::max(now, steadyNowNs()) + kSecondNs;
    manager.evictEnded(now, 10 * kSecondNs, none);
    most = std::max(most, manager.orders.size());
  }
  // Nothing can leave during the first ten seconds of the test clock, so about ten orders gather;
  // 12 leaves a little room and is far below the 600 made.
  EXPECT_LE(most, 12u) << "about one retention's worth of ended orders";
  // Eleven seconds further on even the last order is past its retention, so the manager has to end
  // up empty.
  manager.evictEnded(now + 11 * kSecondNs, 10 * kSecondNs, none);
  EXPECT_EQ(manager.orders.size(), 0u);
}
