// The status stream of the real robot record against a fake robot: the
// recipe on the wire, the status rebuilt from pushes, the vehicle-id watch,
// reconnecting and showing a lost or silent robot disconnected, pushes that
// cannot be used, long push intervals and teardown during the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <google/protobuf/util/json_util.h>

#include "real_robot.h"
#include "support/fake_robot.h"
#include "support/link_test_support.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using qlm_test::endsWith;
using qlm_test::FakeRobot;
using qlm_test::LogCapture;
using qlm_test::paramText;
using qlm_test::pushedMessage;
using qlm_test::recordLines;
using vyr::real_robot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kConnectLines = "vyr::real_robot::connectPushPort";
constexpr const char* kReadLines = "vyr::real_robot::readPushMessage";
constexpr const char* kFailureLines = "vyr::real_robot::logPushFailure";

// The two lines of every failed connection attempt or read: the
// connection line with state 0, then the error with the robot's address.
size_t failures(const LogCapture& log) { return recordLines(log, kFailureLines).size() / 2; }

std::string failureText(const char* what, boost::system::error_code code, const std::string& ip) {
  return std::string(what) + ": " + code.message() + " (" + ip + ":19301)";
}

bool connected(const real_robot& robot) { return robot.getRobotStatus().connection_status() == 1; }

// The status a record shows while its robot is not connected.
void expectResetStatus(const qlm::protocol::vyr::Message_RobotStatus& status, const std::string& ip) {
  EXPECT_EQ(status.uuid(), "AMB-01");
  EXPECT_EQ(status.connection_status(), 0u);
  ASSERT_EQ(status.params_size(), 1);
  EXPECT_EQ(status.params(0).key(), "ip");
  EXPECT_EQ(status.params(0).string_value(), ip);
}

// Polls the status until it shows the robot disconnected; the number of
// failures logged by then, or -1 when it never did within the deadline. The
// status is read first: the lines of the failures before a reset are written
// before it, so a count taken after seeing the reset includes them all.
int failuresWhenShownDisconnected(const real_robot& robot, const LogCapture& log) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (!connected(robot)) return static_cast<int>(failures(log));
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

}  // namespace

TEST(RealRobotStream, RecipeIsTheFirstFrameOnThePushPortAndItsReplyIsLogged) {
  FakeRobot fake;
  fake.setPushMessage(pushedMessage("AMB-01"));
  fake.answer(FakeRobot::kPushPort, FakeRobot::kRecipeType,
              FakeRobot::Answer::json("{\"ret_code\":0,\"note\":\"ger\xC3\xA4t\"}"));
  const std::string ip = fake.ip();
  LogCapture log;
  real_robot robot("AMB-01", ip, 100, qlm_test::shortLinkTimings());
  ASSERT_TRUE(fake.waitForFrames(FakeRobot::kPushPort, 1));

  const auto first = fake.frames(FakeRobot::kPushPort).front();
  EXPECT_EQ(first.connection, 1);
  const auto head = first.header.encode();
  EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.end()),
            (std::vector<uint8_t>{0x5A, 1, 0, 1, 0, 0, 0x01, 0x3A, 0x24, 0x54, 0x24, 0x54, 0, 0, 0, 0xFF}));
  EXPECT_EQ(first.body, qlm_test::recipeFor100ms());

  const std::string reply = "[AMB-01][sendRecipe|receiveJson|{\"note\":\"ger\\u00e4t\",\"ret_code\":0}]";
  ASSERT_TRUE(qlm_test::waitUntil([&] { return !log.containing("|receiveJson|").empty(); })) << log.text();
  EXPECT_EQ(recordLines(log, "vyr::real_robot::sendRecipe"),
            (std::vector<std::string>{"[AMB-01][sendRecipe|sendJson|" + qlm_test::recipeFor100ms() + "]", reply}));
  EXPECT_EQ(log.messages(boost::log::trivial::warning).back(), reply);

  const auto connectLines = recordLines(log, kConnectLines);
  ASSERT_EQ(connectLines.size(), 2u) << log.text();
  EXPECT_EQ(connectLines[0].rfind("[AMB-01][TCPConnection|1|", 0), 0u) << connectLines[0];
  EXPECT_TRUE(endsWith(connectLines[0], "|" + ip + "|19301]")) << connectLines[0];
  EXPECT_EQ(connectLines[1].rfind("[Text][native handler: ", 0), 0u) << connectLines[1];
  EXPECT_TRUE(endsWith(connectLines[1], " has connected to: " + ip + " with port: 19301]")) << connectLines[1];
}

