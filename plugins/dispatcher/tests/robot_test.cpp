// The robot agent among the dispatcher's orders, road network and storage:
// copies, look-ups, the current order and its blocks, errors, its steps,
// and the robot requests (one at once, the move-task lists gathered per
// pass) as the capture plug-in receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <tuple>
#include <string>
#include <vector>

#include "orders/order_time.h"
#include "storekeep/dispatcher_storage.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "support/storage_fixture.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// Every test gets its own fixture, and so its own harness with one group of three robots that
// share the same small map under the name "A". The helpers reach past the robot to the order
// manager and the storage file, so tests can compare what a robot reports with what was really
// kept.
class RobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "LM1" labelled "Dock"; the bin "Dock" stands at LM2, the bin "B-9" at
    // a point the map lacks.
    const std::string map = MapBuilder("m1")
                                .point("LM1", 0, 0, "Dock")
                                .point("LM2", 3, 0)
                                .road("LM1", "LM2")
                                .bin("Dock", "LM2")
                                .bin("B-9", "LM99")
                                .text();
    SiteBuilder site;
    site.group("G", {"R1", "R2", "R3"});
    for (const char* r : {"R1", "R2", "R3"}) site.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", map);
    std::string error;
    // A fatal failure here ends SetUp, and googletest then skips the test body, so no test runs
    // without a scene. The phase starts only once the scene is in.
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    h.startPhase();
  }

  // A robot order with the given (blockId, location, binTask) blocks.
  RobotOrder& addOrder(const std::string& id, const std::vector<std::vector<std::string>>& blocks, bool complete) {
    // Each inner list must hold three strings, since they are read by index without a size check.
    // An empty outer list gives an order with no blocks.
    json request = {{"id", id}, {"complete", complete}, {"blocks", json::array()}};
    for (const auto& b : blocks) request["blocks"].push_back({{"blockId", b[0]}, {"location", b[1]}, {"binTask", b[2]}});
    h.dispatcher().m_order_manager.addOrder(request, ChargeType::NORMAL);
    // The reference is to the order manager's own order, so a test sees changes the robot makes
    // through it. It must not be used after that order is erased or the table replaced.
    return *h.dispatcher().m_order_manager.getOrder(id);
  }

  // Reads the database file directly rather than through the robot, so it shows what was written
  // and not what is in memory. "<no row>" keeps a missing robot apart from an empty cell.
  static std::string storedRobotCell(const std::string& column, const std::string& robot) {
    const auto cells = storekeep_test::column(qlm::utils::db::dispatcherStorage().path(),
                                              "SELECT " + column + " FROM Robot WHERE id = '" + robot + "'");
    return cells.empty() ? "<no row>" : cells.front();
  }

  DispatcherHarness h;
};

// The three workers each hold a pointer back to their robot. A plain member-by-member copy would
// leave those pointers on the original, so both the copy constructor and the assignment have to
// set them again.
TEST_F(RobotTest, CopiesBindTheirWorkersToThemselves) {
  Robot original = h.robot("R1");
  Robot copy(original);
  Robot assigned;
  assigned = original;
  for (const Robot* r : {&original, &copy, &assigned}) {
    EXPECT_EQ(r->blockDispatcher.robot, r);
    EXPECT_EQ(r->taskDispatcher.m_robot, r);
    EXPECT_EQ(r->taskExcutor.m_robot, r);
  }
  // This compares the pointers, not the geometry: a copy refers to the same footprint object.
  EXPECT_EQ(copy.shape, original.shape) << "copies share the footprint";
}

// "Dock" is the label of LM1 and also a bin at LM2, so the answer 2 rather than 1 shows which
// look-up comes first. Whatever cannot be resolved gives -1.
TEST_F(RobotTest, LocationsResolveAsBinThenLabelThenPointName) {
  const Robot& robot = h.robot("R1");
  EXPECT_EQ(robot.location2Id("Dock"), 2) << "a bin wins over a label";
  EXPECT_EQ(robot.location2Id("LM1"), 1);
  EXPECT_EQ(robot.location2Id("nowhere"), -1);
  EXPECT_EQ(h.log.containing("[location2Id][cannot find location in map|nowhere]").size(), 1u);
  // The bin is found here but its point LM99 is not, so the result is again -1, with a log line
  // that differs from the one for an unknown name.
  EXPECT_EQ(robot.location2Id("B-9"), -1);
  EXPECT_EQ(h.log.containing("[Text][Cannot find LM99 of B-9 in Map]").size(), 1u);
  int32_t id = 0;
  // Asking for the label alone passes over the bin of the same name and gives 1. Asking for a
  // point name fails, and the failure overwrites the 1 still in id with -1.
  EXPECT_TRUE(robot.getIdByLabel("Dock", id));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(robot.getIdByLm("Dock", id));
  EXPECT_EQ(id, -1);

  EXPECT_EQ(robot.getLandmark(2, false).name, "LM2");
  EXPECT_EQ(robot.getLandmark(9, false).id, -1);
  EXPECT_EQ(robot.getLandmark(2, true).id, -1) << "the robot is on no map yet";
  // With true as second argument, only the robot's current map is searched. The const reference
  // above names this same robot, so it sees the change at once.
  h.robot("R1").currentMap = "A";
  EXPECT_EQ(robot.getLandmark(2, true).name, "LM2");
  Robot stray;  // no dispatcher, no group
  EXPECT_EQ(stray.location2Id("LM1"), -1);
  EXPECT_EQ(stray.getLandmark(1, false).id, -1);
}

