// Robot orders and their blocks on a real orders.sqlite: what a request
// becomes, what is stored, and how states change.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orders/order_time.h"
#include "orders/robot_order.h"
#include "support/orders_fixture.h"

using nlohmann::json;
using orders_test::OrdersTest;

namespace {

// Checks how a JSON request becomes a RobotOrder with blocks, and how later changes reach its
// three copies: the fields in memory, the order's JSON document and the rows in the database. The
// constructor fills all three and also writes into the request it is given. The sync, set, clear
// and mark methods then update them, and the tests read the rows back through the fixture. Later
// tests cover what must not be written or stamped again when nothing changed.
TEST(BinTasks, LoadAndUnloadAreToldApartInAnyCase) {
  const struct {
    const char* task;
    bool load;
    bool unload;
  } cases[] = {
      {"Unload", false, true}, {"JackLoad", true, false}, {"load", true, false},  {"JACKUNLOAD", false, true},
      {"Wait", false, false},  {"", false, false},        {"LoadUnload", false, true},
  };
  // "Unload" contains "load" but is no load task, and "LoadUnload", which holds both words, counts
  // as unload only.
  for (const auto& c : cases) {
    EXPECT_EQ(isLoadTask(c.task), c.load) << c.task;
    EXPECT_EQ(isUnloadTask(c.task), c.unload) << c.task;
  }
}

// Every field of a block as JSON, to compare a whole block at once.
json fieldsOf(const Block& b) {
  // The blockId is left out because the expected value starts from a default block, which does not
  // have the tested id.
  return {{"location", b.location},   {"operation", b.operation},         {"scriptName", b.scriptName},
          {"binTask", b.binTask},     {"goodsId", b.goodsId},             {"containerName", b.containerName},
          {"recognize", b.recognize}, {"scriptArgs", b.scriptArgs},       {"operationArgs", b.operationArgs},
          {"postAction", b.postAction}, {"state", orderStateToString(b.state)}};
}

TEST_F(OrdersTest, BlockKeysOfARequest) {
  const json defaults = fieldsOf(Block());
  // Keys are applied in byte order, so the last alias decides. "script_name" comes after
  // "scriptName" because '_' sorts after 'N', and gives "y". "module_script_name" comes first, so
  // the number under "scriptName" blanks the "m" it had set. "operation_args" likewise follows
  // "operationArgs" and replaces the whole object, leaving only b.
  const struct {
    const char* label;
    const char* element;  // one block element besides "blockId": "b1"
    const char* fields;   // the fields that differ from a default block
    bool noLocationWarning;
  } cases[] = {
      {"the later alias in byte order wins", R"({"scriptName":"x","script_name":"y"})", R"({"scriptName":"y"})",
       false},
      {"a non-text value blanks the field", R"({"scriptName":3,"module_script_name":"m"})", R"({"scriptName":""})",
       false},
      {"recognize from the operation arguments", R"({"operation_args":{"recognize":true}})",
       R"({"recognize":1,"operationArgs":{"recognize":true}})", false},
      {"operation_args decides over operationArgs",
       R"({"operationArgs":{"recognize":false,"a":1},"operation_args":{"b":2}})",
       R"({"recognize":0,"operationArgs":{"b":2}})", false},
      {"a non-object value leaves an object field", R"({"args":{"a":1},"script_args":"x","postAction":[1]})",
       R"({"scriptArgs":{"a":1}})", false},
      {"null values are skipped", R"({"goodsId":null,"binTask":"Load","location":"LM1"})",
       R"({"binTask":"Load","location":"LM1"})", false},
      {"a non-text location is left out", R"({"location":5,"operation":"JackLoad","containerName":"c1",
                                              "postAction":{"url":"u"},"goodsId":"g1"})",
       R"({"operation":"JackLoad","containerName":"c1","postAction":{"url":"u"},"goodsId":"g1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case reuses the ids o1 and b1, so the rows of the case before must go.
    qlm::utils::db::dispatcherStorage().clear();
    log.clear();
    json element = json::parse(c.element);
    element["blockId"] = "b1";
    // Kept in a variable because the constructor writes back into it, which is checked below.
    json request = {{"id", "o1"}, {"blocks", json::array({element})}};
    RobotOrder order(request, ChargeType::NORMAL);

    json want = defaults;
    // Fields not named by the case keep their defaults, so a key that changes a field it should
    // not touch is caught too.
    want.merge_patch(json::parse(c.fields));
    want["state"] = "CREATED";
    ASSERT_EQ(order.blockIdList, std::vector<std::string>{"b1"});
    const Block& block = order.blocks.at("b1");
    EXPECT_EQ(fieldsOf(block), want);
    // Both sides are truth values: the warning must appear in the one case that expects it and be
    // absent in the others.
    EXPECT_EQ(!log.containing(" no location!!").empty(), c.noLocationWarning);

    // The request's element and the order's JSON carry the state and the container.
    EXPECT_EQ(request["blocks"][0]["state"], "CREATED");
    EXPECT_EQ(request["blocks"][0]["containerName"], block.containerName);
    EXPECT_EQ(order.orderJson().at("blocks"), request["blocks"]);

    const auto rows = storedBlocks("o1");
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.id, "b1");
    EXPECT_EQ(row.state, "CREATED");
    EXPECT_EQ(row.location, block.location);
    EXPECT_EQ(row.operation, block.operation);
    EXPECT_EQ(row.script_name, block.scriptName);
    // Object fields are stored as their JSON text.
    EXPECT_EQ(row.script_args, block.scriptArgs.dump());
    EXPECT_EQ(row.operation_args, block.operationArgs.dump());
    EXPECT_EQ(row.binTask, block.binTask);
    EXPECT_EQ(row.goodsId, block.goodsId);
    EXPECT_EQ(row.recognize, block.recognize);
    EXPECT_GT(row.update_time, 0);
  }
}

