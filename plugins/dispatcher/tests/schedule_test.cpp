// The scheduler cycle on a small line site: command intake, joining waiting
// orders to busy robots and the nearest-order search for idle robots.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "schedule_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;
using Handed = std::vector<std::pair<std::string, std::string>>;

// ---- command intake ----

TEST_F(ScheduleTest, IntakeTakesEveryQueuedTextInQueueOrder) {
  loadSite();
  ASSERT_TRUE(h.setParam<std::string>("SimpleOrderStatePosterId", "P0"));
  d().m_reboot_disconnect = true;  // intake only
  json addBlocks = orderBody("o1", "B3");
  addBlocks["blocks"][0]["blockId"] = "extra";
  json robotOrderWithNumberTo = orderBody("o2", "B2");
  robotOrderWithNumberTo["fromLoc"] = "B1";
  robotOrderWithNumberTo["toLoc"] = 5;
  const std::vector<json> texts = {
      {{"command", "setOrder"}, {"body", orderBody("o1", "B2")}},
      {{"command", "setOrder"}, {"body", robotOrderWithNumberTo}},
      {{"command", "addBlocks"}, {"body", orderBody("o3", "B4")}},
      {{"command", "setOrder"}, {"body", addBlocks}},
      {{"command", "setOrder"}, {"body", {{"id", "s1"}, {"fromLoc", "B1"}, {"toLoc", "B2"}}}},
      {{"command", "setOrder"},
       {"body", {{"id", "s2"}, {"fromLoc", "B1"}, {"toLoc", "B2"}, {"statePoster", "mine"}, {"blocks", json::array()}}}},
      {{"command", "setDispatchable"}, {"vehicle", "R1"}},
  };
  for (const auto& t : texts) queue(t);
  s().run();

  EXPECT_TRUE(s().orderCommands.empty());
  EXPECT_EQ(s().waitingOrders, (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_EQ(order("o1").blockIdList, (std::vector<std::string>{"o1-b", "extra"}));
  EXPECT_EQ(order("o3").state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_FALSE(s().hasSimpleOrder("o2"));
  ASSERT_TRUE(s().hasSimpleOrder("s1"));
  EXPECT_EQ(s().getSimpleOrder("s1")->statePoster, "P0");
  EXPECT_EQ(s().getSimpleOrder("s2")->statePoster, "mine");
  EXPECT_EQ(s().unfinishedSimpleOrders, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(handed, std::vector<std::string>{texts.back().dump()});
}

// An accepted command is stored before it is queued; a run that ends before
// a cycle took it queues it again at start, in arrival order, and the cycle
// that carries it out deletes its row, so nothing runs twice.
TEST_F(ScheduleTest, AcceptedCommandsAreJournaledReplayedInArrivalOrderAndCarriedOutOnce) {
  loadSite();
  d().m_reboot_disconnect = true;  // intake only
  auto& storage = qlm::utils::db::dispatcherStorage();
  const json first = {{"command", "setOrder"}, {"body", orderBody("o1", "B2")}};
  const json second = {{"command", "setOrder"}, {"body", orderBody("o2", "B3")}};
  ASSERT_TRUE(s().acceptCommand(first.dump()));
  ASSERT_TRUE(s().acceptCommand(second.dump()));
  auto stored = storage.journaledCommands();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, first.dump());
  EXPECT_EQ(stored[1].text, second.dump());

  // The run ends before a cycle: the queue in memory is gone.
  s().orderCommands.clear();
  s().orderCommandSeqs.clear();
  const json third = {{"command", "setOrder"}, {"body", orderBody("o3", "B4")}};
  ASSERT_TRUE(s().acceptCommand(third.dump()));  // arrives while the next run starts
  s().replayJournal();
  s().replayJournal();  // what is queued already is not queued twice
  ASSERT_EQ(s().orderCommands.size(), 3u);
  EXPECT_EQ(s().orderCommands[0], first.dump());
  EXPECT_EQ(s().orderCommands[1], second.dump());
  s().run();
  EXPECT_EQ(s().waitingOrders, (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_TRUE(storage.journaledCommands().empty());
  s().replayJournal();
  EXPECT_TRUE(s().orderCommands.empty());
  EXPECT_EQ(order("o1").blockIdList.size(), 1u);
}

// A command waits for its journal's commit (here another connection holds
// the journal's write lock, as a slow sync would hold the commit) without
// the queue lock: the cycle takes the queue meanwhile. Commands stored
// later still queue in the journal's order.
TEST_F(ScheduleTest, ACommandWaitingForItsJournalCommitDoesNotHoldTheQueue) {
  loadSite();
  d().m_reboot_disconnect = true;  // intake only
  auto& storage = qlm::utils::db::dispatcherStorage();
  const std::string path = storage.path();
  const std::string journal = path.substr(0, path.size() - std::string(".sqlite").size()) + ".commands.sqlite";
  const json first = {{"command", "setOrder"}, {"body", orderBody("o1", "B2")}};
  const json second = {{"command", "setOrder"}, {"body", orderBody("o2", "B3")}};
  std::future<bool> accepted;
  {
    SQLite::Database other(journal, SQLite::OPEN_READWRITE);
    SQLite::Transaction writer(other, SQLite::TransactionBehavior::IMMEDIATE);
    accepted = std::async(std::launch::async, [&] { return s().acceptCommand(first.dump()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the command waits in its commit
    auto taken = std::async(std::launch::async, [this] {
      std::lock_guard<std::mutex> lock(s().orderCommandsMutex);
      return s().orderCommands.size();
    });
    ASSERT_EQ(taken.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready)
        << "the queue lock is held across the journal's commit";
    EXPECT_EQ(taken.get(), 0u);
  }
  ASSERT_TRUE(accepted.get());
  ASSERT_TRUE(s().acceptCommand(second.dump()));
  EXPECT_EQ(s().orderCommands, (std::vector<std::string>{first.dump(), second.dump()}));
  const auto stored = storage.journaledCommands();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(s().orderCommandSeqs, (std::vector<int64_t>{stored[0].seq, stored[1].seq}));
}

// A new simple order is written once, whole, at the end of its intake: the
// group, the order ids, and for one stopped at once its stop, error and
// times are in that record, and no field change goes to a row not yet
// there (which would log "no row").
TEST_F(ScheduleTest, NewSimpleOrdersAreStoredWholeWithoutFieldChangesBeforeTheRow) {
  loadSite();
  ASSERT_TRUE(h.setParam<std::string>("SimpleOrderStatePosterId", "P0"));
  d().m_reboot_disconnect = true;  // intake only
  auto& storage = qlm::utils::db::dispatcherStorage();
  queue({{"command", "setOrder"}, {"body", {{"id", "s1"}, {"fromLoc", "B1"}, {"toLoc", "B2"}, {"externalId", "e1"}}}});
  queue({{"command", "setOrder"}, {"body", {{"id", "s2"}, {"fromLoc", "B1"}, {"toLoc", "nowhere"}}}});
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  storage.holdWrites();  // as the pass does
  s().run();
  ASSERT_TRUE(storage.commitWrites());
  EXPECT_TRUE(h.log.containing("no row").empty()) << h.log.text();

  const struct {
    const char* id;
    const char* state;
    const char* toLoc;
    const char* externalId;
    bool stopped;
  } cases[] = {{"s1", "TOBEDISPATCHED", "B2", "e1", false}, {"s2", "STOPPED", "nowhere", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto row = storage.getSimpleOrder(c.id);
    ASSERT_NE(row, nullptr);
    const std::string id = c.id;
    EXPECT_EQ(row->state, c.state);
    EXPECT_EQ(row->group, "G");
    EXPECT_EQ(row->load_order_id, id + "_load");
    EXPECT_EQ(row->unload_order_id, id + "_unload");
    EXPECT_EQ(row->goods_id, id + "_goodsId");
    EXPECT_EQ(row->from_loc, "B1");
    EXPECT_EQ(row->to_loc, c.toLoc);
    EXPECT_EQ(row->external_id, c.externalId);
    EXPECT_EQ(row->state_poster_id, "P0");
    EXPECT_GE(row->receive_time, before);
    EXPECT_GE(row->update_time, before);
    EXPECT_EQ(row->error, SimpleOrder::messagesToJSON(s().getSimpleOrder(c.id)->errors).dump());
    if (c.stopped) {
      EXPECT_NE(row->error.find("nowhere + is not in the map"), std::string::npos) << row->error;
      EXPECT_GE(row->create_time, before);
      EXPECT_GE(row->terminate_time, row->create_time);
      EXPECT_EQ(row->execution_time_cost, row->terminate_time - row->create_time);
    } else {
      EXPECT_EQ(row->error, "[]");
      EXPECT_EQ(row->terminate_time, 0);
    }
  }
  // Stored, the order writes its changes as they come.
  s().getSimpleOrder("s1")->setVehicle("R2");
  EXPECT_EQ(storage.getSimpleOrder("s1")->robot_name, "R2");
}

TEST_F(ScheduleTest, UnreadableTextIsLoggedAndDroppedWhileTheNextIsCarriedOut) {
  loadSite();
  d().m_reboot_disconnect = true;
  s().setOrderList("{not json");
  queue({{"command", "setOrder"}, {"body", {{"id", "x"}, {"complete", "yes"}}}});
  queue({{"command", "setOrder"}, {"body", {{"id", "s1"}, {"fromLoc", "B1"}, {"toLoc", "B2"}, {"goodsId", 7}}}});
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "B2")}});
  s().run();
  EXPECT_TRUE(s().orderCommands.empty());
  EXPECT_EQ(orders().getOrder("x"), nullptr);
  EXPECT_FALSE(s().hasSimpleOrder("s1"));
  EXPECT_EQ(order("o1").state, ORDERSTATE::TOBEDISPATCHED);
  const std::string log = h.log.text();
  EXPECT_NE(log.find("{not json"), std::string::npos);
  EXPECT_NE(log.find(R"("complete":"yes")"), std::string::npos);
}

TEST_F(ScheduleTest, OrderWithoutGroupOnTwoGroupSiteIsStopped) {
  loadSite({{"G1", {"R1"}}, {"G2", {"R2"}}});
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "B2")}});
  json withVehicle = orderBody("o2", "B2");
  withVehicle["vehicle"] = "R2";
  queue({{"command", "setOrder"}, {"body", withVehicle}});
  s().run();
  EXPECT_EQ(order("o1").state, ORDERSTATE::STOPPED);
  ASSERT_EQ(order("o1").errors.count(60002), 1u);
  EXPECT_EQ(order("o1").errors.at(60002).desc, "group is invalid!");
  EXPECT_EQ(order("o2").group, "G2");
  EXPECT_EQ(order("o2").orderJson().at("group"), "G2");
}

TEST_F(ScheduleTest, WhileTheGateIsSetOrdersAreCreatedAndCommandsPassedButNothingJoined) {
  loadSite();
  place("R2", 1);
  s().robotSchedules["R1"].currentOrder = entry("busy", 2);
  d().m_reboot_disconnect = true;
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "B2")}});
  queue({{"command", "gotoSitePause"}, {"vehicle", "R1"}});
  s().run();
  EXPECT_EQ(order("o1").state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_TRUE(order("o1").vehicle.empty());
  EXPECT_TRUE(s().robotSchedules["R1"].futureOrders.empty());
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0].find("gotoSitePause"), std::string::npos);
}