TEST_F(RobotTest, CurrentOrderLookUpsAndChanges) {
  Robot& robot = h.robot("R1");
  EXPECT_EQ(robot.getCurOrderKind(), ChargeType::NONE);
  EXPECT_EQ(robot.getCurBinTask(), "");
  EXPECT_EQ(h.log.containing("[R1][wrong order ]").size(), 1u);
  EXPECT_FALSE(robot.curOrderHasError(60001));

  RobotOrder& order = addOrder("o1", {{"b1", "LM2", "Load"}, {"b2", "SELF_POSITION", ""}, {"b3", "Dock", "Drop"}},
                               true);
  robot.curOrderId = "o1";
  EXPECT_EQ(robot.getCurOrderKind(), ChargeType::NORMAL);
  EXPECT_EQ(robot.getCurBlockId(), "b1");
  EXPECT_EQ(robot.getCurBlockLocationId(), 2);
  // The current block is b1 with "Load", yet the answer is b3's "Drop": the bin task does not
  // follow the current block.
  EXPECT_EQ(robot.getCurBinTask(), "Drop");
  robot.setCurBlockContainerName("c7");
  // The name must reach both the block and the order's JSON document, because the two are kept
  // side by side.
  EXPECT_EQ(order.blocks["b1"].containerName, "c7");
  EXPECT_EQ(order.orderJson().at("blocks")[0]["containerName"], "c7");
  // What is written again unchanged leaves the document's stamp.
  uint64_t stamp = order.orderJsonStamp();
  robot.setCurBlockContainerName("c7");
  EXPECT_EQ(order.orderJsonStamp(), stamp);
  order.currentBlockIndex = 1;
  EXPECT_EQ(robot.getCurBlockLocationId(), -1) << "the robot's own position is no point";
  // Index 3 is one past the last of three blocks. The block id then falls back to the last block,
  // b3, while the location gives -1 and writes are dropped.
  order.currentBlockIndex = 3;
  EXPECT_EQ(robot.getCurBlockId(), "b3");
  EXPECT_EQ(robot.getCurBlockLocationId(), -1);
  robot.setCurBlockContainerName("c8");  // past the end: nothing
  EXPECT_EQ(order.blocks["b3"].containerName, "");

  robot.setCurOrderMsg("waiting for the lift");
  EXPECT_EQ(order.orderJson().at("msg"), "waiting for the lift");
  EXPECT_NE(order.orderJsonStamp(), stamp);
  stamp = order.orderJsonStamp();
  robot.setCurOrderMsg("waiting for the lift");
  EXPECT_EQ(order.orderJsonStamp(), stamp);
  // The message goes to storage as well as to the document. The table name is quoted because ORDER
  // is an SQL keyword.
  EXPECT_EQ(storekeep_test::column(qlm::utils::db::dispatcherStorage().path(),
                                   "SELECT msg FROM \"Order\" WHERE id = 'o1'"),
            std::vector<std::string>{"waiting for the lift"});
  robot.setCurOrderError(60005, "LM9 is not in the map");
  EXPECT_TRUE(robot.curOrderHasError(60005));
  robot.clearCurOrderError(60005);
  EXPECT_FALSE(robot.curOrderHasError(60005));

  robot.lastSendOrderId = "o1";
  robot.lastSendBlockId = "b3";
  EXPECT_EQ(robot.getLastSendBlock().location, "Dock");
  // An id that matches no block gives a default block, to be told by recognize -1 and state NONE,
  // so callers need no null check.
  robot.lastSendBlockId = "b9";
  EXPECT_EQ(robot.getLastSendBlock().recognize, -1);
  EXPECT_EQ(robot.getLastSendBlock().state, ORDERSTATE::NONE);

  // A complete order's end location is the charge point id.
  robot.updateChargePointId();
  // The order ends at "Dock", which resolves as a bin to LM2, hence 2.
  EXPECT_EQ(robot.getChargePointId(), 2);
  addOrder("o2", {}, false);
  robot.curOrderId = "o2";
  robot.updateChargePointId();
  EXPECT_EQ(robot.getChargePointId(), -1);
  EXPECT_EQ(robot.getCurBinTask(), "");
}