TEST_F(OrdersTest, KeyRouteAndBlockListOfARequest) {
  // The key route in memory and the stored one differ. A text route "LM9" is used but stored as
  // empty. For ["","LM2"] the empty first item makes the first block's location LM1 the route,
  // while the stored list drops the empty item and keeps LM2. Of the seven elements in the last
  // case two remain: the first b1 wins over its duplicate, and an empty, numeric or absent id and
  // a bare text are refused.
  const struct {
    const char* label;
    const char* request;
    const char* keyRoute;
    const char* storedKeyRoute;
    std::vector<std::string> ids;
    std::vector<std::string> locations;
  } cases[] = {
      {"no blocks", R"({"id":"o1"})", "", "", {}, {}},
      {"a key route given as a text", R"({"id":"o1","keyRoute":"LM9","blocks":[{"blockId":"b1","location":"LM1"}]})",
       "LM9", "", {"b1"}, {"LM1"}},
      {"a key route whose first item is empty", R"({"id":"o1","keyRoute":["","LM2"],
                                                   "blocks":[{"blockId":"b1","location":"LM1"}]})",
       "LM1", "LM2", {"b1"}, {"LM1"}},
      {"refused elements", R"({"id":"o1","blocks":[{"blockId":"b1","location":"A"},{"blockId":"b1","location":"B"},
                                                  {"blockId":"","location":"C"},{"blockId":7},{"location":"E"},
                                                  "b3",{"blockId":"b2","location":"D"}]})",
       "A", "", {"b1", "b2"}, {"A", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qlm::utils::db::dispatcherStorage().clear();
    json request = json::parse(c.request);
    RobotOrder order(request, ChargeType::NORMAL);
    EXPECT_EQ(order.keyRoute, c.keyRoute);
    EXPECT_EQ(order.blockIdList, c.ids);
    // Fatal on purpose, since the loop below indexes the array by the expected ids.
    ASSERT_EQ(order.orderJson().at("blocks").size(), c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(order.orderJson().at("blocks")[i]["blockId"], c.ids[i]);
      EXPECT_EQ(order.orderJson().at("blocks")[i]["location"], c.locations[i]);
    }
    const auto stored = storedOrder("o1");
    EXPECT_EQ(stored.key_route, c.storedKeyRoute);
    std::string joined;
    // The stored list is joined by commas without spaces, as in "b1,b2", and is empty without
    // blocks.
    for (const auto& id : c.ids) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(stored.block_id_list, joined);
    const auto rows = storedBlocks("o1");
    ASSERT_EQ(rows.size(), c.ids.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, c.ids[i]);
      EXPECT_EQ(rows[i].location, c.locations[i]);
    }
  }
}