// ---- joining busy robots ----

// R1 is busy with a complete order ending at `end`; does an order at
// `location` join it?
TEST_F(ScheduleTest, JoinsWhenThePathCostIsBelowTheJoinDistance) {
  loadSite();
  struct Case {
    int32_t end;
    std::string location;
    double joinable;
    bool joined;
  };
  const std::vector<Case> cases = {
      {2, "B2", 1.0, true},   // cost 0
      {1, "B2", 1.0, true},   // 0.8
      {2, "B3", 1.0, false},  // 1.0
      {2, "B3", 1.5, true},
      {4, "B2", 1.0, false},  // far
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    s().robotSchedules["R1"] = RobotSchedule();
    s().robotSchedules["R1"].currentOrder = entry("cur", c.end);
    s().joinableDist = c.joinable;
    RobotOrder& o = addOrder("o" + std::to_string(i), c.location);
    std::string vehicle;
    EXPECT_EQ(s().getRobot(o, vehicle), c.joined);
    EXPECT_EQ(futureIds("R1").size(), c.joined ? 1u : 0u);
    if (c.joined) {
      EXPECT_EQ(vehicle, "R1");
    }
  }
}

TEST_F(ScheduleTest, OfTwoPositionsAsCheapTheLaterWins) {
  loadSite();
  s().joinableDist = 1.0;
  RobotSchedule& r1 = s().robotSchedules["R1"];
  r1.currentOrder = entry("cur", 1);
  r1.futureOrders = {entry("f0", 1), entry("f1", 4)};
  RobotOrder& o = addOrder("o1", "B2");
  std::string vehicle;
  ASSERT_TRUE(s().getRobot(o, vehicle));
  EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{"f0", "o1", "f1"}));
  // The entry after the new one is reached from the new one's end.
  EXPECT_NEAR(r1.futureOrders[2].cost, s().getPointPathCost("R1", 2, 4), 1e-9);
}

