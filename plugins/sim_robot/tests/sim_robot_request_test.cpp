// Robot requests: lock, errors, container goods, cancel, the requests a
// simulated robot ignores, and bodies that cannot be carried out.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_robot_fixture.h"

namespace sim_test {
namespace {

// What the published status says of lock, errors and containers:
// "locked nick | errors | name:goods (+ when it has goods)...". Only cases
// that end without errors are summarised (errors carry the time).
std::string summary(const qlm::protocol::vyr::Message_RobotStatus& s) {
  // Builds one line that a whole case can be compared with, for example "free  | [] | 0: 1:G1(d)
  // 2:". With an empty nick name two spaces stand before the bar.
  std::string out = std::string(s.lock_info().locked() ? "locked " : "free ") + s.lock_info().nick_name();
  out += " | " + s.errors() + " |";
  for (const auto& c : s.moves_status().containers()) {
    // The plus comes from the goods flag and not from the goods id, so a container where the two
    // differ stays visible: goods set by request give "1:G1(d)" without a plus.
    out += " " + c.container_name() + ":" + c.goods_id() + (c.has_goods() ? "+" : "") +
           (c.desc().empty() ? "" : "(" + c.desc() + ")");
  }
  return out;
}

// Fills a container completely, id and flag, unlike the set goods request, which leaves the flag
// alone.
void putGoods(RobotUpdater& u, const std::string& container, const std::string& goods) {
  u.m_containers[container].set_goods_id(goods);
  u.m_containers[container].set_has_goods(true);
}

TEST_F(SimRobotTest, LockErrorAndContainerRequestsChangeTheReportedState) {
  // The setup is a plain function pointer, which a lambda without captures converts to. It runs
  // before the requests, and these are sent in the listed order, so unlock can follow a lock.
  const struct {
    const char* what;
    void (*setup)(RobotUpdater&);
    std::vector<std::pair<int, const char*>> requests;
    const char* expected;
  } cases[] = {
      {"lock with a nick name", [](RobotUpdater&) {}, {{4005, R"({"nick_name":"dispatcher-1"})"}},
       "locked dispatcher-1 | [] | 0: 1: 2:"},
      {"lock without a body keeps the nick name", [](RobotUpdater& u) { u.m_lock.set_nick_name("a"); }, {{4005, ""}},
       "locked a | [] | 0: 1: 2:"},
      {"lock with a nick name that is no text", [](RobotUpdater&) {}, {{4005, R"({"nick_name":5})"}},
       "locked  | [] | 0: 1: 2:"},
      {"unlock", [](RobotUpdater&) {}, {{4005, R"({"nick_name":"d"})"}, {4006, ""}}, "free  | [] | 0: 1: 2:"},
      {"clear errors", [](RobotUpdater& u) { u.m_errors = {"52200", "54001"}; }, {{4009, ""}},
       "free  | [] | 0: 1: 2:"},
      {"set goods leaves the goods flag", [](RobotUpdater&) {},
       {{6804, R"({"container_name":"1","desc":"d","goods_id":"G1"})"}}, "free  | [] | 0: 1:G1(d) 2:"},
      {"set goods needs a goods id", [](RobotUpdater&) {}, {{6804, R"({"container_name":"1","desc":"d"})"}},
       "free  | [] | 0: 1: 2:"},
      {"clear goods by goods id takes the first",
       [](RobotUpdater& u) {
         // The same goods id lies in two containers on purpose: the request must empty container 0
         // and leave "1:G+" as it is.
         putGoods(u, "0", "G");
         putGoods(u, "1", "G");
       },
       {{6801, R"({"goods_id":"G"})"}}, "free  | [] | 0: 1:G+ 2:"},
      {"clear goods by an empty goods id", [](RobotUpdater& u) { putGoods(u, "0", "G"); },
       {{6801, R"({"goods_id":""})"}}, "free  | [] | 0:G+ 1: 2:"},
      {"clear a container", [](RobotUpdater& u) { putGoods(u, "2", "G2"); },
       {{6802, R"({"container_name":"2"})"}}, "free  | [] | 0: 1: 2:"},
      {"clear all containers",
       [](RobotUpdater& u) {
         putGoods(u, "0", "G0");
         putGoods(u, "2", "G2");
       },
       {{6803, ""}}, "free  | [] | 0: 1: 2:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto robot = makeRobot("LM1", "floor1.smap", 3);
    c.setup(robot->updater());
    // No cycle is run here, so these requests have to change the state at once, unlike a cancel,
    // which waits for the next cycle.
    for (const auto& r : c.requests) send(*robot, r.first, r.second);
    const auto s = status(*robot);
    EXPECT_EQ(summary(s), c.expected);
  }
}

// An empty container has tray state 1 and a filled one state 0. The first comparison covers the
// complete text, including the order of keys and trays; the second parses it and looks at the tray
// that was emptied.
TEST_F(SimRobotTest, TraysFollowTheContainersGoods) {
  auto robot = makeRobot("LM1", "floor1.smap", 3);
  putGoods(robot->updater(), "2", "G2");
  EXPECT_EQ(status(*robot).moves_status().info(),
            R"({"pickingRobotInfo":{"trays":[{"goods":"","id":0,"state":1},{"goods":"","id":1,"state":1},)"
            R"({"goods":"G2","id":2,"state":0}]}})");
  send(*robot, SimRobot::CLEAR_ALL_GOODS);
  EXPECT_EQ(json::parse(status(*robot).moves_status().info())["pickingRobotInfo"]["trays"][2],
            (json{{"goods", ""}, {"id", 2}, {"state", 1}}));

  // A robot without containers still reports the tray list, only empty, so a reader of the status
  // finds the same structure for both kinds of robot.
  auto bare = makeRobot("LM1");
  EXPECT_EQ(status(*bare).moves_status().info(), R"({"pickingRobotInfo":{"trays":[]}})");
}

TEST_F(SimRobotTest, PauseResumeCancelAndRelocalisationConfirmAreIgnored) {
  // The code 1234 stands beside the real requests to show that they are handled just like an
  // unknown one. One body carries a nick name, and even that must not lock the robot.
  const std::pair<int, const char*> requests[] = {
      {3001, ""}, {3002, ""}, {3003, ""}, {2003, R"({"nick_name":"dispatcher"})"}, {1234, ""}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.first);
    log.clear();
    auto robot = makeRobot("LM1");
    sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1")}));
    // The robot has to be under way before the request arrives, otherwise going on driving would
    // prove nothing.
    robot->runCycle();
    send(*robot, r.first, r.second);
    EXPECT_EQ(log.containing("Unknown command code, will do nothing.").size(), 1u);
    // Taken after the request and before the next cycle. The way from LM1 to LM2 leads towards
    // larger x, so a growing x is enough to show motion.
    const double x = robot->updater().m_localization.x();
    robot->runCycle();
    EXPECT_GT(robot->updater().m_localization.x(), x);  // still driving
    EXPECT_EQ(robot->updater().m_tasks.size(), 1u);
    EXPECT_FALSE(status(*robot).lock_info().locked());
  }
}

TEST_F(SimRobotTest, CancelClearsTheQueueInTheNextCycle) {
  auto robot = makeRobot("LM1");
  sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1"), moveTask("LM2", "LM3", "t2")}));
  robot->runCycle();
  send(*robot, SimRobot::CLEAR_TASK_LIST);
  EXPECT_EQ(robot->updater().m_tasks.size(), 2u);  // only a request until the cycle
  // This cycle carries out the cancel. Both tasks leave the queue, yet the status of t1 can still
  // be asked for and reads 6.
  robot->runCycle();
  EXPECT_TRUE(robot->updater().m_tasks.empty());
  EXPECT_EQ(taskStatus(*robot, "t1"), 6);
  EXPECT_EQ(status(*robot).moves_status().task_status(), 6);

  // Idle: the request is dropped and the code stays.
  send(*robot, SimRobot::CLEAR_TASK_LIST);
  robot->runCycle();
  EXPECT_EQ(status(*robot).moves_status().task_status(), 6);
  // The cancel sent while idle must not be kept for later, or it would remove this new task in its
  // first cycle.
  sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t3")}));
  robot->runCycle();
  EXPECT_EQ(taskStatus(*robot, "t3"), 2);
}

TEST_F(SimRobotTest, RequestThatCannotBeCarriedOutThrowsAfterTheItemsBeforeIt) {
  json textPercentage = moveTask("LM1", "LM2", "a");
  textPercentage["percentage"] = "half";
  // Each case expects an exception out of send and a count of tasks that were queued before it. In
  // the list of three, a is queued, b fails for want of a source_id and c is not reached, which
  // leaves 1. A failing first item leaves 0, so no half-read task stays behind.
  const struct {
    const char* what;
    const char* map;
    std::string body;
    const char* message;  // part of the exception's text
    size_t queued;
  } cases[] = {
      {"body is not JSON", "floor1.smap", "{not json", "parse error", 0},
      {"item without source_id", "floor1.smap",
       json{{"move_task_list",
             {moveTask("LM1", "LM2", "a"), {{"id", "LM3"}, {"task_id", "b"}}, moveTask("LM2", "LM3", "c")}}}
           .dump(),
       "source_id", 1},
      {"percentage is text", "floor1.smap",
       json{{"move_task_list", {textPercentage}}}.dump(),
       "type must be number", 0},
      {"robot's map is not held", "floor9", json{{"move_task_list", {moveTask("LM1", "LM2", "a")}}}.dump(), "No map",
       0},
      {"bin task without bin tables", "floor9",
       json{{"move_task_list", {{{"binTask", "Load"}, {"id", "A-01"}, {"source_id", "LM2"}, {"task_id", "a"}}}}}.dump(),
       "No bin point mapping, map name: floor9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Creating a robot on a map that is not held succeeds; it is the first task that makes the
    // missing map an error.
    auto robot = makeRobot("LM1", c.map);
    try {
      send(*robot, SimRobot::MOVE_TASK_LIST, c.body);
      // Reached only if send returned normally. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // Just a part of the text is searched for, so wording added around it does not matter.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(robot->updater().m_tasks.size(), c.queued);
  }
}

}  // namespace
}  // namespace sim_test
