// Order termination and completion on the robot side, over real orders in
// orders.sqlite: the load and unload protection of orders and simple
// orders, finishing a block by hand (with the container request the capture
// plug-in receives), finishing it for the scheduler, and redoing a failed
// block.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_site.h"
#include "traffic/mapf_steps.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// One row of the table below. A null `setUp` leaves the site as built, `id` may name an order or a
// simple order, and `disableVehicle` is the override handed to canTerminateOrder.
struct TerminateCase {
  const char* what;
  std::function<void(CommandSite&)> setUp;
  std::string id;
  bool disableVehicle;
  bool expected;
};

// R1 works on o1, whose last block carries `binTask`.
void robotOnOrder(CommandSite& s, const std::string& binTask) {
  // b1 has no bin task, so any protection comes from b2. `binTaskSent` is left untouched, which
  // the case of an unload not yet sent relies on.
  s.addOrder("o1", "R1", {{"b1", "LM1", ""}, {"b2", "LM2", binTask}});
  s.h.robot("R1").curOrderId = "o1";
  s.h.robot("R1").dispatchState = ORDERSTATE::RUNNING;
}

// R1 works on the load or unload order of simple order s1.
void robotOnSimpleOrder(CommandSite& s, const std::string& current, const std::string& vehicle = "R1") {
  // No order is created under s1-load or s1-unload, so the result rests on comparing these ids
  // with the robot's current order: "s1-load" is protected, while "o7" matches neither id and does
  // not block termination.
  SimpleOrder order;
  order.id = "s1";
  order.vehicle = vehicle;
  order.loadOrderId = "s1-load";
  order.unloadOrderId = "s1-unload";
  s.d().m_schedule.simpleOrders["s1"] = order;
  s.h.robot("R1").curOrderId = current;
  s.h.robot("R1").dispatchState = ORDERSTATE::RUNNING;
}