// The current order as the robot keeps it found: an order erased and added
// again under the same id, another id, and an id with no order are each
// answered as the table answers them now.
TEST_F(RobotTest, CurrentOrderFollowsTheTable) {
  Robot& robot = h.robot("R1");
  OrderManager& orders = h.dispatcher().m_order_manager;
  addOrder("o1", {{"b1", "LM2", "Load"}}, true);
  addOrder("o2", {{"b7", "Dock", "Drop"}}, true);
  robot.curOrderId = "o1";
  // The look-ups between the changes matter: each one lets the robot keep what it found, so the
  // next check would expose a stale answer.
  EXPECT_EQ(robot.getCurBlockId(), "b1");
  orders.orders.erase("o1");
  EXPECT_EQ(robot.getCurBlockId(), "") << "an erased order is gone";
  addOrder("o1", {{"b5", "Dock", "Drop"}}, true);
  EXPECT_EQ(robot.getCurBlockId(), "b5") << "the order added again, not the erased one";
  robot.curOrderId = "o2";
  EXPECT_EQ(robot.getCurBlockId(), "b7");
  robot.curOrderId = "o3";
  // This miss is made on purpose before o3 exists. A robot that remembered the miss would still
  // answer with an empty id after the order is added.
  EXPECT_EQ(robot.getCurBlockId(), "");
  addOrder("o3", {{"b9", "LM2", "Load"}}, true);
  EXPECT_EQ(robot.getCurBlockId(), "b9") << "an order added after a look-up that missed";
  orders.orders = OrderTable();
  EXPECT_EQ(robot.getCurBlockId(), "") << "a table assigned anew";
}

TEST_F(RobotTest, NextOrderIsStoredAndPromotedOnlyWhenItDiffers) {
  Robot& robot = h.robot("R1");
  // The row has to exist first, since the cell reads and the UPDATE further down work on it.
  qlm::utils::db::dispatcherStorage().saveRobotDO(robot.toRobotDO());
  robot.setNextOrderId("o1");
  EXPECT_EQ(storedRobotCell("next_order_id", "R1"), "o1");
  robot.promoteNextOrder();
  EXPECT_EQ(robot.getCurOrderId(), "o1");
  EXPECT_EQ(robot.getOrderSeq(), 1u);
  EXPECT_EQ(storedRobotCell("current_order_id", "R1"), "o1");

  // Plants a value behind the robot's back. If the second promotion wrote anything, "o1" would
  // replace it.
  storekeep_test::exec(qlm::utils::db::dispatcherStorage().path(),
                       "UPDATE Robot SET current_order_id = 'elsewhere' WHERE id = 'R1'");
  robot.promoteNextOrder();
  EXPECT_EQ(robot.getOrderSeq(), 1u);
  EXPECT_EQ(storedRobotCell("current_order_id", "R1"), "elsewhere") << "equal ids wrote to storage";
}

