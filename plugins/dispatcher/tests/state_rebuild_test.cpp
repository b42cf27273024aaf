// The state rebuild at start: a second dispatcher started on the
// orders.sqlite the first one wrote gets its waiting orders, robot links and
// dispatchable statuses back, and a record that cannot be rebuilt costs
// only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command_site.h"
#include "orders/order_time.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

class StateRebuildTest : public ::testing::Test, public CommandSite {
 protected:
  // A second dispatcher set up as the host sets one up and started on the
  // same scene and storage.
  std::unique_ptr<VyrDispatcher> startSecondDispatcher() {
    auto second = std::make_unique<VyrDispatcher>();
    second->initialize();
    core_test::setUpPlugin(*second, "VyrDispatcher2", h.lua.get());
    second->saveParam();
    second->startPhase();
    return second;
  }

  static void storeOrder(const std::string& id, const std::string& state, const std::vector<std::string>& blockIds,
                         const std::string& blockState = "CREATED", const std::string& extraListedBlock = "") {
    auto& storage = qlm::utils::db::dispatcherStorage();
    qlm::utils::db::OrderDO order;
    order.id = id;
    order.state = state;
    order.vehicle = "R1";
    std::string list;
    for (const auto& blockId : blockIds) {
      list += (list.empty() ? "" : ",") + blockId;
      qlm::utils::db::BlockDO block;
      block.id = blockId;
      block.order_id = id;
      block.state = blockState;
      block.location = "LM2";
      block.script_args = "null";  // as the dispatcher stores a block without arguments
      block.operation_args = "null";
      storage.saveBlockDO(block);
    }
    // A block listed by the order but never stored.
    if (!extraListedBlock.empty()) list += "," + extraListedBlock;
    order.block_id_list = list;
    storage.saveOrderDO(order);
  }
};

TEST_F(StateRebuildTest, SecondDispatcherRestoresWaitedOrdersRobotLinksAndDispatchableStatuses) {
  addOrder("o1", "R1");
  addOrder("o2", "R2").syncOrderState(ORDERSTATE::RUNNING);
  addOrder("o3", "R2").syncOrderState(ORDERSTATE::FINISHED);
  h.robot("R2").setNextOrderId("o3");
  qlm::utils::db::dispatcherStorage().setRobotCurrentOrderId("R2", "o2");
  d().setUndispatchable("R1", false);
  d().setIgnore("R3", false);

  auto second = startSecondDispatcher();
  EXPECT_EQ(second->m_schedule.waitingOrders, (std::vector<std::string>{"o1"}));
  EXPECT_TRUE(second->m_waited_orders.empty());
  EXPECT_EQ(second->m_order_manager.orders.size(), 2u) << "finished orders stay in storage only";
  ASSERT_TRUE(second->m_order_manager.getOrder("o2"));
  EXPECT_EQ(second->m_order_manager.getOrder("o2")->state, ORDERSTATE::RUNNING);
  const Robot& r2 = second->m_robots.at("R2");
  EXPECT_EQ(r2.getCurOrderId(), "o2");
  EXPECT_EQ(r2.getNextOrderId(), "o3");
  EXPECT_EQ(second->m_robots.at("R1").dispatchable, 1);
  EXPECT_EQ(second->m_robots.at("R2").dispatchable, 0);
  EXPECT_EQ(second->m_robots.at("R3").dispatchable, 2) << "an ignored robot stays ignored";
}

TEST_F(StateRebuildTest, RecordsThatCannotBeRebuiltAreSkippedAndTheRestRestored) {
  storeOrder("o1", "BOGUS", {"b1"});
  storeOrder("o2", "TOBEDISPATCHED", {"b1"}, "SHAKEN");
  storeOrder("o3", "TOBEDISPATCHED", {"b1"}, "CREATED", "b2");
  storeOrder("o4", "TOBEDISPATCHED", {"b1", "b2"});
  d().setIgnore("R3", false);

  auto second = startSecondDispatcher();
  EXPECT_EQ(h.log.containing("[Text][Failed to rebuild state Unknown ORDERSTATE BOGUS (order o1)]").size(), 1u);
  EXPECT_EQ(h.log.containing("[Text][Failed to rebuild state Unknown ORDERSTATE SHAKEN (order o2)]").size(), 1u);
  EXPECT_EQ(h.log.containing("[Text][block id list invalid:o3]").size(), 1u);
  EXPECT_EQ(second->m_schedule.waitingOrders, (std::vector<std::string>{"o4"}));
  EXPECT_EQ(second->m_order_manager.orders.size(), 1u);
  EXPECT_EQ(second->m_robots.at("R3").dispatchable, 2);
}