TEST(TerminationTest, LoadAndUnloadAreProtectedUnlessOverriddenFailedOrInError) {
  const std::vector<TerminateCase> cases = {
      {"load in progress", [](CommandSite& s) { robotOnOrder(s, "Load"); }, "o1", false, false},
      {"load, overridden", [](CommandSite& s) { robotOnOrder(s, "Load"); }, "o1", true, true},
      {"load, robot failed",
       [](CommandSite& s) {
         robotOnOrder(s, "Load");
         // Has to follow the helper, which sets RUNNING and would overwrite FAILED.
         s.h.robot("R1").dispatchState = ORDERSTATE::FAILED;
       },
       "o1", false, true},
      {"load, robot reports an error",
       [](CommandSite& s) {
         robotOnOrder(s, "Load");
         s.h.robot("R1").hasRobotErrors = true;
       },
       "o1", false, true},
      {"unload before its task is sent", [](CommandSite& s) { robotOnOrder(s, "Unload"); }, "o1", false, true},
      {"unload once its task is sent",
       [](CommandSite& s) {
         robotOnOrder(s, "Unload");
         s.h.robot("R1").binTaskSent = true;
       },
       "o1", false, false},
      {"another bin task", [](CommandSite& s) { robotOnOrder(s, "Lift"); }, "o1", false, true},
      {"not the robot's current order",
       [](CommandSite& s) {
         robotOnOrder(s, "Load");
         // Makes o1 the next order instead of the current one: a load the robot is not yet working
         // on is not protected, though its blocks are the same as in the first case.
         s.h.robot("R1").curOrderId = "o0";
         s.h.robot("R1").nextOrderId = "o1";
       },
       "o1", false, true},
      {"order of an unknown robot", [](CommandSite& s) { s.addOrder("o1", "R9"); }, "o1", false, true},
      {"neither order nor simple order", nullptr, "nothing", true, false},
      {"simple order on its load order", [](CommandSite& s) { robotOnSimpleOrder(s, "s1-load"); }, "s1", false, false},
      {"simple order on its load order, overridden", [](CommandSite& s) { robotOnSimpleOrder(s, "s1-load"); }, "s1",
       true, true},
      {"simple order on its load order, robot failed",
       [](CommandSite& s) {
         robotOnSimpleOrder(s, "s1-load");
         s.h.robot("R1").dispatchState = ORDERSTATE::FAILED;
       },
       "s1", false, true},
      {"simple order on its unload order before the task is sent",
       [](CommandSite& s) { robotOnSimpleOrder(s, "s1-unload"); }, "s1", false, true},
      {"simple order on its unload order once the task is sent",
       [](CommandSite& s) {
         robotOnSimpleOrder(s, "s1-unload");
         s.h.robot("R1").binTaskSent = true;
       },
       "s1", false, false},
      {"simple order not being worked on", [](CommandSite& s) { robotOnSimpleOrder(s, "o7"); }, "s1", false, true},
      {"simple order of an unknown robot", [](CommandSite& s) { robotOnSimpleOrder(s, "s1-load", "R9"); }, "s1",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new site per row keeps orders and robot flags such as `binTaskSent` from leaking into the
    // next case.
    auto site = std::make_unique<CommandSite>();
    // Calling an empty std::function throws std::bad_function_call, so a row with a null `setUp`
    // must skip the call.
    if (c.setUp) c.setUp(*site);
    EXPECT_EQ(site->d().canTerminateOrder(c.id, c.disableVehicle), c.expected);
  }
}

// Sends the command twice for an unload whose task is already sent. An explicit `disableVehicle`
// of false is refused; leaving the field out lets the stop through, so the default acts as the
// override. The refused call has to come first, as the other one ends the order.
TEST(TerminationTest, TerminateCommandStopsAProtectedOrderOnlyWithItsDefault) {
  CommandSite s;
  s.d().m_reboot_disconnect = false;
  robotOnOrder(s, "Unload");
  s.h.robot("R1").binTaskSent = true;
  s.command({{"command", "terminate"}, {"id", "o1"}, {"disableVehicle", false}});
  // Still the state the order started with: the helper marks the robot as running, not the order.
  EXPECT_EQ(s.d().m_order_manager.getOrder("o1")->state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(s.h.log.containing("[canTerminateOrder][doing unload task ignore it|o1|R1]").size(), 1u);
  EXPECT_EQ(s.h.robot("R1").dispatchable, 0);
  s.command({{"command", "terminate"}, {"id", "o1"}});
  EXPECT_EQ(s.d().m_order_manager.getOrder("o1")->state, ORDERSTATE::STOPPED);
  EXPECT_EQ(s.h.robot("R1").dispatchable, 1);
}

// The first call stops o1, sets error 52105 on the robot and leaves o2 waiting. The second call
// then has to reach o2 although o1 is already stopped.
TEST(TerminationTest, TerminatingARobotsOrdersEndsCurrentAndNextOrder) {
  CommandSite s;
  s.addOrder("o1", "R1");
  s.addOrder("o2", "R1");
  s.h.robot("R1").curOrderId = "o1";
  s.h.robot("R1").nextOrderId = "o2";
  s.d().terminateCurrentOrder("R1", false);
  EXPECT_EQ(s.d().m_order_manager.getOrder("o1")->state, ORDERSTATE::STOPPED);
  EXPECT_EQ(s.d().m_order_manager.getOrder("o2")->state, ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(s.h.robot("R1").errorCodes.count(52105), 1u);
  s.d().terminateCurrentAndNextOrder("R1", false);
  EXPECT_EQ(s.d().m_order_manager.getOrder("o2")->state, ORDERSTATE::STOPPED);
}

// Deriving from CommandSite lets the tests use its helpers directly. gtest builds a new fixture
// object for each test, so each one starts with its own site.
class ManualFinishTest : public ::testing::Test, public CommandSite {
 protected:
  // R1 on o1 at block b1 (bin task `binTask`, goods "G") in `state`.
  Block& blockOnRobot(const std::string& binTask, ORDERSTATE state) {
    // Here the bin task is on the first block, unlike in robotOnOrder. The returned reference
    // points into the stored order, so a test can call the dispatcher and then read the new state
    // from the same block.
    RobotOrder& order = addOrder("o1", "R1", {{"b1", "LM2", binTask}, {"b2", "LM1", ""}});
    h.robot("R1").curOrderId = "o1";
    Block& block = order.blocks.at("b1");
    block.goodsId = "G";
    block.state = state;
    // Drops what the set-up may have sent, so that later checks count just the commands of the
    // call under test.
    h.capture.clear();
    return block;
  }

  // Dereferences the lookup unchecked, so o1 must have been added before, normally by
  // blockOnRobot.
  const RobotOrder& order() { return *d().m_order_manager.getOrder("o1"); }
};

TEST_F(ManualFinishTest, ARunningBlockWithoutRobotErrorIsNotFinished) {
  Block& block = blockOnRobot("Load", ORDERSTATE::RUNNING);
  d().terminateManually("R1", "C");
  EXPECT_EQ(block.state, ORDERSTATE::RUNNING);
  EXPECT_TRUE(order().notices.empty());
  EXPECT_TRUE(h.capture.commands().empty());
  EXPECT_EQ(h.log.containing("[terminateManually][failed due to no fail Task.|RUNNING|false]").size(), 1u);
}

TEST_F(ManualFinishTest, AFailedLoadPutsTheGoodsOnTheRobotAndIsFinishedManually) {
  Block& block = blockOnRobot("Load", ORDERSTATE::FAILED);
  d().m_reboot_disconnect = false;
  // `vehicles` takes objects, as here, or bare robot names, as in the unload test. The container
  // name given here comes back as `container_name` in the request, with the order id as `desc`.
  command({{"command", "manualFinished"}, {"vehicles", {{{"name", "R1"}, {"containerName", "C"}}}}});
  EXPECT_EQ(block.state, ORDERSTATE::MANUAL_FINISHED);
  ASSERT_EQ(order().notices.count(80002), 1u);
  EXPECT_EQ(order().notices.at(80002).desc, "Finished manually.");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].code(), 6804);
  EXPECT_EQ(sent()[0].cmd(), R"({"container_name":"C","desc":"o1","goods_id":"G"})");
}

TEST_F(ManualFinishTest, AFailedUnloadTakesTheGoodsOffTheRobot) {
  Block& block = blockOnRobot("Unload", ORDERSTATE::FAILED);
  d().m_reboot_disconnect = false;
  command({{"command", "manualFinished"}, {"vehicles", {"R1"}}});
  EXPECT_EQ(block.state, ORDERSTATE::MANUAL_FINISHED);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].code(), 6801);
  EXPECT_EQ(sent()[0].cmd(), R"({"goods_id":"G"})");
}

