// Block execution on a robot of a small site: the blocks of a real order
// (stored in orders.sqlite) walked by the robot's BlockDispatcher, the task
// dispatcher's reports set by hand, the bin calls as the "VyrProxy"
// recorder receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/post_action.h"
#include "support/dispatcher_harness.h"
#include "support/http_sink.h"
#include "support/site_builder.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// Runs the block dispatcher directly, without whole dispatch passes, on a site with LM1 and LM2 3
// m apart, bin B1 at LM1 and bin B2 at LM2. A test adds an order, writes into the robot what the
// task dispatcher or executor would have reported, calls run() and then checks the block states,
// the current index, the order's errors and the recorded bin calls. One robot serves the whole
// test, so what a run leaves behind is still there for the next.
class BlockDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string map = MapBuilder("m1")
                                .point("LM1", 0, 0)
                                .point("LM2", 3, 0)
                                .road("LM1", "LM2")
                                .bin("B1", "LM1")
                                .bin("B2", "LM2")
                                .text();
    std::string error;
    ASSERT_TRUE(h.setScene(oneMapSiteArchive({"R1"}, map), error)) << error;
    h.startPhase();
  }

  // An order of (blockId, location, binTask) blocks.
  RobotOrder& addOrder(const std::string& id, const std::vector<std::vector<std::string>>& blocks) {
    // "blocks" starts as an empty array so that an order without blocks still carries a list and
    // not null. Each entry needs three strings; an empty third one means no bin task.
    json request = {{"id", id}, {"complete", true}, {"blocks", json::array()}};
    for (const auto& b : blocks) request["blocks"].push_back({{"blockId", b[0]}, {"location", b[1]}, {"binTask", b[2]}});
    h.dispatcher().m_order_manager.addOrder(request, ChargeType::NORMAL);
    return *h.dispatcher().m_order_manager.getOrder(id);
  }

  Robot& robot() { return h.robot("R1"); }
  BlockDispatcher& blocks() { return robot().blockDispatcher; }
  // The task dispatcher has taken up `block` and reports `state`.
  void taskReports(const Block& block, ORDERSTATE state) {
    // Block and state belong together: the state counts as a report on the block named here.
    robot().taskDispatcher.m_block = block;
    robot().taskDispatcher.m_order_state = state;
  }

  // Block "b1" of `order` is under way with `postAction`, and its move tasks
  // are done: the next run reaches the post action.
  void awaitPostAction(RobotOrder& order, const json& postAction) {
    order.blocks["b1"].postAction = postAction;
    order.blocks["b1"].state = ORDERSTATE::RUNNING;
    taskReports(order.blocks["b1"], ORDERSTATE::RUNNING);
    robot().taskExcutor.m_state = TaskExcutor::FINISHED;
    // One step is enough to give the finished executor a list that is not empty.
    RobotMoveTask move;
    move.source_point_id = 1;
    robot().taskExcutor.m_excutor_list = {move};
    // Tests call this for several orders in turn, each with a block "b1" on the same robot, so the
    // block dispatcher must not go on from the block before.
    blocks().reset();
  }

  DispatcherHarness h;
};

TEST_F(BlockDispatcherTest, AnOrderWithoutBlocksFinishesAtOnce) {
  RobotOrder& order = addOrder("o1", {});
  blocks().run(order);
  EXPECT_EQ(blocks().state, ORDERSTATE::FINISHED);
  // Index 0 is already past the end of the empty block list, so code that uses the index has to
  // check it against the list's size, as binTermination does.
  EXPECT_EQ(order.currentBlockIndex, 0);
}

TEST_F(BlockDispatcherTest, EndedBlocksArePassedAndTheNextStartsInTheSameRun) {
  RobotOrder& order = addOrder("o1", {{"b1", "LM1", ""}, {"b2", "LM2", ""}, {"b3", "B1", "Load"}});
  order.blocks["b1"].state = ORDERSTATE::FINISHED;
  order.blocks["b2"].state = ORDERSTATE::FINISHED;
  blocks().run(order);
  // One run passes indexes 0 and 1 and starts the block at 2. The single bin call belongs to b3;
  // the blocks passed over cause none.
  EXPECT_EQ(order.currentBlockIndex, 2);
  EXPECT_EQ(order.blocks["b3"].state, ORDERSTATE::RUNNING);
  EXPECT_EQ(blocks().state, ORDERSTATE::RUNNING);
  EXPECT_EQ(h.proxy.calls(), std::vector<std::string>{"CallBin(B1,1,1)"});
}

TEST_F(BlockDispatcherTest, LoadAndUnloadTakeAndFreeTheirBins) {
  RobotOrder& order = addOrder("o1", {{"b1", "B1", "Load"}, {"b2", "B2", "Unload"}});
  blocks().run(order);  // starts b1
  taskReports(order.blocks["b1"], ORDERSTATE::FINISHED);
  blocks().run(order);  // b1 finished, b2 started
  EXPECT_EQ(order.currentBlockIndex, 1);
  taskReports(order.blocks["b2"], ORDERSTATE::FINISHED);
  blocks().run(order);
  EXPECT_EQ(blocks().state, ORDERSTATE::FINISHED);
  // The numbers are goods status and holder. A load takes its bin as full (1,1) and leaves it
  // empty and free (0,0); an unload takes it as empty (0,1) and leaves it full and free (1,0). B1
  // is freed before B2 is taken, both within the second run.
  EXPECT_EQ(h.proxy.calls(), (std::vector<std::string>{"CallBin(B1,1,1)", "CallBin(B1,0,0)", "CallBin(B2,0,1)",
                                                       "CallBin(B2,1,0)"}));
}