TEST(RealRobotStream, PushRebuildsTheStatusUnderTheRecordsIdentity) {
  FakeRobot fake;
  const std::string ip = fake.ip();
  LogCapture log;  // outlives the record, whose thread logs until it ends
  // Pushes come on demand only; each is awaited for two intervals.
  real_robot robot("AMB-01", ip, 1000, qlm_test::shortLinkTimings());
  ASSERT_TRUE(fake.waitForFrames(FakeRobot::kPushPort, 1));

  const nlohmann::json internal = {
      {"uuid", "someone else"},
      {"connection_status", 0},
      {"battery", {{"percetage", 0.62}}},
      {"header", {{"seq", 7}}},
      {"localization", {{"x", 1.5}, {"y", -2.25}}},
      {"current_map", "m1"},
      // Sorted between the known members: a conversion stopping at it would
      // lose "header", "localization" and "params".
      {"future_member", {{"a", 1}}},
      {"params", {{{"key", "robot_own"}, {"string_value", "x"}}}},
  };
  nlohmann::json message = {{"vehicle_id", "AMB-01"}, {"emergency", false}, {"vx", 0.5},
                            {"model", "AMB-300"},    {"maps", {"m1", "m2"}}, {"unlisted", 1},
                            {"internal_message", internal}};
  message["robot_note"] = "ger\xC3\xA4t";
  log.clear();
  ASSERT_EQ(fake.push(message.dump()), 1u);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return connected(robot); }));

  const auto status = robot.getRobotStatus();
  EXPECT_EQ(status.uuid(), "AMB-01");
  EXPECT_DOUBLE_EQ(status.battery().percetage(), 0.62);
  EXPECT_EQ(status.header().seq(), 7u);
  EXPECT_DOUBLE_EQ(status.localization().y(), -2.25);
  EXPECT_EQ(status.current_map(), "m1");

  // The robot's own parameters, "ip", then every recipe field but the
  // status itself, in recipe order.
  std::vector<std::pair<std::string, std::string>> expected = {{"robot_own", "x"}, {"ip", ip}};
  const auto recipe = nlohmann::json::parse(qlm_test::recipeFor100ms());
  for (const auto& name : recipe["included_fields"]) {
    if (name == "internal_message") continue;
    expected.emplace_back(name.get<std::string>(), "null");
  }
  const std::vector<std::pair<std::string, std::string>> present = {
      {"vehicle_id", "\"AMB-01\""}, {"emergency", "false"},        {"vx", "0.5"},
      {"model", "\"AMB-300\""},     {"maps", "[\"m1\",\"m2\"]"}, {"robot_note", "\"ger\\u00e4t\""}};
  for (const auto& p : present)
    for (auto& e : expected)
      if (e.first == p.first) e.second = p.second;
  ASSERT_EQ(expected.size(), 27u);
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& p : status.params()) actual.emplace_back(p.key(), p.string_value());
  EXPECT_EQ(actual, expected);

  // The delay the record shows is the one it logged for this message.
  const auto lines = recordLines(log, kReadLines);
  ASSERT_GE(lines.size(), 3u) << log.text();
  EXPECT_EQ(lines[0], "[AMB-01][networkDelay|" + std::to_string(robot.getNetworkDelay()) + "]");
  EXPECT_EQ(lines[1], "[internal_message debug][AMB-01|{\"seq\":7}|{\"x\":1.5,\"y\":-2.25}]");
  EXPECT_EQ(lines[2].rfind("[AMB-01][TCPConnection|2|", 0), 0u) << lines[2];
  EXPECT_EQ(robot.getErrorMsg(), "");
}

// The record the link built before it read statuses straight from the
// parsed message: the status converted from its text by the protobuf JSON
// parser, then the record's identity, "ip" and the recipe fields, each as
// compact ASCII JSON or "null".
qlm::protocol::vyr::Message_RobotStatus referenceRecord(const std::string& vehicleId, const std::string& ip,
                                                        const nlohmann::json& message) {
  const auto ascii = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  qlm::protocol::vyr::Message_RobotStatus out;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  (void)google::protobuf::util::JsonStringToMessage(ascii(message.at("internal_message")), &out, options);
  out.set_uuid(vehicleId);
  out.set_connection_status(1);
  auto* ipParam = out.add_params();
  ipParam->set_key("ip");
  ipParam->set_string_value(ip);
  const auto recipe = nlohmann::json::parse(qlm_test::recipeFor100ms());
  for (const auto& name : recipe["included_fields"]) {
    if (name == "internal_message") continue;
    auto* param = out.add_params();
    param->set_key(name.get<std::string>());
    param->set_string_value(message.contains(name) ? ascii(message[name.get<std::string>()]) : "null");
  }
  return out;
}