TEST_F(OrdersTest, StoredOrderHoldsEveryMappedField) {
  json request = json::parse(R"({"id":"o1","vehicle":"R1","group":"g1","joinable":true,"complete":true,
      "priority":5,"externalId":"ext-1","keyRoute":["K1","","K2"],
      "blocks":[{"blockId":"b1","location":"L1","binTask":"Unload"},{"blockId":"b2","location":"L2"}]})");
  // Taken before the order is built, so the stored times can be bounded without knowing the exact
  // second.
  const int64_t before = nowSeconds();
  RobotOrder order(request, ChargeType::CHARGEONLY);

  EXPECT_EQ(order.state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(order.priority, 5);
  EXPECT_EQ(order.firstBinTask, "Unload");
  EXPECT_EQ(order.keyRoute, "K1");
  // The request is marked complete, so the location of its last block is already the end location.
  EXPECT_EQ(order.endLocation, "L2");
  EXPECT_EQ(order.orderJson().at("state"), "TOBEDISPATCHED");
  EXPECT_EQ(order.orderJson().at("msg"), "");
  EXPECT_EQ(order.orderJson().at("externalId"), "ext-1");

  const auto o = storedOrder("o1");
  EXPECT_EQ(o.state, "TOBEDISPATCHED");
  EXPECT_EQ(o.msg, "");
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.terminate_time, 0);
  // Receiving an order does not start it; this stays 0 until the order runs, unlike receive_time.
  EXPECT_EQ(o.create_time, 0);
  EXPECT_GE(o.receive_time, before);
  EXPECT_LE(o.receive_time, nowSeconds());
  EXPECT_EQ(o.current_block_index, 0);
  EXPECT_EQ(o.block_id_list, "b1,b2");
  EXPECT_EQ(o.type, 2);
  EXPECT_EQ(o.vehicle, "R1");
  // The empty middle item is dropped from the stored route, while in memory only the first item,
  // K1, is kept.
  EXPECT_EQ(o.key_route, "K1,K2");
  EXPECT_EQ(o.group_name, "g1");
  EXPECT_TRUE(o.joinable);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.external_id, "ext-1");
  EXPECT_GE(o.update_time, before);
}

TEST_F(OrdersTest, LooseRequestFieldsTakeTheirDefaults) {
  // Each of these fields has the wrong type and falls back without an exception: "yes" is no
  // boolean, 2.5 is no whole number, 4 is no text and "soon" is no time.
  json request = json::parse(R"({"id":"o1","joinable":"yes","group":"","priority":2.5,"vehicle":4,
                                 "createTime":"soon","blocks":[]})");
  RobotOrder order(request, ChargeType::NORMAL);
  EXPECT_EQ(request["complete"], false) << "the request gets the key";
  EXPECT_FALSE(order.orderJson().contains("complete"));
  EXPECT_FALSE(order.joinable);
  EXPECT_EQ(order.group, "");
  EXPECT_EQ(order.vehicle, "");
  EXPECT_EQ(order.priority, 0);
  EXPECT_EQ(order.orderJson().at("priority"), 0);
  EXPECT_EQ(order.orderJson().at("externalId"), "");
  EXPECT_EQ(storedOrder("o1").create_time, 0);
}

TEST_F(OrdersTest, MistypedRequestThrowsAndStoresNothing) {
  // Unlike the loose fields, id, externalId and complete are strict: a wrong type throws, as does
  // a request without an id or one that is not an object.
  const char* cases[] = {
      R"({"id":5,"blocks":[{"blockId":"b1"}]})",
      R"({"id":"o1","externalId":3,"blocks":[{"blockId":"b1"}]})",
      R"({"id":"o1","complete":"yes","blocks":[{"blockId":"b1"}]})",
      R"({"blocks":[{"blockId":"b1"}]})",
      R"(["o1"])",
  };
  for (const char* text : cases) {
    json request = json::parse(text);
    EXPECT_THROW((void)RobotOrder(request, ChargeType::NORMAL), json::exception) << text;
    // Four of the requests carry a usable block, so the exception has to come before either table
    // is written.
    EXPECT_EQ(cell("SELECT count(*) FROM \"Order\""), "0") << text;
    EXPECT_EQ(cell("SELECT count(*) FROM \"Block\""), "0") << text;
  }
}