TEST_F(ScheduleTest, OpenOrdersNeverJoinMidScheduleAndOpenCurrentOrdersTakeNothing) {
  loadSite();
  s().joinableDist = 1.0;
  struct Case {
    bool currentComplete;
    bool orderComplete;
    std::vector<std::string> future;  // after the call
  };
  const std::vector<Case> cases = {
      {true, true, {"f0", "o", "f1"}},
      {true, false, {"f0", "f1"}},  // only after f1, which is far
      {false, true, {"f0", "f1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    RobotSchedule& r1 = s().robotSchedules["R1"];
    r1 = RobotSchedule();
    r1.currentOrder = entry("cur", 5, 2, true, c.currentComplete);
    r1.futureOrders = {entry("f0", 1), entry("f1", 5)};
    const std::string id = "o" + std::to_string(i);
    RobotOrder& o = addOrder(id, "B2", "", c.orderComplete);
    std::string vehicle;
    s().getRobot(o, vehicle);
    std::vector<std::string> expected = c.future;
    for (auto& e : expected)
      if (e == "o") e = id;
    EXPECT_EQ(futureIds("R1"), expected);
  }
  // An open order goes last when the last entry is near.
  RobotSchedule& r1 = s().robotSchedules["R1"];
  r1 = RobotSchedule();
  r1.currentOrder = entry("cur", 5);
  r1.futureOrders = {entry("f0", 5), entry("f1", 1)};
  RobotOrder& open = addOrder("open", "B2", "", false);
  std::string vehicle;
  EXPECT_TRUE(s().getRobot(open, vehicle));
  EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{"f0", "f1", "open"}));
  EXPECT_FALSE(r1.futureOrders.back().complete);
}

