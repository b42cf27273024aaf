// Robot schedules kept in step with the robots and orders, and the simple
// orders as a whole (adding, terminating, restoring from orders.sqlite).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "schedule_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// These tests set up orders, robot reports and schedule entries by hand, then run one scheduler
// cycle or call a single scheduler method, and read the robot's schedule and the order states
// back. The state they share is the scheduler's robotSchedules and simple orders, the order
// manager's robot orders, and what the fixture records as host. A simple order is a pair of robot
// orders, a load and an unload, whose ids lead back to it. A robot's schedule is its current order
// followed by its future orders, so a test that runs several cases resets or replaces the parts it
// depends on first.
class ScheduleSyncTest : public ScheduleTest {
 protected:
  void SetUp() override { loadSite(); }

  // A simple order from B2 to B5.
  SimpleOrder& addSimple(const std::string& id, const std::string& from = "B2", const std::string& to = "B5") {
    json body = {{"id", id}, {"fromLoc", from}, {"toLoc", to}, {"statePoster", ""}};
    // Adding creates the load and unload orders and checks both locations at once, so the ids and
    // the state can be read without a cycle. For an id that is already stored, the lookup returns
    // the order of the first request.
    s().addSimpleOrder(body);
    return *s().getSimpleOrder(id);
  }
  RobotSchedule& r1() { return s().robotSchedules.at("R1"); }
};

// ---- RobotSchedule ----

TEST_F(ScheduleSyncTest, RemoveOrderOnlyEndsTheCurrentOrder) {
  RobotSchedule schedule;
  schedule.currentOrder = entry("cur", 2);
  schedule.futureOrders = {entry("f", 3)};
  // Removing by the id of a queued order leaves the schedule as it was; removing the current order
  // moves the first future entry up into its place.
  schedule.removeOrder("f");
  EXPECT_EQ(schedule.currentOrder.orderId, "cur");
  schedule.removeOrder("cur");
  EXPECT_EQ(schedule.currentOrder.orderId, "f");
  EXPECT_TRUE(schedule.futureOrders.empty());
  schedule.removeOrder("f");
  const ScheduleEntry& e = schedule.currentOrder;
  // With nothing left to move up, the current entry falls back to its defaults. The empty order id
  // is what marks the robot as idle, together with an empty future list.
  EXPECT_TRUE(e.orderId.empty() && e.simpleOrderId.empty());
  EXPECT_EQ(e.cost, -1.0);
  EXPECT_EQ(e.freeContainers, 0);
  EXPECT_EQ(e.endPosition.sourceId, -1);
  EXPECT_EQ(e.endPosition.percentage, 0.0);
  EXPECT_TRUE(e.isLoad && e.complete && !e.published);
}