TEST_F(RobotTest, RecordErrorsChargingAndTimers) {
  Robot& robot = h.robot("R2");
  robot.dispatchable = kIgnored;
  robot.curOrderId = "o4";
  robot.nextOrderId = "o5";
  // Taken before the record is made, so that its update time can be checked from both sides
  // without knowing the exact value.
  const auto before = nowSeconds();
  const qlm::utils::db::RobotDO record = robot.toRobotDO();
  EXPECT_EQ(std::tie(record.id, record.name, record.current_order_id, record.next_order_id),
            std::make_tuple(std::string("R2"), std::string("R2"), std::string("o4"), std::string("o5")));
  EXPECT_EQ(record.dispatchable, 2);
  EXPECT_GE(record.update_time, before);
  EXPECT_LE(record.update_time, nowSeconds());

  robot.addErrorCode(52105);
  robot.addErrorCode(52105);
  EXPECT_EQ(robot.errorCodes.size(), 1u);
  robot.setErrorMsg(52106, "blocked");
  robot.setErrorMsg(52106, "blocked by R1");
  EXPECT_EQ(robot.errorMsgs.at(52106), "blocked by R1");

  // A code counts only as a key of an object in the list, not as a value such as {"code":52200}.
  // Elements that are no objects, text that does not parse and an empty string all give false.
  const std::vector<std::pair<std::string, bool>> errorLists = {
      {"[{\"52200\":1700000000,\"desc\":\"lost\",\"times\":1}]", true},
      {"[{\"code\":52200}]", false},
      {"[5,{\"52961\":1}]", false},
      {"not json", false},
      {"", false}};
  for (const auto& list : errorLists) {
    robot.status.set_errors(list.first);
    EXPECT_EQ(robot.isErrorCode("52200"), list.second) << list.first;
  }

  robot.status.mutable_battery()->set_is_charging(true);
  // The battery's charging flag alone is not enough: it stays set through both checks, and only
  // the dispatch state changes the answer.
  robot.dispatchState = ORDERSTATE::RUNNING;
  EXPECT_FALSE(robot.isCharging());
  robot.dispatchState = ORDERSTATE::FINISHED;
  EXPECT_TRUE(robot.isCharging());

  elapsedSeconds(robot.idleTimer);
  h.clock.advanceMs(2000);
  robot.restartTimers();
  h.clock.advanceMs(500);
  // The timer starts at its first reading after a restart, so the 500 ms that passed before it do
  // not count. Without the restart the reading would include the earlier 2000 ms.
  EXPECT_DOUBLE_EQ(elapsedSeconds(robot.idleTimer), 0.0);
  EXPECT_FALSE(robot.chargeTimer.started);
}

TEST_F(RobotTest, ExecutorStepSendsNothingWhileAResetIsPending) {
  Robot& robot = h.robot("R1");
  RobotMoveTask task;
  task.id = "LM2";
  robot.taskDispatcher.m_task_list = {task};
  robot.dispatchState = ORDERSTATE::RUNNING;
  ASSERT_TRUE(robot.resetPending);
  robot.runExcutor();
  // The task list is emptied even when nothing may be sent, so no old tasks are left for the step
  // after the reset. The untouched code 0 shows that no request was filled in.
  EXPECT_TRUE(robot.taskDispatcher.m_task_list.empty());
  EXPECT_EQ(robot.command.code(), 0);

  robot.resetPending = false;
  robot.setCommandJson({{"move_task_list", {{{"id", "LM2"}}}}});
  // The list is filled again because the first step emptied it.
  robot.taskDispatcher.m_task_list = {task};
  robot.runExcutor();
  EXPECT_TRUE(robot.taskDispatcher.m_task_list.empty());
  EXPECT_EQ(robot.command.uuid(), "R1");
  EXPECT_EQ(robot.command.port(), 19206);
  EXPECT_EQ(robot.command.code(), 3066);
  EXPECT_EQ(robot.command.cmd(), "{\"move_task_list\":[{\"id\":\"LM2\"}]}");
}

TEST_F(RobotTest, MoveTaskListsOfAPassGoOutInOneMessageInRobotNameOrder) {
  VyrDispatcher& d = h.dispatcher();
  // sendMoveTaskList only gathers the list; the message leaves in postProcess. The single default
  // task in m_out_list is there so that its move to m_last_out_list can be seen.
  auto giveList = [&](const std::string& name, const json& list) {
    Robot& robot = h.robot(name);
    robot.setCommandJson({{"move_task_list", list}});
    robot.sendMoveTaskList();
    robot.taskExcutor.m_out_list = {RobotMoveTask()};
  };
  // The lists are given in the order R3, R2, R1, so the name order in the message cannot come from
  // the order of the calls. R2's empty list takes no place in it, which leaves two commands.
  giveList("R3", json::array({{{"id", "LM1"}}}));
  giveList("R2", json::array());
  giveList("R1", json::array({{{"id", "LM2"}}, {{"id", "LM1"}}}));
  d.postProcess();
  auto sent = h.capture.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].robot_cmds_size(), 2);
  EXPECT_EQ(sent[0].robot_cmds(0).uuid(), "R1");
  EXPECT_EQ(sent[0].robot_cmds(0).cmd(), "{\"move_task_list\":[{\"id\":\"LM2\"},{\"id\":\"LM1\"}]}");
  EXPECT_EQ(sent[0].robot_cmds(1).uuid(), "R3");
  EXPECT_EQ(h.log.containing("[R1][SEND|R1|3066|19206|2|").size(), 1u);
  // R2 is included: its last list is updated although nothing was sent for it.
  for (const char* r : {"R1", "R2", "R3"}) EXPECT_EQ(h.robot(r).taskExcutor.m_last_out_list.size(), 1u) << r;

  // A pass without lists sends nothing: the status intake empties them.
  h.capture.clear();
  giveList("R2", json::array());
  h.pass();
  d.postProcess();
  EXPECT_TRUE(h.capture.commands().empty());
}