json twoBlockRequest() {
  return json::parse(R"({"id":"o1","blocks":[{"blockId":"b1","location":"A"},{"blockId":"b2","location":"B"}]})");
}

TEST_F(OrdersTest, StartAndEndTimesAreStampedOnce) {
  json request = twoBlockRequest();
  RobotOrder order(request, ChargeType::NORMAL);
  const int64_t before = nowSeconds();
  order.syncOrderState(ORDERSTATE::RUNNING);
  const int64_t created = order.orderJson().at("createTime").get<int64_t>();
  EXPECT_GE(created, before);
  // The ticks and the seconds must describe the same moment, so that they agree after conversion.
  EXPECT_EQ(ticksToSeconds(order.createTicks), created);
  EXPECT_EQ(storedOrder("o1").create_time, created);
  EXPECT_EQ(storedOrder("o1").state, "RUNNING");

  // A second change must not stamp again: mark the stamps and see they stay.
  order.editOrderJson()["createTime"] = 1;
  // The row gets the same recognizable value as the JSON, since a second stamp within the same
  // second could not be told from the first.
  exec("UPDATE \"Order\" SET create_time = 1");
  order.syncOrderState(ORDERSTATE::WAITING);
  EXPECT_EQ(order.orderJson().at("createTime"), 1);
  EXPECT_EQ(storedOrder("o1").create_time, 1);
  EXPECT_EQ(storedOrder("o1").state, "WAITING");
  // Accepts both an absent key and a null one as "not ended yet".
  EXPECT_EQ(order.orderJson().value("terminalTime", json()), nullptr);

  order.syncOrderState(ORDERSTATE::FINISHED);
  const int64_t ended = order.orderJson().at("terminalTime").get<int64_t>();
  EXPECT_GE(ended, before);
  auto stored = storedOrder("o1");
  EXPECT_EQ(stored.terminate_time, ended);
  // The cost is counted from the stored start, which is now the planted 1.
  EXPECT_EQ(stored.execution_time_cost, ended - 1);

  log.clear();
  // An ended order keeps its first end state: the change is refused in memory, in the JSON and in
  // the row, and only logged.
  order.syncOrderState(ORDERSTATE::STOPPED);
  EXPECT_EQ(order.state, ORDERSTATE::FINISHED);
  EXPECT_EQ(order.orderJson().at("state"), "FINISHED");
  EXPECT_EQ(storedOrder("o1").state, "FINISHED");
  EXPECT_EQ(storedOrder("o1").terminate_time, ended);
  EXPECT_FALSE(log.containing("terminateAlready").empty());
}

TEST_F(OrdersTest, BlockStateChangesFollowTheCurrentIndex) {
  json request = twoBlockRequest();
  RobotOrder order(request, ChargeType::NORMAL);
  // The index counts from 0, so 1 selects b2 and leaves b1 alone.
  order.currentBlockIndex = 1;
  order.syncBlockState(ORDERSTATE::RUNNING);
  EXPECT_EQ(order.blocks.at("b2").state, ORDERSTATE::RUNNING);
  EXPECT_EQ(order.orderJson().at("blocks")[1]["state"], "RUNNING");
  EXPECT_EQ(order.orderJson().at("blocks")[0]["state"], "CREATED");
  auto rows = storedBlocks("o1");
  EXPECT_EQ(rows[0].state, "CREATED");
  EXPECT_EQ(rows[1].state, "RUNNING");
  EXPECT_EQ(storedOrder("o1").current_block_index, 1);

  // Past the last block, or before the first: only the index is stored.
  for (int64_t index : {2, -1}) {
    order.currentBlockIndex = index;
    order.syncBlockState(ORDERSTATE::FAILED);
    // The index is stored even when it selects no block, while both block rows keep their states.
    EXPECT_EQ(storedOrder("o1").current_block_index, index);
    rows = storedBlocks("o1");
    EXPECT_EQ(rows[0].state, "CREATED");
    EXPECT_EQ(rows[1].state, "RUNNING");
  }

  // A listed block the order does not hold is marked ERROR in the JSON only.
  order.blocks.erase("b1");
  order.currentBlockIndex = 0;
  order.syncBlockState(ORDERSTATE::FINISHED);
  EXPECT_EQ(order.orderJson().at("blocks")[0]["state"], "ERROR");
  EXPECT_EQ(storedBlocks("o1")[0].state, "CREATED");
  // Still the -1 from the last round of the loop: for a block that is not held, the index is not
  // stored either.
  EXPECT_EQ(storedOrder("o1").current_block_index, -1);
}

