// The VyrRobotAdapter plug-in set up as the host sets it up: parameters and
// services, the robot set from scenes, the scene watch and scene changes.
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/params_server.h"
#include "support/robot_adapter_fixture.h"

namespace {

using link_test::RobotAdapterTest;
using link_test::SceneRobot;
using qlm_test::FakeRobot;

// Two starts run on one stored database: the first writes the defaults, then the stored interval
// is edited to 250 and must survive the second setup instead of returning to 100.
TEST_F(RobotAdapterTest, DeclaresParametersAndServicesAndKeepsAStoredInterval) {
  setUpAdapter();
  EXPECT_TRUE(adapter->initialized());
  EXPECT_EQ(adapter->serviceNames(),
            (std::vector<std::string>{"reloadParams", "saveParams", "setParams", "switchMap", "syncScene",
                                      "unsynchronisedRobots"}));
  nlohmann::json params;
  std::string error;
  ASSERT_TRUE(qlm::ParamsServer::Instance()->find("VyrRobotAdapter")->getJson("", params, error)) << error;
  const auto& set = params.at("VyrRobotAdapter");
  EXPECT_EQ(set.at("AutoUpdateScene").at("group"), "Safety");
  EXPECT_EQ(set.at("AutoUpdateScene").at("desc"), "是否自动同步场景");
  EXPECT_EQ(set.at("RobotPushDataInterval").at("group"), "Network");
  EXPECT_EQ(set.at("RobotPushDataInterval").at("desc"), "机器人推送数据频率");
  EXPECT_EQ(set.at("RobotPushDataInterval").at("value").get<double>(), 100);

  {
    // The count is one row per parameter. The block closes this read-only handle before the UPDATE
    // further down writes to the table.
    SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM VyrRobotAdapter").getInt(), 2);
  }

  // A stored value wins over the default at the next start.
  adapter->shutdown();
  adapter.reset();
  exec("UPDATE VyrRobotAdapter SET Value = '250' WHERE Key = 'RobotPushDataInterval'");
  // The server is a process-wide singleton that outlives the adapter, so it is emptied before the
  // new adapter declares the same parameters.
  qlm::ParamsServer::Instance()->empty();
  adapter = std::make_unique<VyrRobotAdapter>();
  setUpAdapter();
  params.clear();
  ASSERT_TRUE(qlm::ParamsServer::Instance()->find("VyrRobotAdapter")->getJson("", params, error)) << error;
  EXPECT_EQ(params.at("VyrRobotAdapter").at("RobotPushDataInterval").at("value").get<double>(), 250);
}

TEST_F(RobotAdapterTest, SortsSceneRobotsAndTellsTheSimulatedRobots) {
  startAdapter();
  // The simulation flag decides, not the address: S1 has an address and still stays out of
  // robots(), while N1, with no flag, ends up in neither list.
  setScene({{"S1", SceneRobot::True, "127.0.0.250"},
            {"R1", SceneRobot::False, "127.0.0.251"},
            {"N1", SceneRobot::None, ""}});
  EXPECT_EQ(adapter->simulatedRobotIds(), std::vector<std::string>{"S1"});
  ASSERT_TRUE(robotOn("R1", "127.0.0.251"));
  EXPECT_EQ(adapter->robots().size(), 1u);
  EXPECT_EQ(sim.calls().back(), "add");

  // A scene that keeps simulated robots: the old ones go, then the new
  // ones are asked for once.
  sim.clear();
  // Two simulated robots still give a single add, and the exact list requires the delete to come
  // before it.
  setScene({{"S1", SceneRobot::True, ""}, {"S2", SceneRobot::True, ""}, {"R1", SceneRobot::False, "127.0.0.251"}});
  ASSERT_TRUE(robotOn("R1", "127.0.0.251"));
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"delete", "add"}));

  // The last simulated robot removed: its robots are dropped, none added.
  sim.clear();
  setScene({{"R1", SceneRobot::False, "127.0.0.251"}});
  // No wait comes before this check, so the delete must have been made by the time setScene
  // returns.
  EXPECT_EQ(sim.calls(), std::vector<std::string>{"delete"});
  sim.clear();
  setScene({{"R1", SceneRobot::False, "127.0.0.251"}});
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(RobotAdapterTest, OnlyAScenelessStartRepeatsTheWarning) {
  setScene({{"N1", SceneRobot::None, ""}});
  startAdapter();
  const char* warning = "didn't configure any real robot with ip or simulation robot in this scene";
  ASSERT_TRUE(core_test::waitUntil([&] { return countLines(warning) >= 2; }));
  setScene({{"R1", SceneRobot::False, "127.0.0.251"}});
  ASSERT_TRUE(robotOn("R1", "127.0.0.251"));
  // Taken while a real robot is on record. The next scene is as bare as the first, yet the count
  // must stay the same once R1 is gone.
  const size_t warned = countLines(warning);
  setScene({{"N1", SceneRobot::None, ""}});
  ASSERT_TRUE(robotOn("R1", ""));
  EXPECT_EQ(countLines(warning), warned);
}

