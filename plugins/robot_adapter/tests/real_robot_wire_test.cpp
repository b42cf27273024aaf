// Writing request frames and reading answers of the robot protocol against a
// fake robot: the wire bytes of requests, and how receiveJson reads split,
// packed, odd, empty, non-JSON, oversized and broken answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "real_robot.h"
#include "support/fake_robot.h"
#include "support/wait_until.h"

using qlm_test::FakeRobot;
using vyr::real_robot;
using vyr::network::asyn_client;
using namespace std::chrono_literals;

namespace {

// Keeps only the low 8 bits of each value, so entries have to lie in 0 to 255 to come out
// unchanged.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

boost::shared_ptr<asyn_client> connectTo(const FakeRobot& robot, uint16_t port) {
  auto client = boost::make_shared<asyn_client>();
  client->connect(robot.ip().c_str(), port, 2s);
  return client;
}

}  // namespace

// Bytes 4 to 7 of the expected headers hold the body length, high byte first, and the code stands
// twice, in bytes 8 to 9 and 10 to 11. For the push recipe, 314 gives 00 00 01 3A and 9300 gives
// 24 54.
TEST(RealRobotWire, SendJsonWritesTheHeaderAndBodyOfTheProtocol) {
  // The push recipe for an interval of 100 ms, 314 bytes.
  const std::string recipe =
      R"({"included_fields":["vehicle_id","emergency","soft_emc","brake","vx","vy","w","steer","odo",)"
      R"("today_odo","time","total_time","fork","roller","jack","model","version","dsp_version","robot_note",)"
      R"("model_md5","maps","arm_info","controller_temp","controller_humi","controller_voltage",)"
      R"("internal_message"],"interval":100})";
  // The push recipe's header below has this length written out as 01 3A, so a change to the text
  // must change both.
  ASSERT_EQ(recipe.size(), 314u);
  struct Case {
    const char* name;
    uint16_t port;
    uint32_t code;
    std::string body;
    std::vector<uint8_t> header;
  };
  // Two cases pin down edges: code 0x10BFA keeps only its low 16 bits, 0B FA, and the two-byte
  // UTF-8 body, a single character, has length 2.
  const Case cases[] = {
      {"empty map load query", 19204, 1022, "",
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 0, 0x03, 0xFE, 0x03, 0xFE, 0, 0, 0, 0xFF})},
      {"push recipe", 19301, 9300, recipe,
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0x01, 0x3A, 0x24, 0x54, 0x24, 0x54, 0, 0, 0, 0xFF})},
      {"code above 16 bits", 19206, 0x10BFA, R"({"a":1})",
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 7, 0x0B, 0xFA, 0x0B, 0xFA, 0, 0, 0, 0xFF})},
      {"length counts bytes", 19207, 4100, "\xC3\xA9",
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 2, 0x10, 0x04, 0x10, 0x04, 0, 0, 0, 0xFF})},
  };
  FakeRobot robot;
  // All cases share one fake robot, so each needs a port of its own; a repeated port would break
  // the check for exactly one frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connectTo(robot, c.port);
    real_robot::sendJson(client, vyr::ProtocolHeader::request(c.code), c.body, 2s);
    EXPECT_EQ(real_robot::receiveJson(client, 2s), nlohmann::json::object()) << "the fake robot's default answer";
    ASSERT_TRUE(robot.waitForFrames(c.port, 1));
    const auto frames = robot.frames(c.port);
    ASSERT_EQ(frames.size(), 1u);
    // The recorded frame holds a header object rather than raw bytes, so it is encoded again for
    // the comparison.
    const auto wire = frames[0].header.encode();
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.end()), c.header);
    EXPECT_EQ(frames[0].body, c.body);
  }
}