TEST_F(ScheduleSyncTest, FreeContainersFollowTheRobotAndTheQueuedOrders) {
  Robot& robot = h.robot("R1");
  robot.curOrderId = "cur";
  robot.emptyContainerCount = 3;
  struct Case {
    ORDERSTATE block;
    int32_t expected;
  };
  // The robot reports 3 free containers and the entry starts at 7, so the result shows which
  // source was used. A running load will fill one, giving 3 - 1 = 2; a waiting block takes the
  // report as it is, 3; a suspended one leaves the entry's old 7.
  for (const Case& c : {Case{ORDERSTATE::RUNNING, 2}, Case{ORDERSTATE::WAITING, 3}, Case{ORDERSTATE::SUSPENDED, 7}}) {
    RobotSchedule schedule;
    schedule.currentOrder = entry("cur", 2, 7, true);
    robot.blockDispatcher.state = c.block;
    robot.taskDispatcher.m_order_state = ORDERSTATE::RUNNING;
    robot.taskExcutor.m_state = TaskExcutor::RUNNING;
    schedule.updateFutureContainerNum(robot);
    EXPECT_EQ(schedule.currentOrder.freeContainers, c.expected) << orderStateToString(c.block);
  }
  // Not the robot's current order: only the queue is counted.
  RobotSchedule schedule;
  // The count starts from the current entry's 1 and overwrites the 9s: l1 loads, 1 - 1 = 0; l2
  // would give -1, which is logged and set to 0; u unloads, 0 + 1 = 1. The walk goes on from the
  // corrected 0, otherwise u would end at 0.
  schedule.currentOrder = entry("other", 2, 1);
  schedule.futureOrders = {entry("l1", 3, 9, true), entry("l2", 3, 9, true), entry("u", 3, 9, false)};
  schedule.updateFutureContainerNum(robot);
  std::vector<int32_t> free;
  for (const auto& e : schedule.futureOrders) free.push_back(e.freeContainers);
  EXPECT_EQ(free, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_NE(h.log.text().find("cur_empty_container is less than 0"), std::string::npos);
}

TEST_F(ScheduleSyncTest, InitSceneDropsRobotsThatLeftAndAddsNewOnes) {
  // The index operator creates the schedule of a robot the scene does not have. R1 stays in the
  // scene, so its entry has to survive initScene unchanged.
  s().robotSchedules["Ghost"].currentOrder = entry("x", 1);
  s().robotSchedules.erase("R2");
  r1().currentOrder = entry("kept", 1);
  s().initScene();
  EXPECT_EQ(s().robotSchedules.count("Ghost"), 0u);
  EXPECT_EQ(s().robotSchedules.count("R2"), 1u);
  EXPECT_EQ(r1().currentOrder.orderId, "kept");
  EXPECT_NE(h.log.text().find("Ghost|"), std::string::npos);
}

// A future entry whose simple order is gone is dropped and the walk goes
// on, so no order put back to wait stays in the list; the plain orders put
// back wait in the waiting list again (once), so that a later cycle finds
// them a robot.
TEST_F(ScheduleSyncTest, ResetFinishesItsWalkPastAMissingSimpleOrder) {
  SimpleOrder& simple = addSimple("s1");
  // The state is moved on to CREATED, as for an order already given to a robot, so that the return
  // to TOBEDISPATCHED below is a visible change.
  addOrder("p", "B3").syncOrderState(ORDERSTATE::CREATED);
  addOrder("q", "B4").syncOrderState(ORDERSTATE::CREATED);
  ScheduleEntry unload = entry(simple.unloadOrderId, 5, 2, false);
  unload.simpleOrderId = "s1";
  // Neither a simple order "gone" nor a robot order "orphan-load" exists. The entry stands before
  // q, so q is put back only if the walk continues past it.
  ScheduleEntry orphan = entry("orphan-load", 3);
  orphan.simpleOrderId = "gone";
  r1().currentOrder = entry("cur", 1);
  r1().currentOrder.published = true;
  r1().futureOrders = {entry("p", 3), unload, orphan, entry("q", 4)};
  s().resetRobotOrders("R1");
  // The published current order now leads the future list. The unload stays behind it because its
  // simple order still exists, while p and q leave the list and the orphan is dropped.
  EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{"cur", simple.unloadOrderId}));
  EXPECT_EQ(order("p").state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(order("q").state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(s().waitingOrders, (std::vector<std::string>{"p", "q"}));
  // Both robots free, each nearest to one of them.
  r1().clear();
  // R2 stands on p's point LM3. R1 at LM6 has 20 m to q's point LM4 and 28.2 m to LM3, so the two
  // robots have different nearest orders and one run can hand over both.
  place("R1", 6);
  place("R2", 3);
  s().run();
  using Handed = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(handedOrders(), (Handed{{"p", "R2"}, {"q", "R1"}}));
}

// ---- synchronisation in the cycle ----

TEST_F(ScheduleSyncTest, SimpleOrderPickedUpOutsideTheSchedulerJoinsTheRobotsSchedule) {
  SimpleOrder& simple = addSimple("s1");
  h.robot("R1").emptyContainerCount = 2;
  RobotOrder& load = order(simple.loadOrderId);
  // The vehicle and state are set on the load order directly, without the scheduler, so simple
  // order, unload order and schedule all lag behind until the cycle catches up.
  load.setVehicle("R1");
  load.syncOrderState(ORDERSTATE::RUNNING);
  s().run();
  EXPECT_EQ(simple.vehicle, "R1");
  EXPECT_EQ(simple.state, ORDERSTATE::RUNNING);
  EXPECT_EQ(order(simple.unloadOrderId).vehicle, "R1");
  EXPECT_EQ(r1().currentOrder.orderId, simple.loadOrderId);
  // The robot is already running the load, so its entry must count as published, or it would look
  // like an order still to be handed over.
  EXPECT_TRUE(r1().currentOrder.published);
  EXPECT_EQ(futureIds("R1"), std::vector<std::string>{simple.unloadOrderId});
  // The queued unload is costed from the point where the load ends, 2, to its own point, 5, and
  // not from where the robot stands.
  EXPECT_NEAR(r1().futureOrders[0].cost, s().getPointPathCost("R1", 2, 5), 1e-9);
}

TEST_F(ScheduleSyncTest, SimpleOrderFollowsItsLoadAndUnloadOrders) {
  struct Case {
    ORDERSTATE unload;
    ORDERSTATE expected;
  };
  int n = 0;
  for (const Case& c : {Case{ORDERSTATE::WAITING, ORDERSTATE::RUNNING}, Case{ORDERSTATE::STOPPED, ORDERSTATE::STOPPED}}) {
    // A new id per case is needed, since a repeated id would return the simple order of the case
    // before with its state.
    SimpleOrder& simple = addSimple("s" + std::to_string(n++));
    simple.setVehicle("R1");
    // The simple order is left at CREATED although its load has finished, so RUNNING in the first
    // case can come only from the cycle reading the two robot orders.
    simple.setOrderState(ORDERSTATE::CREATED);
    RobotOrder& load = order(simple.loadOrderId);
    load.setVehicle("R1");
    load.syncOrderState(ORDERSTATE::RUNNING);
    load.syncOrderState(ORDERSTATE::FINISHED);
    RobotOrder& unload = order(simple.unloadOrderId);
    unload.syncOrderState(ORDERSTATE::RUNNING);
    unload.syncOrderState(c.unload);
    s().run();
    EXPECT_EQ(simple.state, c.expected) << orderStateToString(c.unload);
    if (c.unload == ORDERSTATE::STOPPED) {
      // Ticks are 100 ns long, so dividing by 10000000 gives the whole seconds in which
      // terminalTime is kept.
      EXPECT_EQ(simple.terminalTime, unload.terminalTicks / 10000000);
    }
  }
}

TEST_F(ScheduleSyncTest, RobotRunningAnUnknownOrderGetsItsScheduleRebuiltUnlessParkingOrCharging) {
  struct Case {
    ChargeType type;
    ORDERSTATE state;
    bool rebuilt;
  };
  int n = 0;
  // A parking order and a finished order leave the schedule empty. A failed order is still taken
  // into it, like a running one, as long as the robot names it as its current order.
  for (const Case& c : {Case{ChargeType::PARK, ORDERSTATE::RUNNING, false},
                        Case{ChargeType::NORMAL, ORDERSTATE::FINISHED, false},
                        Case{ChargeType::NORMAL, ORDERSTATE::FAILED, true},
                        Case{ChargeType::NORMAL, ORDERSTATE::RUNNING, true}}) {
    const std::string id = "o" + std::to_string(n++);
    json body = orderBody(id, "B4");
    // The order goes to the order manager directly because the fixture's addOrder always builds it
    // as NORMAL, and the charge type is what this case varies.
    orders().addOrder(body, c.type);
    order(id).syncOrderState(ORDERSTATE::RUNNING);
    order(id).syncOrderState(c.state);
    h.robot("R1").curOrderId = id;
    // The schedule is emptied for each case, so an entry found afterwards was built by this run
    // and is not left from the last case.
    r1() = RobotSchedule();
    s().run();
    EXPECT_EQ(r1().currentOrder.orderId == id, c.rebuilt) << id;
    if (c.rebuilt) {
      EXPECT_TRUE(r1().currentOrder.published);
    }
  }
}

TEST_F(ScheduleSyncTest, EndedEntriesLeaveTheFrontOfTheFutureList) {
  const std::vector<std::pair<std::string, ORDERSTATE>> states = {
      {"cur", ORDERSTATE::RUNNING},  {"a", ORDERSTATE::FINISHED}, {"b", ORDERSTATE::STOPPED},
      {"c", ORDERSTATE::FINISHED}, {"d", ORDERSTATE::WAITING},   {"e", ORDERSTATE::FINISHED}};
  for (const auto& s : states) {
    addOrder(s.first, "B4").syncOrderState(ORDERSTATE::RUNNING);
    order(s.first).syncOrderState(s.second);
  }
  r1().currentOrder = entry("cur", 4);
  // Dropping stops at the first entry that has not ended: a, b and c go, d is waiting and stays,
  // and e stays behind it although it is finished.
  r1().futureOrders = {entry("a", 4), entry("b", 4), entry("c", 4), entry("d", 4), entry("e", 4)};
  s().run();
  EXPECT_EQ(r1().currentOrder.orderId, "cur");
  EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{"d", "e"}));
}