TEST_F(RobotAdapterTest, ChangedIpReplacesTheRecordAndTheSameSceneKeepsIt) {
  FakeRobot robotA;
  FakeRobot robotB;
  startAdapter();
  setScene({{"R1", SceneRobot::False, robotA.ip()}});
  ASSERT_TRUE(robotOn("R1", robotA.ip()));
  const auto first = adapter->robots().at("R1");

  setScene({{"R1", SceneRobot::False, robotA.ip()}});
  // robotOn would hold at once here, as the address is unchanged; this log line is what shows that
  // the scene has been dealt with before the handles are compared.
  ASSERT_TRUE(core_test::waitUntil([&] { return countLines("already exist, so remain") == 1; }));
  EXPECT_EQ(adapter->robots().at("R1"), first);

  setScene({{"R1", SceneRobot::False, robotB.ip()}});
  ASSERT_TRUE(robotOn("R1", robotB.ip()));
  const std::string text = log.text();
  const size_t changed = text.find("real robot R1:" + robotA.ip() + " ip changed to " + robotB.ip());
  const size_t removed = text.find("[real robot remove][R1:" + robotA.ip() + "]");
  const size_t added = text.find("[real robot add][R1|" + robotB.ip() + "]");
  ASSERT_NE(changed, std::string::npos) << text;
  // A missing line gives npos, the largest size_t: without the removal line this check passes, but
  // the next one fails, as nothing exceeds npos.
  EXPECT_LT(changed, removed);
  EXPECT_LT(removed, added);
  EXPECT_NE(added, std::string::npos);
  EXPECT_TRUE(robotB.waitForFrames(FakeRobot::kPushPort, 1));
}

TEST_F(RobotAdapterTest, ServicesReachOnlyRealRobotsAndReturnAtOnce) {
  FakeRobot robot;
  startAdapter();
  setScene({{"S1", SceneRobot::True, ""}, {"R1", SceneRobot::False, robot.ip()}});
  ASSERT_TRUE(robotOn("R1", robot.ip()));

  adapter->callService<void>("VyrRobotAdapter", "setParams", std::string("NOPE"), std::string("{}"));
  adapter->callService<void>("VyrRobotAdapter", "syncScene", std::string("S1"));
  // The calls return nothing, so the refusals are looked for in the log. S1 is in the scene but
  // simulated, and is refused like an unknown id.
  ASSERT_TRUE(core_test::waitUntil([&] {
    return countLines("setPramas error: cannot find car with vehicle_id: NOPE") == 1 &&
           countLines("syncScene error: cannot find car with vehicle_id: S1") == 1;
  }));

  adapter->callService<void>("VyrRobotAdapter", "setParams", std::string("R1"), std::string(R"({"a":1})"));
  ASSERT_TRUE(robot.waitForFrames(19207, 1));
  const auto frames = robot.frames(19207);
  // Exactly one frame: the refused calls above sent nothing to this robot.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, 4100);

  // A map switch goes on while the robot keeps loading: the call is back
  // before the robot has even been asked, and the robot is polled after.
  robot.answer(19204, 1022, FakeRobot::Answer::json(R"({"loadmap_status":2})"));
  adapter->callService<void>("VyrRobotAdapter", "switchMap", std::string("R1"), std::string("m2"));
  // Two polls mean that the first "still loading" answer made the link ask again. By then the
  // switch request on 19205 has arrived, so at(0) is read without a wait of its own.
  ASSERT_TRUE(robot.waitForFrames(19204, 2));
  EXPECT_EQ(robot.frames(19205).at(0).header.type, 2022);
}