// The dispatch pass syncs the current block of every running order: a pass
// that finds the block and the index as the last one left them queues no
// change, and a change of either is stored at the pass's commit.
TEST_F(OrdersTest, SteadyBlockSyncQueuesNothingAndChangesAreStored) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  json request = twoBlockRequest();
  RobotOrder order(request, ChargeType::NORMAL);
  // A change of block state and a change of index count one each. Moving to index 1 with RUNNING
  // queues two, finishing that block queues one, and index 2 lies past the last block, so only the
  // index is queued. The first pass queues two although the index is still 0. Repeating a pass
  // must queue none.
  const struct {
    int64_t index;
    ORDERSTATE state;
    size_t queued;       // changes the pass queues
    const char* stored;  // "b1 state|b2 state|index" after its commit
  } passes[] = {
      {0, ORDERSTATE::RUNNING, 2, "RUNNING|CREATED|0"},  {0, ORDERSTATE::RUNNING, 0, "RUNNING|CREATED|0"},
      {0, ORDERSTATE::RUNNING, 0, "RUNNING|CREATED|0"},  {1, ORDERSTATE::RUNNING, 2, "RUNNING|RUNNING|1"},
      {1, ORDERSTATE::FINISHED, 1, "RUNNING|FINISHED|1"}, {1, ORDERSTATE::FINISHED, 0, "RUNNING|FINISHED|1"},
      {2, ORDERSTATE::FINISHED, 1, "RUNNING|FINISHED|2"}, {2, ORDERSTATE::FINISHED, 0, "RUNNING|FINISHED|2"},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(std::to_string(&p - passes));
    // From here changes are queued instead of stored, so they can be counted before the commit.
    storage.holdWrites();
    order.currentBlockIndex = p.index;
    order.syncBlockState(p.state);
    EXPECT_EQ(storage.queuedWrites(), p.queued);
    // The rows are read only after this, as the queued changes reach the database with the commit.
    ASSERT_TRUE(storage.commitWrites());
    const auto rows = storedBlocks("o1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state + "|" + rows[1].state + "|" + std::to_string(storedOrder("o1").current_block_index),
              p.stored);
  }
}

TEST_F(OrdersTest, ErrorsVehicleAndCompletionAreWrittenThrough) {
  json request = twoBlockRequest();
  RobotOrder order(request, ChargeType::NORMAL);
  order.setError(60001, "A is not in the scene");
  EXPECT_EQ(storedOrder("o1").error, ObjectWithMessage::messagesToJSON(order.errors).dump());

  // Spoils the row behind the order's back, so that a rewrite with unchanged errors becomes
  // visible.
  exec("UPDATE \"Order\" SET error = 'changed'");
  // No error has this code, so nothing is removed.
  EXPECT_EQ(order.clearError(60009), 0u);
  EXPECT_EQ(storedOrder("o1").error, ObjectWithMessage::messagesToJSON(order.errors).dump())
      << "stored even when nothing was removed";
  EXPECT_EQ(order.clearError(60001), 1u);
  EXPECT_EQ(storedOrder("o1").error, "[]");

  order.setVehicle("R2");
  EXPECT_EQ(order.orderJson().at("vehicle"), "R2");
  EXPECT_EQ(storedOrder("o1").vehicle, "R2");

  // Still empty because the request was not complete; completing the order takes the last block's
  // location, B.
  EXPECT_EQ(order.endLocation, "");
  order.markComplete();
  EXPECT_TRUE(order.complete);
  EXPECT_EQ(order.orderJson().at("complete"), true);
  EXPECT_EQ(order.endLocation, "B");
  EXPECT_TRUE(storedOrder("o1").complete);
}