// Pushes of every shape, one after the other on one record (rich after
// sparse, read straight and through the parser), each give the record the
// link built before.
TEST(RealRobotStream, EveryPushGivesTheRecordOfTheParsersReading) {
  FakeRobot fake;
  const std::string ip = fake.ip();
  LogCapture log;
  // Pushes come on demand only; each is awaited for two intervals.
  real_robot robot("AMB-01", ip, 1000, qlm_test::shortLinkTimings());
  ASSERT_TRUE(fake.waitForFrames(FakeRobot::kPushPort, 1));

  const nlohmann::json rich = {
      {"header", {{"frame_id", "base"}, {"data_nsec", 1700000000123456789ull}}},
      {"localization", {{"x", 12.5}, {"y", -3.25}, {"angle", 1.5707}, {"confidence", 0.97}}},
      {"moves_status",
       {{"task_status", "RUNNING"},
        {"closest_target", "LM12"},
        {"task_status_package", {{"source_name", "LM11"}, {"task_status_list", {{{"task_id", "t1"}, {"status", 2}}}}}}}},
      {"battery", {{"percetage", 0.76}, {"is_charging", true}}},
      {"current_map", "\xE5\x9C\xB0\xE5\x9B\xBE"},
      {"errors", R"([{"desc":"laser blocked","times":2,"52001":1700000000}])"},
      {"do", {{{"id", 1}, {"status", true}}, {{"id", 2}}}},
      {"params", {{{"key", "robot_own"}, {"string_value", "x"}}, {{"key", "second"}, {"string_value", "y"}}}},
      {"future_member", {{"a", {1, 2}}}}};
  nlohmann::json recipeFields = {{"vehicle_id", "AMB-01"}, {"emergency", false}, {"vx", 0.5},
                                 {"odo", 12345.6},         {"model", "AMB-300"}, {"maps", {"m1", "m2"}},
                                 {"robot_note", "ger\xC3\xA4t"}, {"arm_info", {{"joints", {1.5, -2}}}}};
  std::vector<std::pair<std::string, nlohmann::json>> pushes;
  pushes.emplace_back("rich", recipeFields);
  pushes.back().second["internal_message"] = rich;
  pushes.emplace_back("sparse after rich", nlohmann::json{{"vehicle_id", "AMB-01"},
                                                          {"internal_message", {{"localization", {{"x", 1}}}}}});
  pushes.emplace_back("rich again", pushes[0].second);
  pushes.back().second["internal_message"]["localization"]["x"] = -7.75;
  pushes.emplace_back("a null: the parser's reading", pushes[0].second);
  pushes.back().second["internal_message"]["current_map"] = nullptr;
  pushes.emplace_back("a number as text: the parser's reading", pushes[0].second);
  pushes.back().second["internal_message"]["battery"]["percetage"] = "0.5";
  pushes.emplace_back("refused by the parser", pushes[0].second);
  pushes.back().second["internal_message"]["localization"]["x"] = "far";
  pushes.emplace_back("camel-case names", nlohmann::json{{"vehicle_id", "AMB-01"},
                                                          {"internal_message",
                                                           {{"currentMap", "m2"}, {"movesStatus", {{"closestTarget", "A"}}}}}});
  for (size_t i = 0; i < pushes.size(); ++i) {
    nlohmann::json message = pushes[i].second;
    message["time"] = i;  // every push differs from the one before
    const auto expected = referenceRecord("AMB-01", ip, message).SerializeAsString();
    ASSERT_EQ(fake.push(message.dump()), 1u) << pushes[i].first;
    EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.getRobotStatus().SerializeAsString() == expected; }))
        << pushes[i].first << "\nrecord:\n"
        << robot.getRobotStatus().DebugString() << "reference:\n"
        << referenceRecord("AMB-01", ip, message).DebugString();
  }
}