// A simple order joined to R1: load at B2 right after R1's current order at
// LM1, the unload at B5 placed where it adds the least path, or right after
// the load when R1 keeps its last goods in container "999".
TEST_F(ScheduleTest, JoinedSimpleOrderPlacesItsUnload) {
  loadSite();
  s().joinableDist = 1.0;
  for (bool special : {false, true}) {
    SCOPED_TRACE(special);
    Robot& robot = h.robot("R1");
    robot.containers.clear();
    if (special) robot.containers["999"].set_container_name("999");
    RobotSchedule& r1 = s().robotSchedules["R1"];
    r1 = RobotSchedule();
    r1.currentOrder = entry("cur", 1, special ? 1 : 3);
    r1.futureOrders = {entry("A", 4, 3, false), entry("B", 6, 3, false)};
    r1.futureOrders[0].cost = s().getPointPathCost("R1", 1, 4);
    r1.futureOrders[1].cost = s().getPointPathCost("R1", 4, 6);
    const std::string id = special ? "s2" : "s1";
    json body = {{"id", id}, {"fromLoc", "B2"}, {"toLoc", "B5"}, {"statePoster", ""}};
    s().addSimpleOrder(body);
    SimpleOrder& simple = *s().getSimpleOrder(id);
    std::string vehicle;
    ASSERT_TRUE(s().getRobot(simple, vehicle));
    const std::string load = simple.loadOrderId;
    const std::string unload = simple.unloadOrderId;
    if (special) {
      EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{load, unload, "A", "B"}));
      EXPECT_EQ(r1.futureOrders[1].cost, -1.0);
    } else {
      // After A: 10 (A) + 10 (LM4-LM5) + 10 (LM5-LM6, B's new cost), against
      // 19.2 + 10 + 20 right after the load and 10 + 20 + 10 after B.
      EXPECT_EQ(futureIds("R1"), (std::vector<std::string>{load, "A", unload, "B"}));
      EXPECT_NEAR(r1.futureOrders[2].cost, s().getPointPathCost("R1", 4, 5), 1e-9);
      EXPECT_NEAR(r1.futureOrders[3].cost, s().getPointPathCost("R1", 5, 6), 1e-9);
    }
  }
}