TEST_F(BlockDispatcherTest, HoldFlagKeepsAFinishedBlocksIndex) {
  RobotOrder& order = addOrder("o1", {{"b1", "LM1", ""}, {"b2", "LM2", ""}});
  order.blocks["b1"].state = ORDERSTATE::FINISHED;
  // Without this flag the same run would move on to b2, as it does past the finished blocks in the
  // test above.
  robot().mapfUnfinished = true;
  blocks().run(order);
  EXPECT_EQ(order.currentBlockIndex, 0);
}

TEST_F(BlockDispatcherTest, SelfPositionBlockStaysCreatedWithoutLockOrTermination) {
  RobotOrder& order = addOrder("o1", {{"b1", "SELF_POSITION", "Load"}});
  blocks().run(order);
  EXPECT_EQ(blocks().state, ORDERSTATE::CREATED);
  EXPECT_NE(order.state, ORDERSTATE::STOPPED);
  // The load names no bin of the site, so there is nothing to take, and the block waits in
  // CREATED; a location that is unknown ends the order instead, as the next test shows.
  EXPECT_TRUE(h.proxy.calls().empty());
}

TEST_F(BlockDispatcherTest, UnknownLocationTerminatesTheOrder) {
  RobotOrder& order = addOrder("o1", {{"b1", "Nowhere", ""}});
  // The order is put in RUNNING first so that STOPPED afterwards can be laid to this run.
  order.syncOrderState(ORDERSTATE::RUNNING);
  blocks().run(order);
  EXPECT_EQ(blocks().state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order.state, ORDERSTATE::STOPPED);
  // Checked with ASSERT because at() throws when the code is missing.
  ASSERT_EQ(order.errors.count(60001), 1u);
  EXPECT_EQ(order.errors.at(60001).desc, "Nowhere is not in the scene");
}

TEST_F(BlockDispatcherTest, LoadWhereTheLastUnloadEndedSkipsRecognition) {
  RobotOrder& first = addOrder("o0", {{"u", "B2", "Unload"}});
  first.blocks["u"].state = ORDERSTATE::FINISHED;
  // Order and block id together lead back to the finished unload at B2. The new load is at B2 too,
  // so the robot counts as being in position and recognition is switched off.
  robot().lastSendOrderId = "o0";
  robot().lastSendBlockId = "u";
  RobotOrder& order = addOrder("o1", {{"l", "B2", "Load"}});
  blocks().sameLocationCheck = true;
  blocks().run(order);
  EXPECT_TRUE(blocks().isSelfPosition());
  EXPECT_EQ(order.blocks["l"].recognize, 0);
}

// A block under way whose move tasks are done reaches its post action.
TEST_F(BlockDispatcherTest, PostActionThatCannotBeBuiltFailsTheBlock) {
  struct Case {
    json postAction;
    std::string text;
  };
  // The first id is well formed but names no configuration; the second is a number where a text is
  // expected.
  const std::vector<Case> cases = {
      {{{"configId", "nope"}}, "ConfigNotFound: nope"},
      {{{"configId", 7}}, "InvalidJSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postAction.dump());
    // The position in the table gives the ids o0 and o1, so the cases do not share an order. This
    // works because c is a reference into the vector.
    const std::string id = "o" + std::to_string(&c - cases.data());
    RobotOrder& order = addOrder(id, {{"b1", "LM2", ""}});
    awaitPostAction(order, c.postAction);
    blocks().run(order);
    EXPECT_EQ(blocks().state, ORDERSTATE::FAILED);
    ASSERT_EQ(order.errors.count(60006), 1u);
    // rfind with position 0 tests for a prefix, so the details after the colon are left open.
    EXPECT_EQ(order.errors.at(60006).desc.rfind(c.text, 0), 0u) << order.errors.at(60006).desc;
  }
}

// The notification goes to a port that refuses it.
TEST_F(BlockDispatcherTest, FailedPostActionFailsTheBlockOnlyWhenConfiguredTo) {
  orders_test::RefusingPort down;
  struct Case {
    bool failBlock;
    ORDERSTATE expected;
  };
  const Case cases[] = {{true, ORDERSTATE::FAILED}, {false, ORDERSTATE::FINISHED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failBlock);
    std::string error;
    orders_test::HttpPostDevice notify;
    notify.name = "notify";
    notify.port = down.port();
    notify.failBlock = c.failBlock;
    ASSERT_TRUE(orders_test::setHttpPostModel({notify}, error)) << error;
    const std::string id = c.failBlock ? "fails" : "passes";
    RobotOrder& order = addOrder(id, {{"b1", "LM2", ""}});
    awaitPostAction(order, {{"configId", "notify"}});
    // The result of the notification may come some runs later, so run() is repeated until the
    // block leaves RUNNING.
    ASSERT_TRUE(qlm_test::waitUntil([&] {
      blocks().run(order);
      return blocks().state != ORDERSTATE::RUNNING;
    }));
    EXPECT_EQ(blocks().state, c.expected);
    EXPECT_EQ(order.blocks["b1"].state, c.expected);
    // The refused notification is entered as an error when it fails the block; otherwise the block
    // finishes and the order carries no 60007.
    EXPECT_EQ(order.errors.count(60007), c.failBlock ? 1u : 0u);
  }
}

}  // namespace
}  // namespace dispatcher_test