// An order stored while it waited for the scheduler to choose its robot
// (named or not) waits for that choice again after the restart instead of
// going straight to a robot; an automatic order, whose robot the
// dispatcher chose itself, is handed to that robot as before.
TEST_F(StateRebuildTest, OrdersWaitingForRobotChoiceWaitAgainAfterARestart) {
  addOrder("named", "R1");
  addOrder("anyone", "");
  nlohmann::json park = {{"id", "park"},
                         {"vehicle", "R2"},
                         {"complete", true},
                         {"blocks", {{{"blockId", "park-b"}, {"location", "LM3"}}}}};
  d().m_order_manager.addOrder(park, ChargeType::PARK);

  auto second = startSecondDispatcher();
  std::vector<std::string> waiting = second->m_schedule.waitingOrders;
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{"anyone", "named"}));
  EXPECT_EQ(second->m_waited_orders, (std::vector<std::string>{"park"}));
  second->updateRobotOrder();
  EXPECT_NE(second->m_robots.at("R1").getNextOrderId(), "named");
  for (const char* id : {"named", "anyone"}) {
    ASSERT_TRUE(second->m_order_manager.getOrder(id)) << id;
    EXPECT_EQ(second->m_order_manager.getOrder(id)->state, ORDERSTATE::TOBEDISPATCHED) << id;
  }
}


// A simple order that waited, naming its robot: its two halves go through
// the scheduler with it after the restart, not straight to the robot, which
// would take the unload before the load (the second hand-over replaces the
// first) and leave the load, and so the simple order, unfinished for ever.
TEST_F(StateRebuildTest, HalvesOfAWaitingSimpleOrderAreNotHandedStraightToItsRobot) {
  nlohmann::json request = {{"id", "s1"}, {"vehicle", "R1"}, {"fromLoc", "LM2"}, {"toLoc", "LM3"}, {"statePoster", ""}};
  d().m_schedule.addSimpleOrder(request);
  const SimpleOrder* simple = d().m_schedule.getSimpleOrder("s1");
  ASSERT_NE(simple, nullptr);
  ASSERT_EQ(simple->state, ORDERSTATE::TOBEDISPATCHED);

  auto second = startSecondDispatcher();
  second->m_reboot_disconnect = false;
  Robot& robot = second->m_robots.at("R1");
  robot.underControl = true;
  second->updateRobotOrder();
  EXPECT_NE(robot.getNextOrderId(), simple->unloadOrderId);
  EXPECT_EQ(second->m_order_manager.getOrder(simple->unloadOrderId)->state, ORDERSTATE::TOBEDISPATCHED);
}

// What only memory held comes back: an order the scheduler had joined to a
// busy robot waits for the scheduler again, a waiting order keeps its
// priority and its waiting time, a simple order whose load had finished
// gets that load order back (so it follows its unload to the end), and a
// smart-terminated simple order is stored with its new unload order.
TEST_F(StateRebuildTest, JoinedOrdersPriorityWaitingTimeAndSimpleOrderHalvesComeBack) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  addOrder("joined", "R1").syncOrderState(ORDERSTATE::CREATED);
  nlohmann::json rankedRequest = {{"id", "ranked"},
                                  {"priority", 9},
                                  {"complete", false},
                                  {"blocks", {{{"blockId", "b1"}, {"location", "LM2"}}}}};
  d().m_order_manager.addOrder(rankedRequest, ChargeType::NORMAL);
  const int64_t receivedAt = ticksToSeconds(d().m_order_manager.getOrder("ranked")->receiveTicks);
  ASSERT_GT(receivedAt, 0);
  addOrder("s1-load", "R2").syncOrderState(ORDERSTATE::FINISHED);
  addOrder("s1-unload", "R2").syncOrderState(ORDERSTATE::RUNNING);
  h.robot("R2").setCurOrderId("s1-unload");
  SimpleOrder simple;
  simple.id = "s1";
  simple.state = ORDERSTATE::RUNNING;
  simple.orderJson = {{"id", "s1"}, {"fromLoc", "LM2"}, {"toLoc", "LM3"}};
  simple.loadOrderId = "s1-load";
  simple.unloadOrderId = "s1-unload";
  simple.vehicle = "R2";
  storage.saveSimpleOrderDO(simple.toSimpleOrderDO());
  SimpleOrder terminated = simple;
  terminated.id = "s2";
  terminated.orderJson["id"] = "s2";
  terminated.unloadOrder = {{"body", {{"id", "s2-unload"}, {"blocks", {{{"blockId", "b"}, {"location", "LM3"}}}}}}};
  terminated.save();
  terminated.terminateUnloadOrder();

  auto second = startSecondDispatcher();
  EXPECT_NE(std::find(second->m_schedule.waitingOrders.begin(), second->m_schedule.waitingOrders.end(), "joined"),
            second->m_schedule.waitingOrders.end());
  EXPECT_EQ(second->m_order_manager.getOrder("joined")->state, ORDERSTATE::TOBEDISPATCHED);
  ASSERT_TRUE(second->m_order_manager.getOrder("ranked"));
  EXPECT_EQ(second->m_order_manager.getOrder("ranked")->priority, 9);
  EXPECT_EQ(second->m_order_manager.getOrder("ranked")->receiveTicks, receivedAt * kTicksPerSecond);
  ASSERT_TRUE(second->m_order_manager.getOrder("s1-load")) << "the finished load order of an unfinished simple order";
  EXPECT_EQ(second->m_order_manager.getOrder("s1-load")->state, ORDERSTATE::FINISHED);
  ASSERT_NE(storage.getSimpleOrder("s2"), nullptr);
  EXPECT_EQ(storage.getSimpleOrder("s2")->unload_order_id, "s2_unload_back");
  EXPECT_TRUE(storage.getSimpleOrder("s2")->unload_terminate);
  // An order not in memory is read from storage.
  second->m_order_manager.orders.erase("s1-load");
  const nlohmann::json details = nlohmann::json::parse(second->selectOrder("s1-load"));
  EXPECT_EQ(details["state"], "FINISHED");
  EXPECT_EQ(details["blocks"].size(), 1u);
}