TEST_F(RobotAdapterTest, WithoutAutoUpdateASceneChangeSyncsNothing) {
  FakeRobot robot;
  robot.setPushMessage(qlm_test::pushedMessage("R1"));
  startAdapter();
  auto* autoUpdate = dynamic_cast<qlm::MutableParam<bool>*>(adapter->params().find("AutoUpdateScene"));
  ASSERT_NE(autoUpdate, nullptr);
  autoUpdate->set(false);
  setScene({{"R1", SceneRobot::False, robot.ip()}});
  ASSERT_TRUE(robotOn("R1", robot.ip()));
  // The robot has to be connected first; a disconnected one would be skipped anyway and prove
  // nothing about AutoUpdateScene.
  ASSERT_TRUE(core_test::waitUntil([&] { return adapter->robots().at("R1")->getRobotStatus().connection_status() != 0; }));

  const size_t before = log.text().size();
  setScene({{"R1", SceneRobot::False, robot.ip()}});
  const std::string text = log.text().substr(before);
  // The log is read right after setScene returns, so finding this line shows the change is already
  // dealt with, and the two lines missing below were skipped, not late.
  EXPECT_NE(text.find("RobotAdapter update scene cost: "), std::string::npos) << text;
  EXPECT_EQ(text.find("update scene wait for robot change complete"), std::string::npos) << text;
  EXPECT_EQ(text.find("[R1][updateScene"), std::string::npos) << text;
}

// A robot that holds a request unanswered keeps only that request waiting:
// the scene watch removes another robot meanwhile, and look-ups go on.
TEST_F(RobotAdapterTest, ABusyRobotDelaysNeitherTheSceneWatchNorLookUps) {
  FakeRobot busy;
  FakeRobot other;
  auto timings = qlm_test::shortLinkTimings();
  // Far longer than the test's steps, so the held request can't end by timeout while R2 is being
  // removed.
  timings.request = std::chrono::seconds(60);
  adapter->setLinkTimings(timings);
  busy.answer(19207, 4100, FakeRobot::Answer::held("{}"));
  startAdapter();
  setScene({{"R1", SceneRobot::False, busy.ip()}, {"R2", SceneRobot::False, other.ip()}});
  ASSERT_TRUE(robotOn("R2", other.ip()));
  adapter->callService<void>("VyrRobotAdapter", "setParams", std::string("R1"), std::string("{}"));
  // From here on R1's exchange is open, so what follows runs while that robot is busy.
  ASSERT_TRUE(busy.waitForFrames(19207, 1));

  setScene({{"R1", SceneRobot::False, busy.ip()}});
  EXPECT_TRUE(robotOn("R2", ""));
  adapter->callService<void>("VyrRobotAdapter", "setParams", std::string("R2"), std::string("{}"));
  EXPECT_TRUE(core_test::waitUntil(
      [&] { return countLines("setPramas error: cannot find car with vehicle_id: R2") == 1; }));
  // The held exchange is still open all along; it ends when answered.
  EXPECT_EQ(busy.frames(19207).size(), 1u);
  // Ends the held exchange instead of leaving it open towards the 60-second limit.
  busy.release(19207);
}

}  // namespace