TEST_F(ScheduleSyncTest, RobotHoldingGoodsInContainer999NextTakesTheOrderOfThoseGoods) {
  addOrder("cur", "B4").syncOrderState(ORDERSTATE::FINISHED);
  // The reference returned is the stored order, so the goods id set on its first block is what the
  // scheduler will see.
  addOrder("A", "B4").blocks.begin()->second.goodsId = "other";
  addOrder("B", "B5").blocks.begin()->second.goodsId = "g";
  auto& container = h.robot("R1").containers["999"];
  container.set_container_name("999");
  container.set_has_goods(true);
  container.set_goods_id("g");
  r1().currentOrder = entry("cur", 4);
  r1().futureOrders = {entry("A", 4), entry("B", 5)};
  s().run();
  // The current order has finished and A is next in line, but container 999 holds goods "g", which
  // belong to B. B is taken ahead of A, and A keeps its place in the queue.
  EXPECT_EQ(r1().currentOrder.orderId, "B");
  EXPECT_EQ(futureIds("R1"), std::vector<std::string>{"A"});
}

TEST_F(ScheduleSyncTest, RobotWaitingAtABlockIsToldToMoveOnWhenFull) {
  addOrder("cur", "B4").syncOrderState(ORDERSTATE::RUNNING);
  addOrder("u", "B5", "Unload");
  Robot& robot = h.robot("R1");
  robot.containers["1"].set_container_name("1");
  robot.containers["2"].set_container_name("2");
  robot.blockDispatcher.state = ORDERSTATE::WAITING;
  // With 0 free containers the waiting robot cannot load more, so the host is asked once to finish
  // the block and the queued unload can follow. With 1 free it keeps waiting.
  for (int32_t free : {0, 1}) {
    finishedBlocks.clear();
    robot.emptyContainerCount = free;
    // The schedule is set again for each count because the cycle may change it.
    r1().currentOrder = entry("cur", 4);
    r1().futureOrders = {entry("u", 5, 1, false)};
    s().run();
    EXPECT_EQ(finishedBlocks.size(), free == 0 ? 1u : 0u) << free;
  }
}