// A simple order stopped between its load and its unload: the goods are on
// the robot, so its unload goes to that robot even when the robot is busy
// with its next order at the restart, as soon as the robot takes it, and
// before any other order waiting for that robot; an unload joined to the
// robot's schedule (not stored) is handed over too, one after the other.
TEST_F(StateRebuildTest, UnloadOfALoadedRobotIsHandedToItOnceItTakesOrders) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  for (const char* id : {"s1", "s2"}) {
    const std::string s = id;
    addOrder(s + "-load", "R2").syncOrderState(ORDERSTATE::FINISHED);
    addOrder(s + "-unload", "R2").syncOrderState(ORDERSTATE::TOBEDISPATCHED);
    SimpleOrder simple;
    simple.id = s;
    simple.state = ORDERSTATE::RUNNING;
    simple.orderJson = {{"id", s}, {"fromLoc", "LM2"}, {"toLoc", "LM3"}};
    simple.loadOrderId = s + "-load";
    simple.unloadOrderId = s + "-unload";
    simple.vehicle = "R2";
    storage.saveSimpleOrderDO(simple.toSimpleOrderDO());
  }
  d().m_order_manager.getOrder("s2-unload")->syncOrderState(ORDERSTATE::CREATED);
  // An order of the robot's own that waits for it.
  nlohmann::json waiting = {{"id", "other"},
                            {"vehicle", "R2"},
                            {"group", "G"},
                            {"complete", true},
                            {"blocks", {{{"blockId", "b1"}, {"location", "LM2"}}}}};
  d().m_order_manager.addOrder(waiting, ChargeType::NORMAL);

  auto second = startSecondDispatcher();
  // As once every robot's status has come in.
  second->m_reboot_disconnect = false;
  Robot& robot = second->m_robots.at("R2");
  const int32_t at = robot.location2Id("LM1");
  ASSERT_GE(at, 0);
  robot.topoPositions = {{at, at, 1.0}};
  // Not under this dispatcher's control yet: the robot refuses the hand-over.
  robot.underControl = false;
  second->updateRobotOrder();
  for (const char* id : {"s1-unload", "s2-unload"}) {
    EXPECT_EQ(second->m_order_manager.getOrder(id)->state, ORDERSTATE::TOBEDISPATCHED) << id;
  }
  // The scheduler, seeing the robot free, would give it the waiting order
  // first, with the goods still on board: it counts the robot busy instead.
  robot.underControl = true;
  second->m_schedule.run();
  second->updateRobotOrder();
  EXPECT_EQ(second->m_order_manager.getOrder("other")->state, ORDERSTATE::TOBEDISPATCHED);
  // One of them now, as the robot's next order; the other once the robot
  // has taken that one (a second hand-over would replace it).
  const std::string next = robot.getNextOrderId();
  ASSERT_TRUE(next == "s1-unload" || next == "s2-unload") << next;
  EXPECT_EQ(second->m_order_manager.getOrder(next)->state, ORDERSTATE::CREATED);
  const std::string other = next == "s1-unload" ? "s2-unload" : "s1-unload";
  EXPECT_EQ(second->m_order_manager.getOrder(other)->state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(second->m_resumed_unloads, std::vector<std::string>{other});
}

}  // namespace
}  // namespace dispatcher_test
