// The fake robot of the shared test support: its own address, scripted
// answers and records, refusing connects, and the push port's stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/fake_robot.h"
#include "support/frame_client.h"

using qlm_test::FakeRobot;
using qlm_test::FrameClient;
using namespace std::chrono_literals;

namespace {
// The last number of a 127.0.0.N address.
int lastOctet(const std::string& ip) { return std::stoi(ip.substr(ip.rfind('.') + 1)); }
}  // namespace

TEST(FakeRobot, EachRobotOwnsItsAddressAndSkipsOneWithATakenPort) {
  FakeRobot first;
  // Take one robot port on the next address, as another program would.
  const std::string next = "127.0.0." + std::to_string(lastOctet(first.ip()) + 1);
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(19210);
  ::inet_pton(AF_INET, next.c_str(), &addr.sin_addr);
  // The bind fails when something else already holds that port on the next address. The test then
  // leaves out the check against that address, while the checks on separate addresses and
  // connections still hold.
  const bool blocked =
      ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(blocker, 1) == 0;

  FakeRobot second;
  EXPECT_NE(second.ip(), first.ip());
  if (blocked) {
    EXPECT_NE(second.ip(), next);
  }
  ::close(blocker);

  // Both robots serve the same port number, so only the address decides which of them gets this
  // connection.
  FrameClient client(19204, second.ip());
  ASSERT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(1021), ""));
  // A successful send only means the kernel took the bytes. Waiting for the recorded frame makes
  // sure the robot has accepted the connection before the counts are read.
  ASSERT_TRUE(second.waitForFrames(19204, 1));
  EXPECT_EQ(second.connections(19204), 1);
  EXPECT_EQ(first.connections(19204), 0);
}

TEST(FakeRobot, AnswersByScriptAndRecordsEveryFrame) {
  FakeRobot robot;
  // A one-time answer goes before the standing answer of its type, and the any-type answer serves
  // types without one of their own. So 2022 gives 7, then 0, and 2003 falls through to the last
  // script.
  robot.answerOnce(19205, 2022, FakeRobot::Answer::json(R"({"ret_code":7})"));
  robot.answer(19205, 2022, FakeRobot::Answer::json(R"({"ret_code":0})"));
  robot.answer(19205, FakeRobot::kAnyType, FakeRobot::Answer::json(R"({"any":1})"));

  FrameClient client(19205, robot.ip());
  struct Step {
    uint16_t type;
    std::string request;
    std::string answer;
  };
  const Step steps[] = {{2022, R"({"map_name":"m1"})", R"({"ret_code":7})"},
                        {2022, R"({"map_name":"m2"})", R"({"ret_code":0})"},
                        {2003, "", R"({"any":1})"}};
  for (const auto& s : steps) {
    qlm::ProtocolHeader request = qlm::ProtocolHeader::request(s.type);
    request.number = 42;
    ASSERT_TRUE(client.sendFrame(request, s.request));
    qlm::ProtocolHeader header;
    std::string body;
    ASSERT_TRUE(client.readFrame(header, body));
    EXPECT_EQ(body, s.answer);
    EXPECT_EQ(header.type, s.type);
    EXPECT_EQ(header.number, 42);
  }
  const auto frames = robot.frames(19205);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].header.type, steps[i].type);
    EXPECT_EQ(frames[i].body, steps[i].request);
    EXPECT_EQ(frames[i].connection, 1);
    if (i > 0) {
      // Equal times are allowed, since two frames may arrive within one reading of the clock.
      EXPECT_GE(frames[i].arrived, frames[i - 1].arrived);
    }
  }
}

TEST(FakeRobot, RefusedPortServesAgainWhenAsked) {
  FakeRobot robot;
  robot.refuse(19206);
  // The client connects in its constructor, so a refused port shows as an exception there and not
  // as a failed send.
  EXPECT_THROW(FrameClient(19206, robot.ip()), std::runtime_error);
  robot.serve(19206);
  FrameClient client(19206, robot.ip());
  ASSERT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(3001), ""));
  ASSERT_TRUE(robot.waitForFrames(19206, 1));
  // The refused attempt is not counted: the first connection after serving resumes is number 1.
  EXPECT_EQ(robot.connections(19206), 1);
}

TEST(FakeRobot, PushPortStreamsAtTheRecipeIntervalAndOnDemand) {
  FakeRobot robot;
  robot.setPushMessage(R"({"vehicle_id":"A"})");
  FrameClient client(FakeRobot::kPushPort, robot.ip());
  ASSERT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(FakeRobot::kRecipeType), R"({"interval":20})"));

  qlm::ProtocolHeader header;
  std::string body;
  ASSERT_TRUE(client.readFrame(header, body));
  EXPECT_EQ(body, "{}") << "the recipe's reply comes first";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.readFrame(header, body));
    EXPECT_EQ(body, R"({"vehicle_id":"A"})");
  }

  robot.setPushMessage("");
  EXPECT_EQ(robot.push(R"({"now":1})"), 1u);
  // Periodic pushes queued before the change may still come first.
  do {
    ASSERT_TRUE(client.readFrame(header, body));
  } while (body != R"({"now":1})");
  // Three periodic pushes and the one on demand have been read, which makes 4. More may have been
  // sent in between, so the figure is a lower bound.
  EXPECT_GE(robot.pushes(), 4);
  // Only frames from the client are recorded: the recipe is there, the pushes are not.
  ASSERT_EQ(robot.frames(FakeRobot::kPushPort).size(), 1u);
  EXPECT_EQ(robot.frames(FakeRobot::kPushPort)[0].header.type, FakeRobot::kRecipeType);
}

TEST(FakeRobot, HeldAnswerWaitsForReleaseAndClosingKeepsTheLastFrames) {
  FakeRobot robot;
  robot.answerOnce(19207, FakeRobot::kAnyType, FakeRobot::Answer::held(R"({"held":1})"));
  FrameClient client(19207, robot.ip());
  ASSERT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(4100), "{}"));
  ASSERT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(4101), "{}"));
  // Both requests must have arrived before the release, or the comparison of times below would
  // depend on chance.
  ASSERT_TRUE(robot.waitForFrames(19207, 2));
  const auto released = robot.release(19207);
  qlm::ProtocolHeader header;
  std::string body;
  ASSERT_TRUE(client.readFrame(header, body));
  EXPECT_EQ(body, R"({"held":1})");
  ASSERT_TRUE(client.readFrame(header, body));
  EXPECT_EQ(body, "{}") << "the later answer waited behind the held one";
  // The second request was recorded while the first answer was still held, so holding an answer
  // does not stop the robot from reading.
  EXPECT_LT(robot.frames(19207)[1].arrived, released);

  robot.closeConnections(19207);
  EXPECT_EQ(robot.openConnections(19207), 0);
  // The client reports a closed connection as a failed read.
  EXPECT_FALSE(client.readFrame(header, body));

  // A frame and the close right behind it often arrive together: the frame
  // still counts.
  for (int i = 0; i < 20; ++i) {
    FrameClient brief(19210, robot.ip());
    ASSERT_TRUE(brief.sendFrame(qlm::ProtocolHeader::request(1000), "{}"));
    brief.close();
  }
  // Each brief connection sends one frame, so the count reaches 20 only if no close swallowed a
  // frame.
  EXPECT_TRUE(robot.waitForFrames(19210, 20));
}