// The checks for a missing robot and a missing order run before blockOnRobot, which gives R1 its
// order. After that, autoFinishBlock finishes a RUNNING block, which terminateManually refuses,
// and leaves neither a notice nor a container request.
TEST_F(ManualFinishTest, MissingRobotOrderOrBlockIsLoggedAndAutoFinishNeedsNoFailure) {
  d().terminateManually("R9", "");
  EXPECT_EQ(h.log.containing("[terminateManually][have no this id|R9]").size(), 1u);
  d().autoFinishBlock("R1");
  EXPECT_EQ(h.log.containing("[autoFinishBlock][have no this order|]").size(), 1u);
  Block& block = blockOnRobot("Load", ORDERSTATE::RUNNING);
  d().autoFinishBlock("R1");
  EXPECT_EQ(block.state, ORDERSTATE::FINISHED);
  EXPECT_TRUE(order().notices.empty());
  EXPECT_TRUE(h.capture.commands().empty());
}

TEST_F(ManualFinishTest, RedoFailedOrderResetsThePlannerAgentOnlyForAFailedOrder) {
  mapf::MapfContext& context = mapf::MapfContext::instance();
  // R1 is agent 0, so its planner task is tasks[0]. The context is one shared instance that
  // outlives the test, which is why both members are emptied again by the end.
  context.agentOfRobot = {{"R1", 0}};
  mapf::AgentTask running;
  running.state = mapf::AgentTask::TASK_RUNNING;
  context.tasks = {running};
  ASSERT_TRUE(h.setParam("MAPF", true));
  RobotOrder& o1 = addOrder("o1", "R1");
  h.robot("R1").curOrderId = "o1";
  o1.state = ORDERSTATE::RUNNING;
  d().redoFailedOrder("R1");
  EXPECT_EQ(context.tasks[0].state, mapf::AgentTask::TASK_RUNNING);
  o1.state = ORDERSTATE::FAILED;
  d().redoFailedOrder("R1");
  EXPECT_EQ(context.tasks[0].state, mapf::AgentTask::TASK_NONE);
  // One entry after two calls: the call on the RUNNING order did not reach the planner.
  EXPECT_EQ(h.log.containing("[R1][redoFailedOrder|redo MAPF|").size(), 1u);
  // Without an entry for R1 there is no agent whose task could be reset, so the redo logs a
  // failure instead.
  context.agentOfRobot.clear();
  d().redoFailedOrder("R1");
  EXPECT_EQ(h.log.containing("[R1][redoFailedOrder|failed to redo MAPF|1]").size(), 1u);
  context.tasks.clear();
}

}  // namespace
}  // namespace dispatcher_test