// A robot carries a simple order, and while its unload runs a second one
// (loading where the first unloads) joins it; then the unload is done. The
// free containers after each queued order follow what the robot reports:
// with one container the counts stay whole through the round. A robot that
// reports no container at all (a jack robot) is counted one free container
// while its unload runs, so the join is taken; once the unload is done it
// reports none free, and the joined load would leave it below zero: that
// is reported and counted as 0.
struct CarryCase {
  // Containers the robot reports free when it carries nothing; 0 stands for a robot that reports
  // none.
  int32_t containers;
  std::vector<int32_t> queuedAtTheEnd;  // free after the joined load and unload
  bool belowZeroReported;
};

class FreeContainersThroughACarry : public ScheduleSyncTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(FreeContainersThroughACarry, AndAJoinedOrder) {
  const CarryCase c = GetParam();
  ASSERT_TRUE(h.setParam<double>("JoinableDist", 1.0));
  place("R2", 6);
  Robot& robot = h.robot("R1");
  // Sets what the robot tells the scheduler. The order state stays RUNNING even when the block is
  // finished, which is the moment between the end of the work and the end of the order.
  auto report = [&](const std::string& current, ORDERSTATE block, int32_t free) {
    robot.curOrderId = current;
    robot.blockDispatcher.state = block;
    robot.taskDispatcher.m_order_state = ORDERSTATE::RUNNING;
    robot.taskExcutor.m_state = block == ORDERSTATE::RUNNING ? TaskExcutor::RUNNING : TaskExcutor::FINISHED;
    robot.emptyContainerCount = free;
  };
  const int32_t all = c.containers;
  // Limited to 0 so that a robot without containers reports 0 while loaded, not -1.
  const int32_t loaded = std::max(0, c.containers - 1);
  SimpleOrder& first = addSimple("s1", "B2", "B5");
  RobotOrder& load = order(first.loadOrderId);
  RobotOrder& unload = order(first.unloadOrderId);
  // The robot took the load and drives to it.
  load.setVehicle("R1");
  load.syncOrderState(ORDERSTATE::RUNNING);
  report(load.id, ORDERSTATE::RUNNING, all);
  s().run();
  ASSERT_EQ(r1().currentOrder.orderId, load.id);
  // Loaded; then the unload runs.
  report(load.id, ORDERSTATE::FINISHED, loaded);
  s().run();
  load.syncOrderState(ORDERSTATE::FINISHED);
  unload.syncOrderState(ORDERSTATE::RUNNING);
  s().run();
  ASSERT_EQ(r1().currentOrder.orderId, unload.id);
  report(unload.id, ORDERSTATE::RUNNING, loaded);
  // The second order loads at B5, where the running unload ends, so the way between them is 0 m
  // and within the 1 m limit. It must be added while the unload runs, as that is when the
  // container about to be freed is counted.
  SimpleOrder& second = addSimple("s2", "B5", "B6");
  s().run();
  ASSERT_EQ(second.vehicle, "R1");
  ASSERT_EQ(futureIds("R1"), (std::vector<std::string>{second.loadOrderId, second.unloadOrderId}));
  EXPECT_EQ(h.log.text().find("cur_empty_container is less than 0"), std::string::npos);
  // Unloaded, the order not yet ended.
  report(unload.id, ORDERSTATE::FINISHED, all);
  s().run();
  std::vector<int32_t> free;
  for (const auto& e : r1().futureOrders) free.push_back(e.freeContainers);
  EXPECT_EQ(free, c.queuedAtTheEnd);
  EXPECT_EQ(h.log.text().find("cur_empty_container is less than 0") != std::string::npos, c.belowZeroReported);
}

