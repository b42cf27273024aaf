// Simple orders on a real orders.sqlite: the two order commands, the state
// rule, the unload-back and the stored record.
#include <gtest/gtest.h>

#include <string>

#include "orders/order_time.h"
#include "orders/simple_order.h"
#include "support/orders_fixture.h"

using nlohmann::json;
using orders_test::OrdersTest;

namespace {

// Drives a SimpleOrder from its request JSON through command generation, state changes and the
// unload-back, comparing the object in memory with the row that a separate read-only connection
// finds in orders.sqlite. The fixture empties the tables before every test, so they can all reuse
// the id s1. Tests of later steps start from stored(), which leaves a row behind; setters called
// afterwards are then expected to update that row with no further save.
class SimpleOrderTest : public OrdersTest {
 protected:
  // A simple order from a request with its two order commands, stored whole
  // as the scheduler stores it.
  SimpleOrder stored(const std::string& request) {
    SimpleOrder s(json::parse(request));
    s.generateOrders("Load", "Unload");
    s.save();
    return s;
  }
};

// Leaves out goodsId and an unload post action, so the tests also see what the order fills in for
// them.
const char* const kRequest =
    R"({"id":"s1","fromLoc":"A","toLoc":"B","externalId":"ext-9","statePoster":"poster-1","vehicle":"R1",
        "group":"g1","priority":3,"loadPostAction":{"url":"load"},"extra":[1,2]})";

TEST_F(SimpleOrderTest, GoodsIdAndPriorityOfTheOrderBodies) {
  const struct {
    const char* extra;  // keys added to the request
    const char* goodsId;
    int priority;
  } cases[] = {
      {R"({})", "s1_goodsId", 0},
      {R"({"goodsId":" ","priority":2.5})", "s1_goodsId", 0},
      {R"({"goodsId":"","priority":-4})", "s1_goodsId", -4},
      {R"({"goodsId":"  "})", "  ", 0},
      {R"({"goodsId":"G7","priority":"9"})", "G7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    json request = {{"id", "s1"}, {"fromLoc", "A"}, {"toLoc", "B"}};
    // update() overwrites or adds keys, so the empty object leaves the request without goodsId and
    // priority.
    request.update(json::parse(c.extra));
    SimpleOrder s(request);
    s.generateOrders("Load", "Unload");
    EXPECT_EQ(s.goodsId, c.goodsId);
    for (const json* command : {&s.loadOrder, &s.unloadOrder}) {
      EXPECT_EQ((*command)["body"]["priority"], c.priority);
      EXPECT_EQ((*command)["body"]["blocks"][0]["goodsId"], c.goodsId);
    }
  }
}

TEST_F(SimpleOrderTest, LoadAndUnloadOrderCommands) {
  SimpleOrder s(json::parse(kRequest));
  // Saved before the commands exist, so the row starts with empty order ids. The ids found in it
  // further down can then only come from generateOrders, which writes them itself.
  s.save();
  EXPECT_EQ(storedSimpleOrder("s1").load_order_id, "");
  s.generateOrders("Load", "Unload");
  EXPECT_EQ(s.state, ORDERSTATE::TOBEDISPATCHED);
  // Compares the whole object: key order does not matter, but one key too many or too few fails.
  EXPECT_EQ(s.loadOrder, json::parse(R"({"command":"setOrder","body":{"id":"s1_load","vehicle":"R1","group":"g1",
      "joinable":true,"complete":true,"priority":3,"blocks":[{"blockId":"s1_load_block","location":"A",
      "goodsId":"s1_goodsId","binTask":"Load","postAction":{"url":"load"}}]}})"));
  // With no unload post action in the request, the key is still present and holds null.
  EXPECT_EQ(s.unloadOrder, json::parse(R"({"command":"setOrder","body":{"id":"s1_unload","vehicle":"R1",
      "group":"g1","joinable":true,"complete":true,"priority":3,"blocks":[{"blockId":"s1_unload_block",
      "location":"B","goodsId":"s1_goodsId","binTask":"Unload","postAction":null}]}})"));
  EXPECT_EQ(s.getLoadOrderId(), "s1_load");
  EXPECT_EQ(s.getUnloadOrderId(), "s1_unload");
  const auto row = storedSimpleOrder("s1");
  EXPECT_EQ(row.load_order_id, "s1_load");
  EXPECT_EQ(row.unload_order_id, "s1_unload");
  EXPECT_FALSE(log.containing("[LoadOrder][").empty());
  EXPECT_FALSE(log.containing("[UnloadOrder][").empty());
}