// An order's document stamp tells whether its document may have changed:
// over random runs of every kind of change (some changing nothing), copies
// of one order over another and copies kept aside and put back, a stamp
// seen before always comes with the document it came with then, and a
// step that leaves a document as it was leaves its stamp too where the step
// only writes what differs (a block state synced again).
TEST_F(OrdersTest, DocumentStampsComeOnlyWithTheirDocuments) {
  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(20261218);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  auto request = [](const std::string& id) {
    return json{{"id", id},
                {"blocks", json::array({{{"blockId", "b1"}, {"location", "LM1"}},
                                        {{"blockId", "b2"}, {"location", "LM2"}}})}};
  };
  std::vector<RobotOrder> orders;
  for (const char* id : {"o1", "o2", "o3"}) {
    json r = request(id);
    orders.emplace_back(r, ChargeType::NORMAL);
  }
  std::vector<RobotOrder> aside = orders;
  std::map<uint64_t, json> seen;  // every stamp with the document it came with
  const ORDERSTATE states[] = {ORDERSTATE::RUNNING, ORDERSTATE::CREATED, ORDERSTATE::FINISHED};
  size_t kept = 0;
  for (int step = 0; step < 3000; ++step) {
    RobotOrder& order = orders[pick(orders.size())];
    const uint64_t before = order.orderJsonStamp();
    bool writesOnlyChanges = false;
    switch (pick(10)) {
      case 0:
        order.syncOrderState(states[pick(3)]);
        break;
      case 1:
        // Index 2 points past the two original blocks until case 5 has added a third.
        order.currentBlockIndex = static_cast<int64_t>(pick(3));
        order.syncBlockState(states[pick(2)]);
        writesOnlyChanges = true;
        break;
      case 2:
        order.setVehicle(pick(2) ? "R1" : "R2");
        break;
      case 3:
        order.setGroup(pick(2) ? "G1" : "G2");
        break;
      case 4:
        order.markComplete();
        break;
      case 5: {
        // Ids run from b0 to b4, so b1, b2 and those added earlier come up again; these are
        // refused and leave the block list as it was.
        json blocks = json::array({{{"blockId", "b" + std::to_string(pick(5))}, {"location", "LM3"}}});
        order.addBlock(blocks);
        break;
      }
      case 6:
        order.editOrderJson()["extra"] = static_cast<int>(pick(2));
        break;
      case 7:
        // The source may be the order itself, so self-assignment is covered too.
        order = orders[pick(orders.size())];
        break;
      case 8:
        aside[pick(aside.size())] = order;
        break;
      default:
        // Brings an older document back, which is how an earlier stamp can return with its old
        // content.
        order = aside[pick(aside.size())];
        break;
    }
    // Every order is checked, not just the changed one, so a change leaking into another order
    // through a copy would show.
    for (const RobotOrder& o : orders) {
      // emplace keeps the first document recorded for a stamp, so a stamp seen before is compared
      // with its old document.
      auto found = seen.emplace(o.orderJsonStamp(), o.orderJson());
      ASSERT_EQ(found.first->second.dump(), o.orderJson().dump()) << "step " << step;
    }
    // Limited to block syncs: the other changes may give a new stamp even when the document ends
    // up the same.
    if (writesOnlyChanges && order.orderJson() == seen.at(before)) {
      EXPECT_EQ(order.orderJsonStamp(), before) << "step " << step;
      ++kept;
    }
  }
  // About one step in ten is a block sync, some 300 of the 3000. Without this bound the check
  // above might hardly run and still pass.
  EXPECT_GT(kept, 50u) << "the runs must sync block states that are already so";
}

}  // namespace
