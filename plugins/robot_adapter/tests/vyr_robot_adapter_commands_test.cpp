// The robot link's command queues and senders: the dispatcher's command
// lists published on the command topic, fake robots on 127.0.0.N receiving
// them, robots that do not answer, leave the scene and come back, and
// senders pausing while the scene changes.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/robot_adapter_fixture.h"

namespace {

using link_test::RobotAdapterTest;
using link_test::SceneRobot;
using qlm_test::FakeRobot;

constexpr uint16_t kCommandPort = 19206;

struct Command {
  std::string vehicle;
  int32_t code;
  std::string body;
};

class RobotCommandsTest : public RobotAdapterTest {
 protected:
  void start(const std::vector<SceneRobot>& robots) {
    startAdapter();
    wireFleet();
    setScene(robots);
    for (const auto& r : robots) {
      if (r.simulation == SceneRobot::False) ASSERT_TRUE(robotOn(r.id, r.ip));
    }
  }

  // One command list, as the dispatcher publishes it.
  void publish(const std::vector<Command>& commands) {
    qlm::protocol::vyr::Message_VyrCMD message;
    for (const auto& c : commands) {
      auto* cmd = message.add_robot_cmds();
      cmd->set_uuid(c.vehicle);
      cmd->set_port(kCommandPort);
      cmd->set_code(c.code);
      cmd->set_cmd(c.body);
    }
    peer.publishTopic(message);
  }

  static std::vector<int> types(const FakeRobot& robot) {
    std::vector<int> out;
    for (const auto& f : robot.frames(kCommandPort)) out.push_back(f.header.type);
    return out;
  }
};

TEST_F(RobotCommandsTest, EachRobotGetsItsCommandsInOrder) {
  FakeRobot a;
  FakeRobot b;
  start({{"R1", SceneRobot::False, a.ip()}, {"R2", SceneRobot::False, b.ip()}});
  publish({{"R1", 3066, R"({"id":"AP1"})"}, {"R1", 3001, ""}, {"R2", 3003, ""}});
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 2));
  ASSERT_TRUE(b.waitForFrames(kCommandPort, 1));
  EXPECT_EQ(types(a), (std::vector<int>{3066, 3001}));
  EXPECT_EQ(a.frames(kCommandPort)[0].body, R"({"id":"AP1"})");
  EXPECT_EQ(types(b), std::vector<int>{3003});

  // The first command of a vehicle makes its queue, the next ones join it.
  const auto lines = log.containing("[VyrCommand|");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[R1][VyrCommand|add|true|1|", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(R"("code":3066)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[R1][VyrCommand|push|true|", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[R2][VyrCommand|add|true|1|", 0), 0u) << lines[2];
  ASSERT_TRUE(core_test::waitUntil([&] { return log.containing("[RobotCommand|1|").size() == 3; }));
}

TEST_F(RobotCommandsTest, ASkippedCommandCostsOnlyItself) {
  FakeRobot a;
  start({{"S1", SceneRobot::True, ""}, {"R1", SceneRobot::False, a.ip()}});
  struct Case {
    Command skipped;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{"S1", 3066, ""}, "rcv command with vehicle_id to simulation robot: S1"},
      {{"Y1", 3066, ""}, "don't have robot with vehicle_id: Y1"},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    publish({c.skipped, {"R1", 3001, ""}});
    ASSERT_TRUE(a.waitForFrames(kCommandPort, ++delivered));
    EXPECT_EQ(log.containing(c.line).size(), 1u);
  }
  EXPECT_EQ(types(a), (std::vector<int>{3001, 3001}));
}

TEST_F(RobotCommandsTest, ASilentRobotsCommandIsRetriedWhileTheNextOnesWait) {
  FakeRobot a;
  start({{"R1", SceneRobot::False, a.ip()}});
  a.refuse(kCommandPort);
  publish({{"R1", 3066, ""}, {"R1", 3001, ""}});
  ASSERT_TRUE(core_test::waitUntil([&] { return !log.containing("[R1][SendRetry|3|").empty(); }));
  EXPECT_EQ(log.containing("[R1][SendRetry|1|").size(), 1u);
  EXPECT_EQ(log.containing("[R1][SendRetry|2|").size(), 1u);
  EXPECT_TRUE(log.containing("[R1][RobotCommand|").empty());

  a.serve(kCommandPort);
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 2));
  EXPECT_EQ(types(a), (std::vector<int>{3066, 3001}));
  ASSERT_TRUE(core_test::waitUntil([&] { return log.containing("[R1][RobotCommand|").size() == 2; }));
  const auto done = log.containing("[R1][RobotCommand|");
  // Sends of the first command: the first try and one per retry line.
  const size_t retries = log.containing("[R1][SendRetry|").size();
  EXPECT_EQ(done[0].rfind("[R1][RobotCommand|" + std::to_string(retries + 1) + "|", 0), 0u) << done[0];
  EXPECT_EQ(done[1].rfind("[R1][RobotCommand|1|", 0), 0u) << done[1];
}