TEST_F(SimpleOrderTest, StateChangesUntilFinishedOrStopped) {
  SimpleOrder s = stored(kRequest);
  // MANUAL_FINISHED is not an end state here: the change to RUNNING after it is still accepted.
  s.setOrderState(ORDERSTATE::MANUAL_FINISHED);
  EXPECT_EQ(storedSimpleOrder("s1").state, "MANUAL_FINISHED");
  s.setOrderState(ORDERSTATE::RUNNING);
  EXPECT_EQ(s.orderJson["state"], "RUNNING");
  EXPECT_EQ(storedSimpleOrder("s1").state, "RUNNING");
  s.terminate();
  EXPECT_EQ(storedSimpleOrder("s1").state, "STOPPED");
  // Emptied so that the terminateAlready line checked below must come from the refused change.
  log.clear();
  s.setOrderState(ORDERSTATE::FINISHED);
  EXPECT_EQ(s.state, ORDERSTATE::STOPPED);
  EXPECT_EQ(s.orderJson["state"], "STOPPED");
  EXPECT_EQ(storedSimpleOrder("s1").state, "STOPPED");
  EXPECT_FALSE(log.containing("[s1][terminateAlready|STOPPED]").empty());
}

// The first call sends the goods back to fromLoc: location B becomes A, and the order and block
// ids gain "_back". The second call finds unloadTerminated set and stops the whole order instead.
TEST_F(SimpleOrderTest, UnloadOrderGoesBackOnceThenTheOrderStops) {
  SimpleOrder s = stored(kRequest);
  // A recognisable value, to show that the unload point is taken over from the load point.
  s.loadPointId = 12;
  s.terminateUnloadOrder();
  EXPECT_TRUE(s.unloadTerminated);
  EXPECT_EQ(s.getUnloadOrderId(), "s1_unload_back");
  EXPECT_EQ(s.unloadOrder["body"]["id"], "s1_unload_back");
  // A reference into unloadOrder, so it is read only before the next call that may change that
  // JSON.
  const json& block = s.unloadOrder["body"]["blocks"][0];
  EXPECT_EQ(block["blockId"], "s1_unload_back_block");
  EXPECT_EQ(block["location"], "A");
  EXPECT_EQ(block["binTask"], "Unload");
  EXPECT_EQ(s.unloadPointId, 12);
  auto row = storedSimpleOrder("s1");
  EXPECT_TRUE(row.unload_terminate);
  EXPECT_EQ(row.unload_order_id, "s1_unload_back") << "a restart finds the new unload order";
  EXPECT_EQ(s.state, ORDERSTATE::TOBEDISPATCHED);

  s.terminateUnloadOrder();
  EXPECT_EQ(s.state, ORDERSTATE::STOPPED);
  EXPECT_EQ(storedSimpleOrder("s1").state, "STOPPED");
  EXPECT_EQ(s.getUnloadOrderId(), "s1_unload_back");
}

TEST_F(SimpleOrderTest, JSONKeepsTheRequestAndAddsTheFields) {
  SimpleOrder s = stored(kRequest);
  s.setCreateTime(1700000000);
  s.setError(60004, "no robot");
  // Being const, this JSON cannot gain keys through operator[]; a key looked up below must already
  // exist.
  const json out = s.getJSON();
  for (const char* key : {"id", "fromLoc", "toLoc", "statePoster", "externalId", "extra", "loadPostAction"})
    EXPECT_EQ(out[key], json::parse(kRequest)[key]) << key;
  EXPECT_EQ(out["state"], "TOBEDISPATCHED");
  EXPECT_EQ(out["loadOrderId"], "s1_load");
  EXPECT_EQ(out["unloadOrderId"], "s1_unload");
  EXPECT_EQ(out["goodsId"], "s1_goodsId");
  EXPECT_EQ(out["containerName"], "");
  EXPECT_EQ(out["createTime"], 1700000000u);
  EXPECT_EQ(out["terminalTime"], 0u);
  EXPECT_EQ(out["errors"][0]["code"], 60004);
  EXPECT_EQ(out["warnings"], json::array());
}