TEST_F(RobotTest, ImmediateRequestsGoOutAloneWithCompactSortedBodies) {
  VyrDispatcher& d = h.dispatcher();
  // No robot of the scene is called "ghost". The request still goes out under the given id, with
  // an empty name and an empty body.
  d.clearQLMTaskList("ghost");
  // The keys are given out of order on purpose: nlohmann::json keeps object keys sorted, so
  // container_name comes first in the body.
  d.sendRobotRequest("R1", robot_requests::SET_CONTAINER_GOODS,
                     {{"goods_id", "g1"}, {"desc", "d"}, {"container_name", "c1"}});
  d.sendRobotRequest("R1", robot_requests::LOCK, {{"nick_name", h.identity()}});
  const auto sent = h.capture.commands();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& message : sent) EXPECT_EQ(message.robot_cmds_size(), 1);
  const auto& clear = sent[0].robot_cmds(0);
  EXPECT_EQ(std::make_tuple(clear.uuid(), clear.name(), clear.port(), clear.code(), clear.cmd()),
            std::make_tuple(std::string("ghost"), std::string(), 19206, 3067, std::string()));
  const auto& goods = sent[1].robot_cmds(0);
  EXPECT_EQ(std::make_tuple(goods.port(), goods.code(), goods.cmd()),
            std::make_tuple(19210, 6804, std::string("{\"container_name\":\"c1\",\"desc\":\"d\",\"goods_id\":\"g1\"}")));
  EXPECT_EQ(sent[2].robot_cmds(0).cmd(), "{\"nick_name\":\"" + h.identity() + "\"}");
  EXPECT_EQ(h.log.containing("[Text][robot_task_cleartargetlist_req]").size(), 1u);
  EXPECT_EQ(h.log.containing("[Text][ROBOT_OTHER_SET_CONTAINER_GOODS_REQ ]").size(), 1u);

  // The robot asks for its list to be cleared only while one is pending.
  h.capture.clear();
  Robot& robot = h.robot("R2");
  robot.clearQLMTaskList();
  EXPECT_TRUE(h.capture.commands().empty());
  robot.clearTaskListPending = true;
  robot.clearQLMTaskList();
  // The first call takes the pending flag down, so this second one sends nothing and one message
  // remains.
  robot.clearQLMTaskList();
  ASSERT_EQ(h.capture.commands().size(), 1u);
  EXPECT_EQ(h.capture.commands()[0].robot_cmds(0).uuid(), "R2");
}

TEST_F(RobotTest, FootprintsFromTheModelShapes) {
  Robot robot;
  // The corners below show how the numbers are used: 0.6 ahead of the robot's origin, 0.4 behind
  // it, and 0.5 across, half to each side.
  robot.setRectangleShape(0.6, 0.4, 0.5, 0.0);
  auto* polygon = dynamic_cast<const motion_plan::PolygonRobot*>(robot.shape.get());
  ASSERT_NE(polygon, nullptr);
  const std::vector<std::pair<double, double>> corners = {{0.6, 0.25}, {0.6, -0.25}, {-0.4, -0.25}, {-0.4, 0.25}};
  ASSERT_EQ(polygon->vertices.size(), corners.size());
  for (size_t i = 0; i < corners.size(); ++i) {
    EXPECT_DOUBLE_EQ(polygon->vertices[i].x, corners[i].first) << i;
    EXPECT_DOUBLE_EQ(polygon->vertices[i].y, corners[i].second) << i;
  }
  // The radius reaches the farthest vertex from the origin, here a front corner: hypot(0.6, 0.25)
  // = 0.65, against about 0.47 for the rear ones.
  EXPECT_DOUBLE_EQ(polygon->boundingRadius, std::hypot(0.6, 0.25));
  EXPECT_EQ(polygon->obstacleTypes, std::vector<int32_t>{motion_plan::ANY_OBSTACLE_TYPE});
  // Replaces the shape, so the polygon pointer taken above must not be read from here on.
  robot.setCircleShape(0.4);
  auto* circle = dynamic_cast<const motion_plan::CircleRobot*>(robot.shape.get());
  ASSERT_NE(circle, nullptr);
  EXPECT_DOUBLE_EQ(circle->boundingRadius, 0.4);
  EXPECT_EQ(circle->kind, motion_plan::BaseRobotShapeModel::CIRCLE);
}

}  // namespace
}  // namespace dispatcher_test
