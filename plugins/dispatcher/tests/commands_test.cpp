// Command processing: the command table run over real orders and robots,
// with the robot requests received by the capture plug-in and the robots'
// links and statuses in a real orders.sqlite; and the start-up gate over
// real passes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// One row of the command table. The runner builds a new site for each row, calls setUp, empties
// the log and the capture, queues all commands, runs a single command step and then calls check.
// So check sees what the commands caused and nothing that setUp logged or published.
struct CommandCase {
  const char* what;
  // May be null for rows that need no orders or robot state; the runner tests it before the call.
  // check has no such test and must be set.
  std::function<void(CommandSite&)> setUp;
  std::vector<json> commands;
  std::function<void(CommandSite&)> check;
};

// Dereferences the result of getOrder without a test, so it may be used only for ids the row has
// added.
ORDERSTATE stateOf(CommandSite& s, const std::string& id) { return s.d().m_order_manager.getOrder(id)->state; }

// Counts the log entries since the last log.clear() that contain the text, so 0u proves that
// something was not logged and 1u that it was not repeated.
size_t lines(CommandSite& s, const std::string& part) { return s.h.log.containing(part).size(); }

TEST(CommandsTest, CommandTable) {
  const std::vector<CommandCase> cases = {
      {"lock with empty vehicles locks every robot", nullptr, {{{"command", "lock"}, {"vehicles", json::array()}}},
       [](CommandSite& s) {
         // An empty vehicles array stands for all robots, not for none. Each gets its own request,
         // so the three entries also fix the order R1, R2, R3.
         EXPECT_EQ(s.sentCodes(), (std::vector<std::string>{"R1:4005", "R2:4005", "R3:4005"}));
         EXPECT_EQ(lines(s, "[Lock_ALL][R2]"), 1u);
       }},
      {"unknown names and other entries are skipped",
       nullptr,
       {{{"command", "lock"}, {"vehicles", {"R9", 5, "R2"}}},
        {{"command", "gotoSiteCancel"}, {"vehicles", {"R9"}}},
        {{"command", "unlock"}, {"vehicles", "R1"}}},
       [](CommandSite& s) {
         // Three commands leave one request. In the first list R9 is no robot and 5 is no text,
         // which leaves R2; the cancel names an unknown robot; the unlock gives vehicles as a text
         // instead of an array, so no 4006 appears for R1.
         EXPECT_EQ(s.sentCodes(), (std::vector<std::string>{"R2:4005"}));
         EXPECT_EQ(lines(s, "[Lock][R2]"), 1u);
         EXPECT_EQ(lines(s, "[Lock][R9]"), 0u);
         // Unknown names are not treated alike: the lock passes R9 over without a [Lock] line,
         // while gotoSiteCancel reports it.
         EXPECT_EQ(lines(s, "[Text][gotoSiteCancel not find R9]"), 1u);
       }},
      {"every robot command of the table reaches its robot",
       nullptr,
       {{{"command", "unlock"}, {"vehicles", {"R1"}}},
        {{"command", "gotoSitePause"}, {"vehicles", {"R1"}}},
        {{"command", "gotoSiteResume"}, {"vehicles", {"R1"}}},
        {{"command", "gotoSiteCancel"}, {"vehicles", {"R1"}}},
        {{"command", "reLocConfirm"}, {"vehicles", {"R1"}}},
        {{"command", "clearRobotAllError"}, {"vehicles", {"R1"}}}},
       [](CommandSite& s) {
         // The codes stand in the order in which the commands were queued, so this checks both the
         // mapping (unlock gives 4006, gotoSitePause gives 3001) and that one step runs the queue
         // first in, first out.
         EXPECT_EQ(s.sentCodes(),
                   (std::vector<std::string>{"R1:4006", "R1:3001", "R1:3002", "R1:3003", "R1:2003", "R1:4009"}));
       }},
      {"unsupported, config and robotsStatus",
       nullptr,
       {{{"command", "fly"}}, {{"command", "config"}}, {{"command", "robotsStatus"}}, {{"command", 7}}},
       [](CommandSite& s) {
         // Only "fly" counts as unsupported. config and robotsStatus are accepted here although
         // they send no robot command.
         EXPECT_EQ(lines(s, "[unsupported command]"), 1u);
         EXPECT_EQ(lines(s, R"([unsupported command][{"command":"fly"}])"), 1u);
         EXPECT_EQ(lines(s, "command_value: "), 3u) << "a command that is not a text is passed over silently";
         EXPECT_TRUE(s.sentCodes().empty());
       }},
      {"markComplete: a number as id does nothing, an empty idList marks every order",
       [](CommandSite& s) {
         s.addOrder("o1", "R1");
         s.addOrder("o2", "R2");
       },
       {{{"command", "markComplete"}, {"id", 5}}},
       [](CommandSite& s) {
         EXPECT_FALSE(s.d().m_order_manager.getOrder("o1")->complete);
         // Run from check rather than listed in the row, so that the assertion above sees the
         // orders after the numeric id alone. In one batch the empty idList would hide whether the
         // number had marked anything.
         s.command({{"command", "markComplete"}, {"idList", json::array()}});
         EXPECT_TRUE(s.d().m_order_manager.getOrder("o1")->complete);
         EXPECT_TRUE(s.d().m_order_manager.getOrder("o2")->complete);
       }},
      {"terminate with its defaults stops the order and the robot's current order, robot undispatchable",
       [](CommandSite& s) {
         s.addOrder("o0", "R1");
         s.addOrder("o1", "R1");
         // The robot is busy with o0 while the command names o1. Both end as STOPPED, which shows
         // that terminating with the defaults reaches the robot of the named order and not just
         // that order.
         s.h.robot("R1").curOrderId = "o0";
       },
       {{{"command", "terminate"}, {"id", "o1"}}},
       [](CommandSite& s) {
         EXPECT_EQ(stateOf(s, "o1"), ORDERSTATE::STOPPED);
         EXPECT_EQ(stateOf(s, "o0"), ORDERSTATE::STOPPED);
         Robot& r1 = s.h.robot("R1");
         EXPECT_EQ(r1.dispatchable, 1);
         EXPECT_EQ(r1.errorCodes, (std::set<int32_t>{52105, 52106}));
         // Reads the value back from storage as well: the change has to reach the database, not
         // only the Robot in memory.
         EXPECT_EQ(qlm::utils::db::dispatcherStorage().getRobot("R1")->dispatchable, 1);
         EXPECT_EQ(lines(s, "[terminate][disableVehicle|true]"), 1u);
       }},
      {"terminate: fields of the wrong type take their defaults",
       [](CommandSite& s) { s.addOrder("o1", "R1"); },
       {{{"command", "terminate"}, {"id", "o1"}, {"disableVehicle", "no"}, {"clearAll", 1}}},
       [](CommandSite& s) {
         EXPECT_EQ(stateOf(s, "o1"), ORDERSTATE::STOPPED);
         // The text "no" is not taken as false: disableVehicle falls back to true, so the robot
         // becomes undispatchable (1). In the same way the number 1 for clearAll falls back to
         // false, as the next line shows.
         EXPECT_EQ(s.h.robot("R1").dispatchable, 1);
         EXPECT_EQ(lines(s, "[terminate][clearAll|false]"), 1u);
       }},
      {"terminate without disabling leaves a finished order and the robot alone",
       [](CommandSite& s) { s.addOrder("o1", "R1").syncOrderState(ORDERSTATE::FINISHED); },
       {{{"command", "terminate"}, {"id", "o1"}, {"disableVehicle", false}}},
       [](CommandSite& s) {
         // An order that has already ended keeps its FINISHED state; termination does not turn it
         // into STOPPED.
         EXPECT_EQ(stateOf(s, "o1"), ORDERSTATE::FINISHED);
         EXPECT_EQ(s.h.robot("R1").dispatchable, 0);
         EXPECT_EQ(lines(s, "[terminateOrder][o1|FINISHED]"), 1u);
       }},
      {"terminate: empty idList ends every order, empty vehicles every robot's orders",
       [](CommandSite& s) {
         s.addOrder("o1", "R1");
         // R9 is not a robot of the site. The order must still be stopped, so ending all orders
         // cannot depend on finding a robot for each of them.
         s.addOrder("o2", "R9");
         s.addOrder("o3", "R2");
         s.addOrder("o4", "R3");
         s.h.robot("R2").curOrderId = "o3";
         s.h.robot("R3").nextOrderId = "o4";
       },
       {{{"command", "terminate"}, {"idList", json::array()}, {"disableVehicle", false}}},
       [](CommandSite& s) {
         for (const char* id : {"o1", "o2", "o3", "o4"}) EXPECT_EQ(stateOf(s, id), ORDERSTATE::STOPPED) << id;
         EXPECT_EQ(lines(s, "[AllOrder][terminateOrder]"), 1u);
         s.h.log.clear();
         // This command leaves out disableVehicle, so the default applies and all three robots go
         // to 1. The command before it had set the field to false, which is why the change can
         // only come from this one.
         s.command({{"command", "terminate"}, {"vehicles", json::array()}, {"clearAll", true}});
         EXPECT_EQ(lines(s, "[AllVehicle][terminateVehicle]"), 1u);
         for (const char* r : {"R1", "R2", "R3"}) EXPECT_EQ(s.h.robot(r).dispatchable, 1) << r;
       }},
      {"terminate: idList entries and vehicles",
       [](CommandSite& s) {
         s.addOrder("o1", "R1");
         s.addOrder("o2", "R2");
         s.addOrder("o3", "R3");
         s.h.robot("R3").curOrderId = "o3";
       },
       {{{"command", "terminate"}, {"idList", {"o1", 3, "nothing"}}, {"disableVehicle", false}},
        {{"command", "terminate"}, {"vehicles", {"R3", "R9"}}}},
       [](CommandSite& s) {
         EXPECT_EQ(stateOf(s, "o1"), ORDERSTATE::STOPPED);
         // o2 is named by neither command and keeps the state a new order starts with. o1 was
         // stopped by its id, o3 because it is the current order of R3.
         EXPECT_EQ(stateOf(s, "o2"), ORDERSTATE::TOBEDISPATCHED);
         EXPECT_EQ(stateOf(s, "o3"), ORDERSTATE::STOPPED);
         EXPECT_EQ(lines(s, "[id_j][true|nothing]"), 1u);
         EXPECT_EQ(lines(s, "[R9][terminateVehicle|false|true]"), 1u);
       }},
      {"terminate without a usable field", nullptr, {{{"command", "terminate"}, {"id", 4}, {"vehicles", "R1"}}},
       [](CommandSite& s) {
         // The id is a number and vehicles is a text, so neither field selects anything. The
         // command is logged whole and no robot is disabled, even though disableVehicle would
         // default to true.
         EXPECT_EQ(lines(s, R"([termiate input data is wrong][{"command":"terminate","id":4,"vehicles":"R1"}])"), 1u);
         EXPECT_EQ(s.h.robot("R1").dispatchable, 0);
       }},
      {"region commands without a block name", nullptr,
       {{{"command", "pauseRobotsInBlock"}}, {{"command", "resumeRobotsInBlock"}, {"block_name", 3}}},
       [](CommandSite& s) {
         EXPECT_EQ(lines(s, R"([pauseRobotsInBlock command error][{"command":"pauseRobotsInBlock"}])"), 1u);
         EXPECT_EQ(lines(s, "[resumeRobotsInBlock command error]"), 1u);
       }},
      {"hand-over of an order whose vehicle is no robot", [](CommandSite& s) { s.addOrder("o1", ""); },
       {{{"command", "setOrder"}, {"body", {{"id", "o1"}}}},
        {{"command", "ChargeNeed"}, {"body", {{"id", "missing"}}}},
        {{"command", "autoPark"}, {"body", "o1"}},
        {{"command", "addBlocks"}, {"body", {{"id", 1}}}}},
       [](CommandSite& s) {
         const RobotOrder* order = s.d().m_order_manager.getOrder("o1");
         // Stops the case here if the error is missing, because at(60003) below would throw.
         ASSERT_EQ(order->errors.count(60003), 1u);
         EXPECT_EQ(order->errors.at(60003).desc, "has wrong vehicle name");
         // The other three hand-overs fail at different depths: an id without an order, a body
         // that is a text instead of an object, and an id that is a number. Each has its own log
         // line.
         EXPECT_EQ(lines(s, "[missing][order is not in orderManager!]"), 1u);
         EXPECT_EQ(lines(s, "[Text][ no order body]"), 1u);
         EXPECT_EQ(lines(s, "[Text][no order id]"), 1u);
       }},
      {"the three dispatchable types",
       nullptr,
       {{{"command", "dispatchable"}, {"vehicles", {"R1"}}, {"type", "undispatchable_unignore"}, {"finishedCurrentOrders", true}},
        {{"command", "dispatchable"}, {"vehicles", {"R2"}}, {"type", "undispatchable_ignore"}},
        {{"command", "dispatchable"}, {"vehicles", {"R3"}}, {"type", "undispatchable_ignore"}, {"finishedCurrentOrders", "yes"}},
        {{"command", "dispatchable"}, {"vehicles", {"R3"}}, {"type", "other"}},
        {{"command", "dispatchable"}, {"vehicles", {"R1"}}}},
       [](CommandSite& s) {
         EXPECT_EQ(s.h.robot("R1").dispatchable, 1);
         EXPECT_TRUE(s.h.robot("R1").finishCurrentOrders);
         EXPECT_EQ(s.h.robot("R2").dispatchable, 2);
         EXPECT_FALSE(s.h.robot("R2").finishCurrentOrders);
         // R3 received two commands. The first set 2, and its "yes" for finishedCurrentOrders did
         // not spoil it; the second had the type "other" and left the 2 in place. R1 likewise
         // keeps its 1 after the command without a type.
         EXPECT_EQ(s.h.robot("R3").dispatchable, 2);
         s.command({{"command", "dispatchable"}, {"vehicles", json::array()}, {"type", "dispatchable"}});
         for (const char* r : {"R1", "R2", "R3"}) {
           EXPECT_EQ(s.h.robot(r).dispatchable, 0) << r;
           EXPECT_EQ(qlm::utils::db::dispatcherStorage().getRobot(r)->dispatchable, 0) << r;
         }
         EXPECT_EQ(lines(s, "[Dispatchable_ALL]"), 3u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto site = std::make_unique<CommandSite>();
    // Opens the start-up gate by hand. While it is closed, an order handed over by setOrder stays
    // in m_waited_orders, and the hand-over row needs it handled within this one step.
    site->d().m_reboot_disconnect = false;
    if (c.setUp) c.setUp(*site);
    // Must come after setUp and before the commands: adding orders may log as well, and the checks
    // compare exact counts.
    site->h.log.clear();
    site->h.capture.clear();
    for (const auto& command : c.commands) site->d().setOrder(command.dump());
    site->d().updateRobotOrder();
    // Commands that were rejected or not understood must leave the queue too, or they would run
    // again in the next step.
    EXPECT_TRUE(site->d().m_commands.empty());
    c.check(*site);
  }
}

// The gate separates two kinds of input queued in the same way: the lock is sent in the first
// pass, while the order stays listed until all three robots have reported.
TEST(CommandsTest, WhileTheStartUpGateHoldsCommandsRunAndWaitedOrdersWait) {
  CommandSite s;
  s.addOrder("o1", "R1");
  s.d().setOrder(json({{"command", "setOrder"}, {"body", {{"id", "o1"}}}}).dump());
  s.d().setOrder(json({{"command", "lock"}, {"vehicles", {"R1"}}}).dump());
  s.h.pass();  // no robot has reported: all are disconnected
  EXPECT_TRUE(s.d().m_reboot_disconnect);
  EXPECT_EQ(s.sentCodes(), (std::vector<std::string>{"R1:4005"}));
  // The id has left the command queue but is kept here, so the hand-over is postponed and not
  // lost.
  EXPECT_EQ(s.d().m_waited_orders, (std::vector<std::string>{"o1"}));
  EXPECT_TRUE(s.h.log.containing("[R1][dispatched|").empty());

  s.h.fleet.publishRobots({s.ready("R1"), s.ready("R2"), s.ready("R3")});
  s.h.pass();
  EXPECT_FALSE(s.d().m_reboot_disconnect);
  EXPECT_TRUE(s.d().m_waited_orders.empty());
  // The 1 is the number of orders that were waiting. The same pass that opens the gate also takes
  // up o1 and dispatches it to R1, with no need for the order to be sent again.
  EXPECT_EQ(s.h.log.containing("[waitedLists][1]").size(), 1u);
  EXPECT_EQ(s.h.log.containing("[R1][dispatched|").size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