TEST_F(RobotCommandsTest, ARemovedRobotsCommandsAreDroppedUntilItReturns) {
  FakeRobot a;
  start({{"R1", SceneRobot::False, a.ip()}});
  a.refuse(kCommandPort);
  publish({{"R1", 3066, ""}, {"R1", 3001, ""}, {"R1", 3002, ""}});
  ASSERT_TRUE(core_test::waitUntil([&] { return !log.containing("[R1][SendRetry|1|").empty(); }));

  setScene({});
  ASSERT_TRUE(robotOn("R1", ""));
  ASSERT_TRUE(core_test::waitUntil(
      [&] { return log.containing("RobotCommand error: vehicle_id dismatch [R1]").size() == 2; }))
      << log.text();
  EXPECT_EQ(log.containing("sendRobotCMD error: vehicle_id dismatch [R1]").size(), 1u);
  // The retried command's line is still written.
  EXPECT_EQ(log.containing("[R1][RobotCommand|").size(), 1u);

  // Back in the scene: the same queue and sender serve the new record.
  a.serve(kCommandPort);
  setScene({{"R1", SceneRobot::False, a.ip()}});
  ASSERT_TRUE(robotOn("R1", a.ip()));
  publish({{"R1", 3003, ""}});
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 1));
  EXPECT_EQ(types(a), std::vector<int>{3003});
  EXPECT_EQ(log.containing("[R1][VyrCommand|add|").size(), 1u);
  EXPECT_EQ(log.containing("[R1][VyrCommand|push|").size(), 3u);
}

TEST_F(RobotCommandsTest, SendersWaitWhileTheSceneChanges) {
  FakeRobot a;
  FakeRobot syncing;
  syncing.setPushMessage(qlm_test::pushedMessage("R3"));
  auto timings = qlm_test::shortLinkTimings();
  timings.request = std::chrono::seconds(60);
  adapter->setLinkTimings(timings);
  const std::vector<SceneRobot> robots = {{"R1", SceneRobot::False, a.ip()}, {"R3", SceneRobot::False, syncing.ip()}};
  start(robots);
  ASSERT_TRUE(core_test::waitUntil(
      [&] { return adapter->robots().at("R3")->getRobotStatus().connection_status() != 0; }));
  publish({{"R1", 3066, ""}, {"R3", 3066, ""}});
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 1));
  ASSERT_TRUE(syncing.waitForFrames(kCommandPort, 1));

  // R3 gets a map with the new scene and holds the upload's answer: the
  // scene change lasts until it is released.
  syncing.answer(19207, 4010, FakeRobot::Answer::held("{}"));
  std::thread change([&] { setScene(robots, {{"robots/R3/maps/m1.smap", "map"}}); });
  ASSERT_TRUE(syncing.waitForFrames(19207, 1));
  publish({{"R1", 3001, ""}, {"R3", 3001, ""}});
  const bool paused = core_test::waitUntil([&] {
    return log.containing("[R1][RobotCommand|-1|50|").size() >= 2 &&
           log.containing("[R3][RobotCommand|-1|50|").size() >= 2;
  });
  const size_t sentDuringChange = a.frames(kCommandPort).size() + syncing.frames(kCommandPort).size();
  syncing.release(19207);
  change.join();
  ASSERT_TRUE(paused) << log.text();
  EXPECT_EQ(sentDuringChange, 2u);
  EXPECT_NE(log.containing("[R1][RobotCommand|-1|50|")[0].find("wait for updating scene"), std::string::npos);
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 2));
  ASSERT_TRUE(syncing.waitForFrames(kCommandPort, 2));
}

// A robot whose configuration port hangs while the dispatcher renews its
// lock request every pass: the queue keeps one lock request (the latest),
// never a backlog, and a move queued behind it reaches the robot soon after
// the port answers again, followed by no stale lock requests.
TEST_F(RobotCommandsTest, AHangingPortKeepsTheQueueBoundedAndTheNextMoveGoesOnceItAnswers) {
  FakeRobot a;
  auto timings = qlm_test::shortLinkTimings();
  timings.request = std::chrono::milliseconds(500);
  adapter->setLinkTimings(timings);
  start({{"R1", SceneRobot::False, a.ip()}});
  a.answer(19207, 4005, FakeRobot::Answer::silence());

  const auto send = [&](uint16_t port, int32_t code, const std::string& body) {
    qlm::protocol::vyr::Message_VyrCMD message;
    auto* cmd = message.add_robot_cmds();
    cmd->set_uuid("R1");
    cmd->set_port(port);
    cmd->set_code(code);
    cmd->set_cmd(body);
    peer.publishTopic(message);
  };
  constexpr int kPasses = 100;
  send(19207, 4005, R"({"pass":0})");
  ASSERT_TRUE(a.waitForFrames(19207, 1));
  for (int pass = 1; pass < kPasses; ++pass) send(19207, 4005, "{\"pass\":" + std::to_string(pass) + "}");
  send(kCommandPort, 3066, R"({"move":1})");

  // Every put-in line names the queue's length: one lock request and, at
  // the end, the move behind it.
  size_t longest = 0;
  for (const auto& line : log.containing("[R1][VyrCommand|push|true|")) {
    const size_t at = std::string("[R1][VyrCommand|push|true|").size();
    longest = std::max<size_t>(longest, std::stoul(line.substr(at)));
  }
  EXPECT_LE(longest, 2u) << log.text();
  EXPECT_EQ(a.frames(kCommandPort).size(), 0u);

  a.answer(19207, 4005, FakeRobot::Answer::json("{}"));
  ASSERT_TRUE(a.waitForFrames(kCommandPort, 1, std::chrono::seconds(20))) << log.text();
  const auto locks = a.frames(19207);
  ASSERT_FALSE(locks.empty());
  // The last lock request sent is the latest one; the hanging tries before
  // it are few, not one per pass.
  EXPECT_EQ(locks.back().body, "{\"pass\":" + std::to_string(kPasses - 1) + "}");
  EXPECT_LT(locks.size(), 20u);
  EXPECT_EQ(a.frames(kCommandPort).front().body, R"({"move":1})");
}

}  // namespace
