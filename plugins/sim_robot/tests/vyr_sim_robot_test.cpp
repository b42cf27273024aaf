// The VyrSimRobot plug-in set up as the host sets it up, on the demo site,
// with a probe plug-in on its two topics: parameters and schema, the add and
// delete requests served by the cycle, robot requests from the topic and
// from sendCMD, and the operator's state edits.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/params_server.h"
#include "sim_util.h"
#include "support/sim_plugin_fixture.h"
#include "utils/properties.h"

namespace sim_test {
namespace {

using Requests = std::vector<std::tuple<std::string, int, std::string>>;

// Plain ints, since the code in a Requests tuple is an int.
constexpr int kLock = SimRobot::LOCK;
constexpr int kMoveTaskList = SimRobot::MOVE_TASK_LIST;

// The nickname marks which lock request ran: a later status shows the nickname of the last one
// executed for that robot.
std::string lockBody(const std::string& nickName) { return json{{"nick_name", nickName}}.dump(); }

// A station's position on a demo map.
qlm::protocol::Message_MapPos demoStation(const std::string& mapName, const std::string& station) {
  // The map is looked up through AMR-01 whichever robot a test is about, so AMR-05's floor2.smap
  // is also read this way.
  const auto map = qlm::scene::Scene::Instance()->getRobotMap("AMR-01", mapName);
  const auto* point = simutil::findPointByInstanceName(map, station);
  EXPECT_NE(point, nullptr) << station;
  // A missing station has already failed the expectation above. Returning a default position lets
  // the caller's remaining checks run instead of dereferencing null.
  return point ? point->pos() : qlm::protocol::Message_MapPos();
}

using SimRobotPluginTest = SimPluginTest;

TEST_F(SimRobotPluginTest, DeclaresItsParametersSchemaAndServices) {
  EXPECT_TRUE(sim->initialized());
  EXPECT_EQ(sim->serviceNames(),
            (std::vector<std::string>{"addManySimRobots", "deleteAllSimRobots", "getUpdateStateCommandTemplate",
                                      "removeSimRobot", "sendCMD", "updateSimRobotState"}));

  // The parameter file is opened directly and read-only, so these checks see what was stored on
  // disk, not what the parameter server holds in memory.
  SQLite::Database db(userData.path() + "/resources/params/robot.param", SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT Key, Type, Value FROM VyrSimRobot ORDER BY Key");
  std::vector<std::string> stored;
  while (rows.executeStep()) {
    // One row becomes the text "Key Type Value", with single spaces between the parts.
    stored.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString() + " " +
                     rows.getColumn(2).getString());
  }
  ASSERT_EQ(stored.size(), 5u);
  for (const char* key : {"RotateSpeed", "SimulationTimeFactor", "Speed", "UpdateIntervalMs", "WaitTimeMS"}) {
    // The key is matched from the start of the row together with the space after it, so a longer
    // key that merely begins with Speed would not count as Speed.
    EXPECT_NE(std::find_if(stored.begin(), stored.end(),
                           [&](const std::string& row) { return row.rfind(std::string(key) + " ", 0) == 0; }),
              stored.end())
        << key;
  }

  json params;
  std::string error;
  ASSERT_TRUE(qlm::ParamsServer::Instance()->find(kPlugin)->getJson("", params, error)) << error;
  const json& set = params.at(kPlugin);
  // The numbers are doubles for the integer parameters too, so one loop can check both kinds;
  // values such as 100 or 100000 are exact as doubles.
  struct Expected {
    const char* key;
    double value, minimum, maximum;
    bool advanced;
    const char* desc;
  };
  for (const Expected& e : {Expected{"Speed", 1.0, 0.01, 100.0, true, "仿真机器人速度"},
                            Expected{"RotateSpeed", 1.0, 0.01, 100.0, true, "仿真机器人旋转速度"},
                            Expected{"UpdateIntervalMs", 100, 10, 1000, false, "仿真机器人更新间隔"},
                            Expected{"SimulationTimeFactor", 1.0, 0.1, 100.0, false, "仿真倍速"},
                            Expected{"WaitTimeMS", 10, 10, 100000, false, "仿真机器人等待时间"}}) {
    SCOPED_TRACE(e.key);
    const json& p = set.at(e.key);
    EXPECT_DOUBLE_EQ(p.at("value").get<double>(), e.value);
    EXPECT_DOUBLE_EQ(p.at("minValue").get<double>(), e.minimum);
    EXPECT_DOUBLE_EQ(p.at("maxValue").get<double>(), e.maximum);
    EXPECT_EQ(p.at("advanced").get<bool>(), e.advanced);
    EXPECT_EQ(p.at("group"), "Simulation");
    EXPECT_EQ(p.at("desc"), e.desc);
  }

  json robotProperties;
  json simProperties;
  ASSERT_TRUE(qlm::utils::Properties::Instance()->get("/Message_Robot/properties", robotProperties));
  ASSERT_TRUE(qlm::utils::Properties::Instance()->get("/SimRobot/properties", simProperties));
  // The counts are exact although only some members are looked at below, so a property added to
  // either schema has to be added here as well.
  EXPECT_EQ(robotProperties.size(), 4u);
  EXPECT_EQ(simProperties.size(), 3u);
  // Parsed objects are compared, so the order of the members does not matter, but an extra or
  // missing one fails.
  EXPECT_EQ(robotProperties.at("chargeOnly"),
            json::parse(R"({"required":true,"type":"int32","value":-1,"ranges":[-1,100],"unit":"%",)"
                        R"("singlestep":1,"tip":{"zh":"自动充电不可接单阈值","en":""}})"));
  EXPECT_EQ(robotProperties.at("chargedFull").at("value"), 90);
  EXPECT_EQ(simProperties.at("numberOfContainers"),
            json::parse(R"({"required":true,"type":"int64","value":0,"ranges":[0,100],)"
                        R"("tip":{"zh":"料箱数量","en":""}})"));
  EXPECT_EQ(simProperties.at("initialArea").at("type"), "string");
}

// The old_value in an edit's reply serves as the way to read a robot's present speed. Robots built
// at the default report 1.0 even after the parameter is saved as 2.0; the robots built afterwards
// report 2.0. The 1.5 set by the first edit goes away with its robot.
TEST_F(SimRobotPluginTest, SpeedReachesOnlyRobotsCreatedAfterTheChange) {
  const std::string speedEdit = R"({"vehicle_id":"AMR-01","speed":1.5})";
  addRobots();
  std::string error;
  ASSERT_TRUE(qlm::ParamsServer::Instance()->find(kPlugin)->saveValue("Speed", 2.0, false, error)) << error;
  EXPECT_EQ(json::parse(edit(speedEdit)).at("updated_field_list")[0].at("old_value"), 1.0);

  // This only sets a flag. A pass serves a waiting delete before a waiting add, so the add that
  // follows still meets an empty fleet.
  probe.callService(kPlugin, "deleteAllSimRobots");
  addRobots();
  EXPECT_EQ(json::parse(edit(speedEdit)).at("updated_field_list")[0].at("old_value"), 2.0);
}

TEST_F(SimRobotPluginTest, PublishesTheDemoRobotsEveryCycle) {
  cycles(2);
  EXPECT_EQ(probe.count(), 2);
  // A status goes out even when there are no robots, which is how a subscriber learns that the
  // fleet is empty.
  EXPECT_EQ(probe.last().robots_status_size(), 0);

  // True means that the request was taken, not that robots exist yet; they are built in the next
  // pass.
  ASSERT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
  sim->cycle();
  EXPECT_EQ(probe.count(), 2) << "the pass that serves the add publishes nothing";
  cycles(3);
  EXPECT_EQ(probe.count(), 5);
  // The message is kept in a local because findRobot returns a pointer into the message it is
  // given, and the loops below go on using those pointers.
  const Message_RobotsStatus fleet = probe.last();
  ASSERT_EQ(fleet.robots_status_size(), 6);
  for (const std::string& id : qlm::scene::testing::demoRobotIds()) EXPECT_NE(findRobot(fleet, id), nullptr) << id;

  struct Start {
    const char* robot;
    const char* map;
    const char* station;
  };
  // One robot from each floor, so that both maps and both start stations are covered.
  for (const Start& s : {Start{"AMR-01", "floor1", "PP21"}, Start{"AMR-05", "floor2", "PP37"}}) {
    SCOPED_TRACE(s.robot);
    const Message_RobotStatus& robot = *findRobot(fleet, s.robot);
    // The status gives the map as floor1, while the scene knows it as floor1.smap, so the suffix
    // is added for the lookup only.
    const auto station = demoStation(std::string(s.map) + ".smap", s.station);
    EXPECT_EQ(robot.current_map(), s.map);
    EXPECT_DOUBLE_EQ(robot.localization().x(), station.x());
    EXPECT_DOUBLE_EQ(robot.localization().y(), station.y());
    EXPECT_TRUE(robot.is_simulation());
    const auto& shape = robot.moves_status().robot_shape();
    EXPECT_EQ(shape.shape(), 1u);
    EXPECT_DOUBLE_EQ(shape.head(), 0.45);
    EXPECT_DOUBLE_EQ(shape.tail(), 0.45);
    EXPECT_DOUBLE_EQ(shape.width(), 0.62);
  }
}

// A pass that serves a delete or an add returns before publishing. With both requests waiting,
// pass one deletes, pass two adds, and pass three is the first to publish again, already with six
// robots.
TEST_F(SimRobotPluginTest, DeleteAndAddTogetherTakeOnePassEachWithoutStatus) {
  addRobots();
  const int published = probe.count();
  probe.callService(kPlugin, "deleteAllSimRobots");
  ASSERT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
  // addRobots has logged this once already, so one match after the first pass means that no new
  // robots were built, and two after the second that they were.
  const std::string created = "[addManySimRobotsTimeMs][6|";
  sim->cycle();
  EXPECT_EQ(log.containing(created).size(), 1u) << "the first pass only deletes";
  sim->cycle();
  EXPECT_EQ(log.containing(created).size(), 2u);
  EXPECT_EQ(probe.count(), published);
  sim->cycle();
  EXPECT_EQ(probe.count(), published + 1);
  EXPECT_EQ(probe.last().robots_status_size(), 6);
}

// An add does not replace existing robots: it is refused and the six robots stay as they are.
TEST_F(SimRobotPluginTest, AddOverRobotsFailsAndCyclingGoesOn) {
  addRobots();
  ASSERT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
  sim->cycle();
  const auto errors = log.messages(boost::log::trivial::error);
  // The second search starts at the first hit, so the order is checked too: the reason is logged
  // before the summary of the failed pass.
  const auto refused = std::find(errors.begin(), errors.end(), "Cannot add! m_sim_robots not empty");
  ASSERT_NE(refused, errors.end());
  EXPECT_NE(std::find(refused, errors.end(), "Failed to add sim robots."), errors.end());

  // The add flag was cleared when the request was taken, so the refused add is not tried again and
  // both of the next passes publish.
  const int published = probe.count();
  cycles(2);
  EXPECT_EQ(probe.count(), published + 2);
  EXPECT_EQ(probe.last().robots_status_size(), 6);
}

TEST_F(SimRobotPluginTest, RequestsRunOnePerCycleOldestFirst) {
  addRobots();
  // Two requests arrive in one message and the third in another. They share AMR-01's queue, so the
  // order must hold within a message and across messages.
  probe.send({{"AMR-01", kLock, lockBody("first")}, {"AMR-01", kLock, lockBody("second")}});
  probe.send({{"AMR-01", kLock, lockBody("third")}});
  // A pass publishes before it runs the pass's request.
  sim->cycle();
  // The pass above ran "first" without showing it. The next pass publishes "first" and runs
  // "second", the one after publishes "second" and runs "third", and the next shows "third". The
  // last pass finds the queue empty, so "third" is seen again.
  for (const char* expected : {"first", "second", "third", "third"}) {
    EXPECT_EQ(statusAfterCycle("AMR-01").lock_info().nick_name(), expected);
  }
}

TEST_F(SimRobotPluginTest, RequestForARealRobotDoesNotDropTheRest) {
  addRobots();
  // The request for R9, which is not simulated, stands first, so handling that gave up at an
  // unknown robot would lose the lock for AMR-01 behind it.
  probe.send({{"R9", kLock, lockBody("dispatcher")}, {"AMR-01", kLock, lockBody("dispatcher")}});
  sim->cycle();
  const Message_RobotStatus robot = statusAfterCycle("AMR-01");
  EXPECT_TRUE(robot.lock_info().locked());
  EXPECT_EQ(robot.lock_info().nick_name(), "dispatcher");
}

TEST_F(SimRobotPluginTest, ThrowingRequestIsDroppedAndTheNextOneRuns) {
  addRobots();
  // The broken body is accepted into the queue and fails only when it is executed. By then it has
  // been taken off the queue, so it cannot hold up the lock behind it.
  probe.send({{"AMR-01", kMoveTaskList, "{not json"}, {"AMR-01", kLock, lockBody("after")}});
  sim->cycle();
  const auto failed = log.containing("[AMR-01][FailedToExecuteRobotCMD|");
  ASSERT_EQ(failed.size(), 1u);
  // The log entry ends with the whole request in protobuf's short text form, which is where its
  // code can be read.
  EXPECT_NE(failed[0].find("code: 3066"), std::string::npos) << failed[0];
  sim->cycle();
  EXPECT_EQ(statusAfterCycle("AMR-01").lock_info().nick_name(), "after");
}

TEST_F(SimRobotPluginTest, SendCmdRemoveAndQueuesThatOutliveTheirRobot) {
  addRobots();
  // The uuid inside names AMR-02, while the call further down passes AMR-01 as its argument. The
  // lock must then turn up on AMR-01.
  const std::string lock = json{{"uuid", "AMR-02"}, {"code", kLock}, {"cmd", lockBody("script")}}.dump();
  probe.callService(kPlugin, "sendCMD", std::string("R9"), lock);
  EXPECT_EQ(log.containing("No sim robot R9").size(), 1u);
  // AMR-02 exists, so the cut-off JSON alone causes this refusal; the body is parsed before the
  // robot is looked up.
  probe.callService(kPlugin, "sendCMD", std::string("AMR-02"), std::string("{\"code\":"));
  EXPECT_EQ(log.containing("NotARobotCommand").size(), 1u);

  // Queued by the argument's vehicle, then the robots go before it runs.
  probe.callService(kPlugin, "sendCMD", std::string("AMR-01"), lock);
  probe.callService(kPlugin, "deleteAllSimRobots");
  // The pass that deletes returns before it runs requests, so the lock stays in AMR-01's queue
  // although the robot is gone.
  sim->cycle();
  EXPECT_FALSE(probe.callService<bool>(kPlugin, "removeSimRobot", std::string("AMR-01")));
  EXPECT_EQ(log.containing("[Text][remove simulation robot error: AMR-01 doesn't exist.]").size(), 1u);
  addRobots();
  // The new AMR-01 was published before the waiting lock reached it, so its nickname is still
  // empty. The following status shows "script": a queue belongs to the name, not to the robot
  // object.
  EXPECT_TRUE(findRobot(probe.last(), "AMR-01")->lock_info().nick_name().empty());
  EXPECT_EQ(statusAfterCycle("AMR-01").lock_info().nick_name(), "script");

  // Removing one robot takes effect at once, without a pass; the cycle below is needed only to
  // publish the five that are left.
  EXPECT_TRUE(probe.callService<bool>(kPlugin, "removeSimRobot", std::string("AMR-01")));
  sim->cycle();
  EXPECT_EQ(probe.last().robots_status_size(), 5);
  EXPECT_EQ(findRobot(probe.last(), "AMR-01"), nullptr);
}

TEST_F(SimRobotPluginTest, StateEditReplies) {
  addRobots();
  struct Case {
    const char* command;
    const char* reply;  // exact reply, or "error" for a reply whose only member is "error"
  };
  // Exact replies can be compared as text because the JSON objects write their members in
  // alphabetical order. A command refused before it reaches a robot has the status "failed"; a
  // wrongly typed member gives the "error" form. The connection state is sent as connection_status
  // but reported as conntion_status, and true is reported as 1.
  const Case cases[] = {
      {R"({"vehicle_id":"AMR-01","speed":1.5})",
       R"({"message":"","status":"ok","updated_field_list":[{"field":"speed","new_value":1.5,"old_value":1.0}]})"},
      {R"({"vehicle_id":"AMR-01"})", R"({"message":"","status":"ok"})"},
      {R"({"vehicle_id":"AMR-01","task_battery_consumption":0.5,"fail_current_task":true})",
       R"({"message":"","status":"ok"})"},
      {R"({"vehicle_id":"AMR-01","connection_status":true,"nickname":"op"})",
       R"({"message":"","status":"ok","updated_field_list":[{"field":"conntion_status","new_value":1,"old_value":1},)"
       R"({"field":"nickname","new_value":"op","old_value":""}]})"},
      {"{not json", R"({"message":"invalid json","status":"failed"})"},
      {R"({"speed":1.0})", R"({"message":"No vehicle_id in command","status":"failed"})"},
      {R"(["AMR-01"])", R"({"message":"No vehicle_id in command","status":"failed"})"},
      {R"({"vehicle_id":7})", R"({"message":"No vehicle_id in command","status":"failed"})"},
      {R"({"vehicle_id":"R9","speed":1.0})", R"({"message":"No sim robot R9","status":"failed"})"},
      {R"({"vehicle_id":"AMR-01","blocked":"yes"})", "error"},
      {R"({"vehicle_id":"AMR-01","position":{"x":1.0}})", "error"},
      {R"({"vehicle_id":"AMR-01","error":["54001"]})", "error"},
      {R"({"vehicle_id":"AMR-01","error":"[54001]"})", "error"},
      {R"({"vehicle_id":"AMR-01","speed":true})", "error"},
  };
  // The cases run in order on the same AMR-01, so the first one must meet the speed of 1.0 that
  // its expected old value names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string reply = edit(c.command);
    if (std::string(c.reply) == "error") {
      const json parsed = json::parse(reply);
      // Only the shape is checked, since the text is that of the exception that was thrown.
      EXPECT_EQ(parsed.size(), 1u) << reply;
      EXPECT_TRUE(parsed.contains("error")) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST_F(SimRobotPluginTest, StateEditChangesTheRobot) {
  addRobots();
  // Applied in order up to the wrongly typed member: the speed stays.
  EXPECT_TRUE(json::parse(edit(R"({"vehicle_id":"AMR-01","speed":1.5,"emergency":1})")).contains("error"));
  // The old value is 1.5, so a failed edit is not rolled back. This edit also returns the speed to
  // 1.0.
  EXPECT_EQ(json::parse(edit(R"({"vehicle_id":"AMR-01","speed":1.0})")).at("updated_field_list")[0].at("old_value"),
            1.5);

  const json reply = json::parse(edit(R"({"vehicle_id":"AMR-01","battery_percentage":0.5,)"
                                      R"("position":{"x":3.0,"y":4.0},"angle":1.0,"blocked":true,)"
                                      R"("connection_status":0,"error":"[\"54001\"]","locked":true})"));
  std::vector<std::string> fields;
  for (const json& entry : reply.at("updated_field_list")) fields.push_back(entry.at("field"));
  // Parsing sorts the command's members by name, so battery_percentage coming before angle shows
  // the updater's own fixed order of applying them.
  EXPECT_EQ(fields, (std::vector<std::string>{"battery_percentage", "position", "angle", "blocked",
                                              "conntion_status", "error", "locked"}));
  EXPECT_EQ(reply.at("updated_field_list")[1].at("new_value"), json::parse(R"({"x":3.0,"y":4.0})"));
  EXPECT_EQ(reply.at("updated_field_list")[5].at("old_value"), json::array());
  EXPECT_EQ(log.containing("new error code list: [54001]").size(), 1u);

  // One pass is enough: edits act on the robot directly, and the pass publishes before it steps
  // the robots, so the position is still exactly the one that was set.
  Message_RobotStatus robot = statusAfterCycle("AMR-01");
  EXPECT_DOUBLE_EQ(robot.battery().percetage(), 0.5);
  EXPECT_DOUBLE_EQ(robot.localization().x(), 3.0);
  EXPECT_DOUBLE_EQ(robot.localization().angle(), 1.0);
  EXPECT_TRUE(robot.moves_status().blocked());
  EXPECT_EQ(robot.connection_status(), 0u);
  EXPECT_TRUE(robot.lock_info().locked());
  EXPECT_NE(robot.errors().find("54001"), std::string::npos) << robot.errors();

  // An empty list clears the error codes, and the same command moves the robot to a station by
  // name.
  edit(R"({"vehicle_id":"AMR-01","error":"[]","position_by_name":"LM9"})");
  EXPECT_EQ(log.containing("new error code list: []").size(), 1u);
  // An unknown point is logged and the robot stays where it was, which is why the checks below
  // still expect LM9.
  edit(R"({"vehicle_id":"AMR-01","position_by_name":"NOWHERE"})");
  EXPECT_EQ(log.containing("[AMR-01][UpdateSimRobotState|NoPoint|NOWHERE]").size(), 1u);
  robot = statusAfterCycle("AMR-01");
  EXPECT_EQ(robot.errors(), "[]");
  const auto lm9 = demoStation("floor1.smap", "LM9");
  EXPECT_DOUBLE_EQ(robot.localization().x(), lm9.x());
  EXPECT_DOUBLE_EQ(robot.localization().y(), lm9.y());
}

TEST_F(SimRobotPluginTest, FailCurrentTaskIsReportedInTheNextStatus) {
  addRobots();
  // PP21 is the station where AMR-01 starts, so the task leads from the robot's present place to
  // LM9.
  const json task{{"id", "LM9"}, {"source_id", "PP21"}, {"task_id", "T1"}, {"percentage", 1.0}};
  probe.send({{"AMR-01", kMoveTaskList, json{{"move_task_list", {task}}}.dump()}});
  // The first pass runs the request after publishing; the second publishes the running task, with
  // status 2.
  cycles(2);
  ASSERT_EQ(probe.last().robots_status_size(), 6);
  EXPECT_EQ(findRobot(probe.last(), "AMR-01")->moves_status().task_status(), 2);

  EXPECT_EQ(edit(R"({"vehicle_id":"AMR-01","fail_current_task":true})"), R"({"message":"","status":"ok"})");
  // Publishing comes before stepping within a pass, so what the robots' step changes here can be
  // seen only in the status of the next pass, which must show 5 instead of 2.
  sim->cycle();
  EXPECT_EQ(statusAfterCycle("AMR-01").moves_status().task_status(), 5);
}

TEST_F(SimRobotPluginTest, TemplateDescribesEveryField) {
  const std::string text = probe.callService<std::string>(kPlugin, "getUpdateStateCommandTemplate");
  // The text itself is compared as a prefix, because parsing would hide the order of the members
  // and the way numbers such as 0.0 are written.
  EXPECT_EQ(text.rfind(R"({"sim_robot_state":{"properties":{"angle":{"type":"double","value":0.0},)"
                       R"("battery_percentage":{"ranges":[0,1],"type":"double","value":0.99})",
                       0),
            0u)
      << text;
  const json properties = json::parse(text).at("sim_robot_state").at("properties");
  // The exact count makes a field added to the template fail here until it is added to the
  // expectation.
  EXPECT_EQ(properties.size(), 20u);
  EXPECT_EQ(properties.at("connection_status"), json::parse(R"({"ranges":[0,1],"type":"uint32","value":1})"));
  EXPECT_EQ(properties.at("error").at("value"), json::parse(R"(["54001"])"));
  // A second call must give the same text, and no robots are added in this test, so the template
  // does not depend on any.
  EXPECT_EQ(probe.callService<std::string>(kPlugin, "getUpdateStateCommandTemplate"), text);
}

}  // namespace
}  // namespace sim_test