TEST(RealRobotStream, VehicleIdMismatchIsReportedOnceAndClearedWhenTheIdComesBack) {
  FakeRobot fake;
  // Pushes come on demand only; each is awaited for two intervals.
  real_robot robot("AMB-01", fake.ip(), 1000, qlm_test::shortLinkTimings());
  ASSERT_TRUE(fake.waitForFrames(FakeRobot::kPushPort, 1));

  const std::string mismatch = "old: AMB-01, now: B, please change back!";
  struct Step {
    const char* name;
    nlohmann::json vehicleId;  // null: the message has none
    std::string param;         // the status parameter "vehicle_id" afterwards
    std::string errorMsg;
  };
  const Step steps[] = {
      {"not a text, no mismatch yet", 5, "5", ""},
      {"another id", "B", "\"B\"", mismatch},
      {"a third id changes nothing", "C", "\"C\"", mismatch},
      {"not a text changes nothing", 5, "5", mismatch},
      {"missing changes nothing", nullptr, "null", mismatch},
      {"the record's id clears it", "AMB-01", "\"AMB-01\"", ""},
  };
  int sequence = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A map name of its own tells when this message has been applied.
    const std::string map = "m" + std::to_string(++sequence);
    nlohmann::json message = {{"internal_message", {{"current_map", map}}}};
    if (!s.vehicleId.is_null()) message["vehicle_id"] = s.vehicleId;
    ASSERT_EQ(fake.push(message.dump()), 1u);
    ASSERT_TRUE(qlm_test::waitUntil([&] { return robot.getRobotStatus().current_map() == map; }));
    const auto status = robot.getRobotStatus();
    EXPECT_EQ(status.uuid(), "AMB-01");
    EXPECT_EQ(status.connection_status(), 1u);
    EXPECT_EQ(paramText(status, "vehicle_id"), s.param);
    EXPECT_EQ(robot.getErrorMsg(), s.errorMsg);
  }
}

TEST(RealRobotStream, UnreachableRobotIsTriedOncePerRetryPeriodAndShownDisconnected) {
  FakeRobot fake;
  fake.refuse(FakeRobot::kPushPort);
  const std::string ip = fake.ip();
  const auto timings = qlm_test::shortLinkTimings();
  LogCapture log;
  const auto start = Clock::now();
  real_robot robot("AMB-01", ip, 100, timings);

  ASSERT_TRUE(qlm_test::waitUntil([&] { return failures(log) >= 3; })) << log.text();
  // Each attempt's lines come once its retry period is over.
  EXPECT_GE(Clock::now() - start, 3 * timings.retry);
  const auto lines = recordLines(log, kFailureLines);
  const std::string refused =
      failureText("vyr core --> qlm connection internal error", boost::asio::error::connection_refused, ip);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(lines[i], "[AMB-01][TCPConnection|0|0|0|0|" + ip + "|19301]");
    EXPECT_EQ(lines[i + 1], refused);
  }
  expectResetStatus(robot.getRobotStatus(), ip);
  EXPECT_EQ(robot.getNetworkDelay(), 0);
}

// The read failure is the first failure; the status stays live through the
// next four attempts and is reset when the fifth begins.
TEST(RealRobotStream, LostRobotKeepsItsLastStatusUntilTheFifthAttempt) {
  FakeRobot fake;
  fake.setPushMessage(pushedMessage("AMB-01", {{"current_map", "m1"}}));
  const std::string ip = fake.ip();
  LogCapture log;  // outlives the record, whose thread logs until it ends
  real_robot robot("AMB-01", ip, 100, qlm_test::shortLinkTimings());
  nlohmann::json answer;
  ASSERT_TRUE(robot.sendRobotCMD(qlm_test::robotCommand(19204, 1000, ""), answer));
  ASSERT_TRUE(qlm_test::waitUntil([&] { return connected(robot); }));

  log.clear();
  fake.refuse(FakeRobot::kPushPort);
  fake.closeConnections(FakeRobot::kPushPort);

  const int shownAt = failuresWhenShownDisconnected(robot, log);
  EXPECT_GE(shownAt, 5) << log.text();
  expectResetStatus(robot.getRobotStatus(), ip);
  const auto lines = recordLines(log, kFailureLines);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], failureText("vyr core --> qlm read error", boost::asio::error::eof, ip));
  EXPECT_EQ(lines[3],
            failureText("vyr core --> qlm connection internal error", boost::asio::error::connection_refused, ip));
  // The read failure dropped the command connection.
  EXPECT_EQ(log.containing("[clear all TCP connections start][AMB-01|" + ip + "]").size(), 1u);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return fake.openConnections(19204) == 0; }));

  // Back on the network, the robot streams again.
  fake.serve(FakeRobot::kPushPort);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.getRobotStatus().current_map() == "m1"; }));
}