namespace {

TEST_F(RobotAdapterTest, SceneChangeSyncsConnectedRobotsAndSkipsTheOthers) {
  FakeRobot robotA;
  FakeRobot robotB;
  robotA.setPushMessage(qlm_test::pushedMessage("R1"));
  robotB.setPushMessage(qlm_test::pushedMessage("R2"));
  startAdapter();
  // Nothing in this test listens at R3's address, so R3 gets a record but no connection.
  setScene({{"R1", SceneRobot::False, robotA.ip()},
            {"R2", SceneRobot::False, robotB.ip()},
            {"R3", SceneRobot::False, "127.0.0.254"}});
  ASSERT_TRUE(robotOn("R3", "127.0.0.254"));
  ASSERT_TRUE(core_test::waitUntil([&] {
    const auto robots = adapter->robots();
    return robots.at("R1")->getRobotStatus().connection_status() != 0 &&
           robots.at("R2")->getRobotStatus().connection_status() != 0;
  }));

  const size_t before = log.text().size();
  // The same scene is set again because at the first one the records were new; this time R1 and R2
  // are connected and can be synchronised.
  setScene({{"R1", SceneRobot::False, robotA.ip()},
            {"R2", SceneRobot::False, robotB.ip()},
            {"R3", SceneRobot::False, "127.0.0.254"}});
  const std::string text = log.text().substr(before);
  EXPECT_NE(text.find("sceneChangeCallback: R3 disconnected, skip updateScene!!!"), std::string::npos) << text;
  const size_t cost = text.find("RobotAdapter update scene cost: ");
  ASSERT_NE(cost, std::string::npos);
  for (const char* done : {"[R1][updateScene|0]", "[R2][updateScene|0]"}) {
    const size_t at = text.find(done);
    ASSERT_NE(at, std::string::npos) << done << "\n" << text;
    // The cost line closes the change, so each robot's result standing before it shows that the
    // change waited for both, in whatever order they finished.
    EXPECT_LT(at, cost);
  }
  EXPECT_EQ(text.find("[R3][updateScene"), std::string::npos);
}

// A scene change names, through the service, the robots it could not bring
// in line: one not connected and one that never answers the map upload. The
// next change that all robots follow names none.
TEST_F(RobotAdapterTest, SceneChangeNamesTheRobotsThatDidNotSynchronise) {
  FakeRobot silent;
  silent.setPushMessage(qlm_test::pushedMessage("R1"));
  silent.answer(19207, 4010, FakeRobot::Answer::held("{}"));
  startAdapter();
  const std::vector<SceneRobot> robots = {{"R1", SceneRobot::False, silent.ip()},
                                          {"R2", SceneRobot::False, "127.0.0.254"}};
  setScene(robots);
  ASSERT_TRUE(robotOn("R2", "127.0.0.254"));
  ASSERT_TRUE(core_test::waitUntil([&] { return adapter->robots().at("R1")->getRobotStatus().connection_status() != 0; }));
  auto names = [&] {
    return nlohmann::json::parse(adapter->callService<std::string>("VyrRobotAdapter", "unsynchronisedRobots"));
  };

  // The upload is held until release() below, yet setScene must return first on this same thread:
  // the link gives up on the answer and R1 counts as not synchronised.
  setScene(robots, {{"robots/R1/maps/m1.smap", R"({"header":{"mapName":"m1"}})"}});
  EXPECT_TRUE(silent.waitForFrames(19207, 1));
  // Order matters in this comparison: R2, skipped for want of a connection, stands before R1,
  // whose upload went unanswered.
  EXPECT_EQ(names(), nlohmann::json({"R2", "R1"}));
  silent.release(19207);

  // R2 may still be on record while this change is handled, so its result isn't checked. Only
  // after R2 is gone is the same scene set again and the list expected to be empty.
  setScene({{"R1", SceneRobot::False, silent.ip()}});
  ASSERT_TRUE(robotOn("R2", ""));
  setScene({{"R1", SceneRobot::False, silent.ip()}});
  EXPECT_EQ(names(), nlohmann::json::array());
}

}  // namespace