// After the unload the count starts from the report, less one for the joined load and plus one for
// its unload: 1 gives 0, 1 and 2 gives 1, 2. From 0 the load gives -1, reported and set to 0, then
// 1.
INSTANTIATE_TEST_SUITE_P(Containers, FreeContainersThroughACarry,
                         ::testing::Values(CarryCase{1, {0, 1}, false}, CarryCase{2, {1, 2}, false},
                                           CarryCase{0, {0, 1}, true}),
                         [](const ::testing::TestParamInfo<CarryCase>& info) {
                           // The name makes failures readable by container count; it has to be
                           // unique in the suite and made of letters, digits or underscores.
                           return std::to_string(info.param.containers) + "Containers";
                         });

// ---- simple orders ----

TEST_F(ScheduleSyncTest, SimpleOrderWithBothLocationsOffTheMapIsStoppedWithBothNamed) {
  SimpleOrder& simple = addSimple("s1", "X", "Y");
  EXPECT_EQ(simple.state, ORDERSTATE::STOPPED);
  ASSERT_EQ(simple.errors.count(60005), 1u);
  // Both locations are checked before the order is stopped, so one error carries both names,
  // joined by a bar.
  EXPECT_EQ(simple.errors.at(60005).desc, "X + is not in the map|Y + is not in the map");
  EXPECT_EQ(order(simple.loadOrderId).state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(simple.unloadOrderId).state, ORDERSTATE::STOPPED);
  // A second request of the same id changes nothing.
  addSimple("s1", "B2", "B5");
  EXPECT_EQ(s().getSimpleOrder("s1")->orderJson["fromLoc"], "X");
  // The stopped order is still listed here, and the repeated request adds no second entry.
  EXPECT_EQ(s().unfinishedSimpleOrders.size(), 1u);
}

TEST_F(ScheduleSyncTest, TerminatingAWaitingSimpleOrderStopsItAndBothOrders) {
  SimpleOrder& simple = addSimple("s1");
  // Termination accepts the simple order's own id as well as the id of its load or unload order.
  s().terminateOrder("s1");
  EXPECT_EQ(simple.state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(simple.loadOrderId).state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(simple.unloadOrderId).state, ORDERSTATE::STOPPED);
}

TEST_F(ScheduleSyncTest, TerminatingTheLoadStopsBothAndEmptiesTheSchedule) {
  SimpleOrder& simple = addSimple("s1");
  simple.setVehicle("R1");
  simple.setOrderState(ORDERSTATE::CREATED);
  // The entries carry the simple order's id, as those of an assigned simple order do, so that
  // ending the load can also take out the unload queued behind it.
  ScheduleEntry load = entry(simple.loadOrderId, 2);
  load.simpleOrderId = "s1";
  ScheduleEntry unload = entry(simple.unloadOrderId, 5, 2, false);
  unload.simpleOrderId = "s1";
  r1().currentOrder = load;
  r1().futureOrders = {unload};
  s().terminateOrder(simple.loadOrderId);
  EXPECT_EQ(simple.state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(simple.loadOrderId).state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(simple.unloadOrderId).state, ORDERSTATE::STOPPED);
  EXPECT_TRUE(r1().currentOrder.orderId.empty());
  EXPECT_TRUE(r1().futureOrders.empty());
}