// The robot takes every recipe but pushes nothing: each cycle ends in a read
// time-out, and the robot is shown disconnected like any lost robot.
TEST(RealRobotStream, RobotSilentAfterTheRecipeIsShownDisconnectedFromTheFifthAttempt) {
  FakeRobot fake;
  fake.setPushMessage(pushedMessage("AMB-01"));
  const std::string ip = fake.ip();
  LogCapture log;  // outlives the record, whose thread logs until it ends
  real_robot robot("AMB-01", ip, 100, qlm_test::shortLinkTimings());
  ASSERT_TRUE(qlm_test::waitUntil([&] { return connected(robot); }));

  log.clear();
  fake.setPushMessage("");
  const int shownAt = failuresWhenShownDisconnected(robot, log);
  EXPECT_GE(shownAt, 5) << log.text();
  expectResetStatus(robot.getRobotStatus(), ip);
  const auto lines = recordLines(log, kFailureLines);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], failureText("vyr core --> qlm read timeout", boost::asio::error::operation_aborted, ip));
  EXPECT_GE(fake.connections(FakeRobot::kPushPort), 5);
}

// Messages the stream cannot use, and a recipe reply that is not JSON: the
// thread lives on, the status stays as it was, and the stream goes on on the
// same connection or, after a broken frame, on a new one.
TEST(RealRobotStream, UnusablePushesLeaveTheStatusAndTheThreadAlive) {
  const std::string deep = "{\"internal_message\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::function<void(FakeRobot&)> beforeRecord;
    std::function<void(FakeRobot&)> act;
    std::string line;  // the line that shows the case was met; ends in "..." for a prefix
    bool reconnects;
  };
  const Case cases[] = {
      {"not JSON", [](FakeRobot&) {}, [](FakeRobot& f) { f.pushRaw(FakeRobot::frameBytes(9300, "not json")); },
       "[AMB-01][receive robot data error|body is not usable JSON: [json.exception.parse_error...", false},
      {"an array", [](FakeRobot&) {}, [](FakeRobot& f) { f.push("[]"); },
       "[AMB-01][receive robot data error|body is not a JSON object: []]", false},
      {"internal_message a text", [](FakeRobot&) {},
       [](FakeRobot& f) { f.push(R"({"vehicle_id":"AMB-01","internal_message":"x"})"); },
       "[AMB-01][receive robot data error|internal_message is not a JSON object: \"x\"]", false},
      {"internal_message null", [](FakeRobot&) {},
       [](FakeRobot& f) { f.push(R"({"vehicle_id":"AMB-01","internal_message":null})"); },
       "[Text][robot AMB-01 don't have internal_message data in 19301, please update robot]", false},
      {"nested too deep", [](FakeRobot&) {}, [&](FakeRobot& f) { f.push(deep); },
       "[AMB-01][receive robot data error|body is not usable JSON: nested deeper than 128 levels]", false},
      {"recipe reply not JSON",
       [](FakeRobot& f) {
         f.answerOnce(FakeRobot::kPushPort, FakeRobot::kRecipeType, FakeRobot::Answer::json("not json"));
       },
       [](FakeRobot&) {}, "[AMB-01][sendRecipe|receiveJson|reply is not JSON: [json.exception.parse_error...", false},
      {"length 0xFFFFFFFF", [](FakeRobot&) {},
       [](FakeRobot& f) {
         auto header = qlm::ProtocolHeader::request(9300);
         header.length = 0xFFFFFFFFu;
         const auto bytes = header.encode();
         f.pushRaw(std::string(bytes.begin(), bytes.end()));
       },
       "vyr core --> qlm frame too long...", true},
      {"half a frame, then silence", [](FakeRobot&) {},
       [](FakeRobot& f) {
         f.setPushMessage("");
         const std::string frame = FakeRobot::frameBytes(9300, pushedMessage("AMB-01"));
         f.pushRaw(frame.substr(0, frame.size() - 10));
       },
       "vyr core --> qlm read timeout...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot fake;
    c.beforeRecord(fake);
    fake.setPushMessage(pushedMessage("AMB-01", {{"current_map", "before"}}));
    LogCapture log;
    real_robot robot("AMB-01", fake.ip(), 100, qlm_test::shortLinkTimings());
    ASSERT_TRUE(qlm_test::waitUntil([&] { return connected(robot); }));

    c.act(fake);
    const bool prefix = endsWith(c.line, "...");
    const std::string part = prefix ? c.line.substr(0, c.line.size() - 3) : c.line;
    ASSERT_TRUE(qlm_test::waitUntil([&] {
      for (const auto& l : log.lines())
        if (prefix ? l.message.rfind(part, 0) == 0 : l.message == part) return true;
      return false;
    })) << log.text();
    const auto status = robot.getRobotStatus();
    EXPECT_EQ(status.connection_status(), 1u);
    EXPECT_EQ(status.current_map(), "before");

    fake.setPushMessage(pushedMessage("AMB-01", {{"current_map", "after"}}));
    EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.getRobotStatus().current_map() == "after"; })) << log.text();
    EXPECT_EQ(fake.connections(FakeRobot::kPushPort), c.reconnects ? 2 : 1);
    EXPECT_EQ(failures(log), c.reconnects ? 1u : 0u) << log.text();
    EXPECT_TRUE(log.containing("status thread ended").empty());
  }
}