TEST(RealRobotWire, ReceiveJsonReadsWholeFramesAndFailsSafelyOnBadOnes) {
  const std::string good = FakeRobot::frameBytes(1, R"({"ret_code":0,"name":"m1"})");
  const std::string next = FakeRobot::frameBytes(2, R"({"next":true})");
  // Every header field but `length` is the robot's business.
  std::string odd = good;
  // Overwrites all of the 16 header bytes except the length in 4 to 7, which still has to match
  // the body. The values differ from byte to byte: index 0 becomes 0x11, index 14 becomes 0xFF,
  // and index 15 gives 0x110, cut to 0x10.
  for (size_t i : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) odd[i] = static_cast<char>(0x11 * (i + 1));

  enum class Kind { Value, BadFrame, SystemError };
  // The expected outcome of one receiveJson call; `kind` decides which of the other members are
  // compared.
  struct Read {
    Kind kind;
    nlohmann::json value;  // Value
    std::string text;      // SystemError: what() up to ": "
    boost::system::error_code code;
  };
  const Read goodValue{Kind::Value, nlohmann::json::parse(R"({"ret_code":0,"name":"m1"})"), "", {}};
  const Read nextValue{Kind::Value, nlohmann::json::parse(R"({"next":true})"), "", {}};
  const Read badFrame{Kind::BadFrame, nullptr, "", {}};
  // `reads` lists one outcome per call, in order, on the same connection. `closed` is the state
  // expected after the last of them.
  struct Case {
    const char* name;
    FakeRobot::Answer answer;
    std::vector<Read> reads;
    std::chrono::milliseconds timeout;
    bool closed;
  };
  // The split case cuts at 5 and 21, so the first segment ends inside the 16-byte header and the
  // second carries its rest plus 5 body bytes. In the three bad-frame cases the good frame behind
  // must still be read, which works only if the bad body was consumed whole. The oversized length
  // must fail as message_size, not as a timeout, although no body follows.
  const Case cases[] = {
      {"frame split over three segments",
       FakeRobot::Answer::segmentsOf({good.substr(0, 5), good.substr(5, 16), good.substr(21)}), {goodValue}, 2s,
       false},
      {"two frames in one segment, one per call", FakeRobot::Answer::raw(good + next), {goodValue, nextValue}, 2s,
       false},
      {"any sync, number and type", FakeRobot::Answer::raw(odd), {goodValue}, 2s, false},
      {"length 0, then the next frame", FakeRobot::Answer::raw(FakeRobot::frameBytes(1, "") + next),
       {badFrame, nextValue}, 2s, false},
      {"not JSON, then the next frame", FakeRobot::Answer::raw(FakeRobot::frameBytes(1, "not json") + next),
       {badFrame, nextValue}, 2s, false},
      {"number out of range, then the next frame", FakeRobot::Answer::raw(FakeRobot::frameBytes(1, "1e999") + next),
       {badFrame, nextValue}, 2s, false},
      {"length 0xFFFFFFFF", FakeRobot::Answer::lyingLength("", 0xFFFFFFFFu),
       {{Kind::SystemError, nullptr, "vyr core --> qlm frame too long", boost::asio::error::message_size}}, 2s,
       true},
      {"half a body, then silence", FakeRobot::Answer::halfFrame(R"({"ret_code":0,"name":"m1"})"),
       {{Kind::SystemError, nullptr, "vyr core --> qlm read timeout", boost::asio::error::operation_aborted}},
       300ms, true},
  };
  // Robot and client are made anew for each case, since some cases end with a closed connection
  // and each sets its own answer on 19204.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot robot;
    robot.answer(19204, FakeRobot::kAnyType, c.answer);
    auto client = connectTo(robot, 19204);
    // One request brings the whole scripted answer; further reads take the frames that follow in
    // it without sending again.
    real_robot::sendJson(client, vyr::ProtocolHeader::request(1022), "", 2s);
    for (const auto& r : c.reads) {
      const auto start = std::chrono::steady_clock::now();
      try {
        const nlohmann::json value = real_robot::receiveJson(client, c.timeout);
        // Reached only if nothing was thrown, so a case that expects an error fails here and shows
        // the value it got instead.
        EXPECT_EQ(r.kind, Kind::Value) << value.dump();
        EXPECT_EQ(value, r.value);
      } catch (const vyr::BadFrameError& e) {
        EXPECT_EQ(r.kind, Kind::BadFrame) << e.what();
        // rfind with position 0 is a prefix test: the message has to begin with the JSON library's
        // own exception text.
        EXPECT_EQ(std::string(e.what()).rfind("[json.exception.", 0), 0u) << e.what();
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(r.kind, Kind::SystemError) << e.what();
        EXPECT_EQ(e.code(), r.code);
        // Boost's system_error joins the given text and the code's message with ": ", so the whole
        // string can be compared.
        EXPECT_EQ(std::string(e.what()), r.text + ": " + r.code.message());
        // Only the timeout has a lower bound on its duration: the half frame must hold the read
        // for at least 300 ms, not fail early. The oversized length has no such bound.
        if (r.code == boost::asio::error::operation_aborted) {
          EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
        }
      }
    }
    // A frame with a bad body leaves the connection usable, while the oversized length and the
    // timeout must close it.
    EXPECT_EQ(client->socket().is_open(), !c.closed);
    if (c.closed) {
      // The robot's side has to see the close too, which can take a moment after the client's
      // socket is shut.
      EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.openConnections(19204) == 0; }));
    }
  }
}