// A schedule whose robot left the site has nothing to do with the order.
TEST_F(ScheduleTest, ScheduleOfAMissingRobotIsSkipped) {
  loadSite();
  s().joinableDist = 1.0;
  s().robotSchedules["Gone"].currentOrder = entry("cur", 2);
  s().robotSchedules["R2"].currentOrder = entry("cur2", 2);
  RobotOrder& o = addOrder("o1", "B2");
  std::string vehicle;
  EXPECT_TRUE(s().getRobot(o, vehicle));
  EXPECT_EQ(vehicle, "R2");
  EXPECT_NE(o.state, ORDERSTATE::STOPPED);
}

TEST_F(ScheduleTest, CycleJoinsAWaitingOrderToTheBusyRobot) {
  ASSERT_NO_FATAL_FAILURE(loadBusyR1AndIdleR2());
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "B2")}});
  s().run();
  EXPECT_EQ(order("o1").state, ORDERSTATE::CREATED);
  EXPECT_EQ(order("o1").vehicle, "R1");
  EXPECT_EQ(futureIds("R1"), std::vector<std::string>{"o1"});
  EXPECT_TRUE(handedOrders().empty());  // R2 was offered nothing
}

// The lines written per order and per robot and order pair appear only with
// PassDetailLog on; the pass decides the same either way.
TEST_F(ScheduleTest, PerOrderAndPerPairLinesOnlyWithPassDetailLog) {
  ASSERT_NO_FATAL_FAILURE(loadBusyR1AndIdleR2());
  // R1's join check of an order near its end, and R2's cost of a far one.
  const std::vector<std::string> pairLines = {"[R1][getRobot|", "[R2][orderToRobot|"};
  auto countPairLines = [&] {
    size_t n = 0;
    for (const std::string& part : pairLines) n += h.log.containing(part).size();
    return n;
  };
  h.log.clear();
  queue({{"command", "setOrder"}, {"body", orderBody("near", "B2")}});
  queue({{"command", "setOrder"}, {"body", orderBody("far", "B5")}});
  s().run();
  EXPECT_EQ(countPairLines(), 0u) << h.log.text();
  EXPECT_EQ(order("near").vehicle, "R1");
  EXPECT_EQ(handedOrders(), (Handed{{"far", "R2"}}));

  ASSERT_TRUE(h.setParam("PassDetailLog", true));
  h.log.clear();
  queue({{"command", "setOrder"}, {"body", orderBody("near2", "B2")}});
  queue({{"command", "setOrder"}, {"body", orderBody("far2", "B6")}});
  s().run();
  for (const std::string& part : pairLines) EXPECT_FALSE(h.log.containing(part).empty()) << part << h.log.text();
}

// ---- nearest-order search ----

TEST_F(ScheduleTest, EqualCostsGoToTheRobotFirstInNameOrderInTheSamePass) {
  loadSite({{"G", {"r2", "r10"}}});
  place("r2", 1);
  place("r10", 1);
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "B4")}});
  s().run();
  EXPECT_EQ(handedOrders(), (Handed{{"o1", "r10"}}));
  EXPECT_EQ(order("o1").vehicle, "r10");
}

TEST_F(ScheduleTest, PairsOnOrNearAPublishedTargetWait) {
  struct Case {
    std::string name;
    std::string first, second;  // locations of o1 (R1 at LM1) and o2 (R2)
    std::string binTask;
    int32_t r2At;
    double joinable;
    int32_t r1Free;
    Handed published;
  };
  const std::vector<Case> cases = {
      {"apart", "B2", "B3", "", 6, 1.0, 2, {{"o1", "R1"}, {"o2", "R2"}}},
      {"near", "B2", "B3", "", 6, 1.5, 2, {{"o1", "R1"}}},
      {"same point", "B2", "B2", "", 6, 1.0, 2, {{"o1", "R1"}}},
      {"no path back counts as near", "B2", "LM7", "", 8, 1.0, 2, {{"o1", "R1"}}},
      {"load behind a full loader", "B2", "B3", "Load", 6, 1.5, 1, {{"o1", "R1"}, {"o2", "R2"}}},
      {"load behind a loader with room", "B2", "B3", "Load", 6, 1.5, 2, {{"o1", "R1"}}},
  };
  loadSite();
  place("R1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    orders().orders.clear();
    ASSERT_TRUE(h.setParam<double>("JoinableDist", c.joinable));
    place("R2", c.r2At);
    h.robot("R1").emptyContainerCount = c.r1Free;
    RobotOrder& a = addOrder("o1", c.first, c.binTask);
    RobotOrder& b = addOrder("o2", c.second, c.binTask);
    a.setVehicle("R1");
    b.setVehicle("R2");
    b.receiveTicks = a.receiveTicks;
    s().waitingOrders = {"o1", "o2"};
    s().run();
    EXPECT_EQ(handedOrders(), c.published);
  }
}