// A robot asked to push every 5 s is awaited longer than the usual read
// deadline of 3 s.
TEST(RealRobotStream, LongPushIntervalIsAwaitedWithoutTimeouts) {
  FakeRobot fake;
  fake.setPushMessage(pushedMessage("AMB-01"));
  LogCapture log;
  real_robot robot("AMB-01", fake.ip(), 5000);

  const auto reads = [&] { return log.containing("][networkDelay|").size(); };
  ASSERT_TRUE(qlm_test::waitUntil([&] { return reads() >= 2; }, 30s)) << log.text();
  EXPECT_EQ(failures(log), 0u) << log.text();
  EXPECT_EQ(fake.connections(FakeRobot::kPushPort), 1);
  EXPECT_TRUE(connected(robot));
  // Ends the wait for the next push, so the record goes at once.
  robot.requestStop();
  fake.closeConnections(FakeRobot::kPushPort);
}

// A long retry period shows whether teardown waits for the stream's pauses.
TEST(RealRobotStream, DestroyingARecordDuringTheConnectPhaseReturnsWithinOneDeadline) {
  vyr::LinkTimings timings = qlm_test::shortLinkTimings();
  timings.retry = 60s;
  struct Case {
    const char* name;
    std::function<void(FakeRobot&)> arrange;
    // Holds once the status thread is inside the phase.
    std::function<bool(FakeRobot&, const LogCapture&)> inside;
  };
  const Case cases[] = {
      {"pausing after a refused connect", [](FakeRobot& f) { f.refuse(FakeRobot::kPushPort); },
       [](FakeRobot&, const LogCapture& log) { return !log.containing("has disconnected (haven't connected)").empty(); }},
      {"awaiting the recipe reply",
       [](FakeRobot& f) {
         f.answer(FakeRobot::kPushPort, FakeRobot::kRecipeType, FakeRobot::Answer::silence());
       },
       [](FakeRobot& f, const LogCapture&) { return !f.frames(FakeRobot::kPushPort).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot fake;
    c.arrange(fake);
    LogCapture log;
    auto robot = std::make_unique<real_robot>("AMB-01", fake.ip(), 100, timings);
    ASSERT_TRUE(qlm_test::waitUntil([&] { return c.inside(fake, log); })) << log.text();

    const auto start = Clock::now();
    robot.reset();
    // One deadline of 1 s at most, far from the 60 s pause.
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(log.containing("[background thread stopped][AMB-01|" + fake.ip() + "]").size(), 1u);
  }
}

// A robot that leaves "maps" and "model_md5" out of its status holds no
// maps; the record says so once, not at every push.
TEST(RealRobotStream, ARobotWithoutMapsIsToldOfOnce) {
  FakeRobot fake;
  fake.setPushMessage(pushedMessage("AMB-01"));
  LogCapture log;
  real_robot robot("AMB-01", fake.ip(), 100, qlm_test::shortLinkTimings());
  ASSERT_TRUE(qlm_test::waitUntil([&] { return connected(robot); }));
  const int pushes = fake.pushes();
  ASSERT_TRUE(qlm_test::waitUntil([&] { return fake.pushes() > pushes + 5; }));
  EXPECT_EQ(log.containing("robot AMB-01 reports no maps, model_md5 in its status: taken as none").size(), 1u)
      << log.text();
}