// With the goods on the robot, smart termination first sends them back to
// fromLoc under a new unload order; a second termination stops.
TEST_F(ScheduleSyncTest, SmartUnloadTerminationSendsTheGoodsBackOnceThenStops) {
  d().m_smart_terminate = true;
  SimpleOrder& simple = addSimple("s1");
  simple.setVehicle("R1");
  simple.setOrderState(ORDERSTATE::CREATED);
  // A finished load means the goods are on the robot, which is what makes the way back necessary.
  order(simple.loadOrderId).syncOrderState(ORDERSTATE::RUNNING);
  order(simple.loadOrderId).syncOrderState(ORDERSTATE::FINISHED);
  // A copy is needed: termination gives the simple order a new unload id, and the old order is
  // still looked up by this one.
  const std::string unloadId = simple.unloadOrderId;
  ScheduleEntry unload = entry(unloadId, 5, 2, false);
  unload.simpleOrderId = "s1";
  unload.published = true;
  r1().currentOrder = unload;
  s().terminateOrder(unloadId);
  EXPECT_EQ(order(unloadId).state, ORDERSTATE::STOPPED);
  EXPECT_EQ(simple.unloadOrderId, "s1_unload_back");
  ASSERT_NE(orders().getOrder("s1_unload_back"), nullptr);
  EXPECT_EQ(order("s1_unload_back").endLocation, "B2");
  EXPECT_EQ(simple.state, ORDERSTATE::CREATED);
  EXPECT_EQ(r1().currentOrder.orderId, "s1_unload_back");
  EXPECT_EQ(r1().currentOrder.endPosition.sourceId, 2);
  // The old unload was published, but the new order takes its place as not published, since it has
  // yet to be handed over.
  EXPECT_FALSE(r1().currentOrder.published);
  s().terminateOrder("s1_unload_back");
  EXPECT_EQ(simple.state, ORDERSTATE::STOPPED);
}

// A simple order restored from orders.sqlite is reached again through the
// ids of its two orders (the redirected unload order's too).
TEST_F(ScheduleSyncTest, RestoredSimpleOrderIsReachedThroughItsOrders) {
  const std::string loadId = addSimple("s1").loadOrderId;
  qlm::utils::db::SimpleOrderDO redirected;
  redirected.id = "s9";
  redirected.state = "RUNNING";
  redirected.load_order_id = "s9_load";
  redirected.unload_order_id = "s9_unload_back";
  redirected.group = "G";
  // The unload was already redirected when this record was kept, so its target is from_loc B3,
  // point 3, and not to_loc B5, point 5.
  redirected.unload_terminate = true;
  redirected.from_loc = "B3";
  redirected.to_loc = "B5";

  // The three containers are emptied as after a restart, while the robot orders stay in the order
  // manager. References to the earlier simple order must not be used from here on.
  s().simpleOrders.clear();
  s().simpleOrderOfOrder.clear();
  s().unfinishedSimpleOrders.clear();
  for (const auto& record : qlm::utils::db::dispatcherStorage().recoverySimpleOrders())
    s().recoverSimpleOrder(record);
  s().recoverSimpleOrder(redirected);

  SimpleOrder& restored = *s().getSimpleOrder("s1");
  EXPECT_EQ(restored.loadPointId, 2);
  EXPECT_EQ(restored.unloadPointId, 5);
  EXPECT_EQ(s().simpleOrderOfOrder.at("s9_unload_back"), "s9");
  EXPECT_EQ(s().getSimpleOrder("s9")->unloadPointId, 3);

  // The load id finds the simple order only if the recovery also rebuilt the link from robot order
  // to simple order.
  s().terminateOrder(loadId);
  EXPECT_EQ(restored.state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(loadId).state, ORDERSTATE::STOPPED);
  EXPECT_EQ(order(restored.unloadOrderId).state, ORDERSTATE::STOPPED);
}

}  // namespace
}  // namespace dispatcher_test