TEST_F(SimpleOrderTest, RecordRoundTripKeepsPosterAndOutsideId) {
  // Lower bound for the receive and update times, taken before the order is built.
  const int64_t before = nowSeconds();
  SimpleOrder s = stored(kRequest);
  s.setVehicle("R2");
  s.setGroup("g2");
  s.setCreateTime(1700000000);
  // 1700000060 - 1700000000 gives the 60 seconds expected in execution_time_cost.
  s.setTerminalTime(1700000060);
  s.setOrderState(ORDERSTATE::RUNNING);
  s.setError(60004, "no robot");
  // Planted between two errors of the same code: the second must replace the text but keep this
  // first timestamp. The value exceeds the 32-bit signed maximum of 2147483647, so a narrowed time
  // would show up too.
  s.errors[60004].timestamp = 3000000000LL;
  s.setError(60004, "no robot yet");
  // Clearing a code that is not set removes nothing and reports 0.
  EXPECT_EQ(s.clearError(1), 0u);

  const auto row = storedSimpleOrder("s1");
  EXPECT_EQ(row.state_poster_id, "poster-1");
  EXPECT_EQ(row.external_id, "ext-9");
  EXPECT_EQ(row.robot_name, "R2");
  EXPECT_EQ(row.group, "g2");
  EXPECT_EQ(row.from_loc, "A");
  EXPECT_EQ(row.to_loc, "B");
  EXPECT_EQ(row.execution_time_cost, 60);
  EXPECT_EQ(row.error, SimpleOrder::messagesToJSON(s.errors).dump());
  EXPECT_GE(row.receive_time, before);
  EXPECT_GE(row.update_time, before);

  // Reads the order back the way recovery does, into a fresh object that shares nothing with s.
  auto records = qlm::utils::db::dispatcherStorage().recoverySimpleOrders();
  ASSERT_EQ(records.size(), 1u);
  SimpleOrder back;
  ASSERT_TRUE(back.fromSimpleOrderDO(records[0]));
  EXPECT_EQ(back.id, "s1");
  EXPECT_EQ(back.state, ORDERSTATE::RUNNING);
  EXPECT_EQ(back.statePoster, "poster-1");
  EXPECT_EQ(back.vehicle, "R2");
  EXPECT_EQ(back.group, "g2");
  EXPECT_EQ(back.loadOrderId, "s1_load");
  EXPECT_EQ(back.unloadOrderId, "s1_unload");
  EXPECT_EQ(back.goodsId, "s1_goodsId");
  EXPECT_EQ(back.createTime, 1700000000);
  EXPECT_EQ(back.terminalTime, 1700000060);
  // Stops the test here if the code is missing, since at() would throw.
  ASSERT_EQ(back.errors.count(60004), 1u);
  EXPECT_EQ(back.errors.at(60004).desc, "no robot yet");
  EXPECT_EQ(back.errors.at(60004).timestamp, 3000000000LL);
  const json out = back.getJSON();
  EXPECT_EQ(out["id"], "s1");
  EXPECT_EQ(out["externalId"], "ext-9");
  EXPECT_EQ(out["statePoster"], "poster-1");
  EXPECT_EQ(out["fromLoc"], "A");
  EXPECT_EQ(out["state"], "RUNNING");

  // Stored again, the restored order keeps both.
  qlm::utils::db::dispatcherStorage().saveSimpleOrderDO(back.toSimpleOrderDO());
  EXPECT_EQ(storedSimpleOrder("s1").state_poster_id, "poster-1");
  EXPECT_EQ(storedSimpleOrder("s1").external_id, "ext-9");

  // A restored order has no order bodies yet: group and vehicle make them.
  back.setGroup("g3");
  back.setVehicle("R3");
  EXPECT_EQ(back.loadOrder["body"]["group"], "g3");
  EXPECT_EQ(back.unloadOrder["body"]["vehicle"], "R3");
  // The setter on the restored order reaches the row without a save.
  EXPECT_EQ(storedSimpleOrder("s1").group, "g3");
}

// The constructor rejects a missing or numeric id, a numeric statePoster and a request that is not
// an object.
TEST_F(SimpleOrderTest, MistypedRequestThrows) {
  for (const char* text : {R"({"fromLoc":"A"})", R"({"id":1})", R"({"id":"s1","statePoster":2})", R"([1])"})
    EXPECT_THROW(SimpleOrder{json::parse(text)}, json::exception) << text;
  // A numeric toLoc passes the constructor and throws only once the commands are built.
  SimpleOrder s(json::parse(R"({"id":"s1","fromLoc":"A","toLoc":5})"));
  EXPECT_THROW(s.generateOrders("Load", "Unload"), json::exception);
}

}  // namespace