// Idle robots with one free container each all pick the only load order:
// the room test lets a loader's pick pass over the same-point test, but one
// order still goes to one robot, the cheapest, and is handed over once.
TEST_F(ScheduleTest, AnOrderPickedByEveryIdleLoaderGoesOnceToTheCheapest) {
  loadSite({{"G", {"R1", "R2", "R3"}}});
  place("R1", 5);
  place("R2", 1);
  place("R3", 6);
  for (const char* name : {"R1", "R2", "R3"}) h.robot(name).emptyContainerCount = 1;
  addOrder("o1", "B2", "Load");
  s().waitingOrders = {"o1"};
  s().run();
  EXPECT_EQ(handedOrders(), (Handed{{"o1", "R2"}}));
  EXPECT_EQ(order("o1").vehicle, "R2");
}

TEST_F(ScheduleTest, PriorityOutweighsDistance) {
  loadSite({{"G", {"R1"}}});
  place("R1", 1);
  RobotOrder& nearOrder = addOrder("near", "B2");
  json far = orderBody("far", "B6");
  far["priority"] = 1;
  RobotOrder built(far, ChargeType::NORMAL);
  s().setRobotGroup(built);
  orders().addOrder(built);
  order("far").receiveTicks = nearOrder.receiveTicks;
  s().waitingOrders = {"near", "far"};
  s().run();
  const double nearCost = d().getAgvCost(0.8, 0, 0.0);
  const double farCost = d().getAgvCost(30.0, 1, 0.0);
  EXPECT_LT(farCost + 99000, nearCost);
  EXPECT_EQ(handedOrders(), (Handed{{"far", "R1"}}));
}

TEST_F(ScheduleTest, UnreachableOrderIsTerminatedWithOneNoPathError) {
  loadSite();
  place("R1", 1);
  place("R2", 2);
  queue({{"command", "setOrder"}, {"body", orderBody("o1", "LM8")}});
  s().run();
  EXPECT_EQ(order("o1").state, ORDERSTATE::STOPPED);
  ASSERT_EQ(order("o1").errors.count(60009), 1u);
  EXPECT_EQ(order("o1").errors.at(60009).desc, "Cannot find path to LM8 8");
  EXPECT_EQ(order("o1").errors.at(60009).times, 1);
  EXPECT_TRUE(handedOrders().empty());
}

TEST_F(ScheduleTest, EachIdleRobotExaminesAtMostAHundredOrders) {
  loadSite({{"G", {"R1"}}});
  place("R1", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) ids.push_back("o" + std::to_string(i));
  for (const auto& id : ids) addOrder(id, "B4");
  json urgent = orderBody("urgent", "B4");
  urgent["priority"] = 9;
  RobotOrder built(urgent, ChargeType::NORMAL);
  s().setRobotGroup(built);
  orders().addOrder(built);
  ids.push_back("urgent");
  s().waitingOrders = ids;
  s().run();
  ASSERT_EQ(handedOrders().size(), 1u);
  EXPECT_NE(handedOrders()[0].first, "urgent");
  EXPECT_NE(h.log.text().find("over max order number: 100"), std::string::npos);
}

TEST_F(ScheduleTest, GroupsNeverBlockEachOther) {
  loadSite({{"G1", {"R1"}}, {"G2", {"R2"}}});
  place("R1", 1);
  place("R2", 1);
  json a = orderBody("a", "B2");
  a["group"] = "G1";
  json b = orderBody("b", "B2");
  b["group"] = "G2";
  queue({{"command", "setOrder"}, {"body", a}});
  queue({{"command", "setOrder"}, {"body", b}});
  s().run();
  EXPECT_EQ(handedOrders(), (Handed{{"a", "R1"}, {"b", "R2"}}));
}

}  // namespace
}  // namespace dispatcher_test
