// Command requests of the real robot record against a fake robot: reused
// connections and the probe that replaces them, the failures and how the
// next request recovers, the frames the robot sees, one request at a time
// per port, clearing connections during an exchange, and reading status
// parameters.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "real_robot.h"
#include "support/fake_robot.h"
#include "support/log_capture.h"
#include "support/link_test_support.h"
#include "support/wait_until.h"
#include "utils/error_codes.h"

using qlm_test::endsWith;
using qlm_test::FakeRobot;
using qlm_test::LogCapture;
using qlm_test::recordLines;
using qlm_test::robotCommand;
using vyr::real_robot;
using namespace std::chrono_literals;

namespace {

// Passed to recordLines to pick the log lines of one method, so lines from other methods, such as
// those of the push stream, do not shift the indexes checked below.
constexpr const char* kSend = "vyr::real_robot::sendRobotCMD";
constexpr uint16_t kRequestFailed = real_robot::kRequestFailedError;

// The one instance is shared by the whole process, so an error raised in one test would still be
// there in the next.
qlm::ErrorCodes& errors() { return *qlm::ErrorCodes::Instance(); }

// Only the end of the connect line can be compared: it starts with a native handle that differs
// from run to run.
std::string connectedTail(const std::string& ip, uint16_t port) {
  return " has connected to: " + ip + " with port: " + std::to_string(port) + "]";
}

// A log sink that throws on the first record whose message starts with
// `prefix`: a failure that is no network error, raised in the middle of a
// request.
class ThrowingSink {
 public:
  // The core is global, so from here on the sink is offered the records of every thread. The
  // frontend is synchronous: consume runs inside the logging call, and what it throws comes out of
  // that log statement.
  explicit ThrowingSink(std::string prefix)
      : sink_(boost::make_shared<Sink>(boost::make_shared<Backend>(std::move(prefix)))) {
    boost::log::core::get()->add_sink(sink_);
  }
  // The core holds its own shared pointer, so without this the sink would outlive the object and
  // could still throw in a later test.
  ~ThrowingSink() { boost::log::core::get()->remove_sink(sink_); }

 private:
  // With synchronized feeding the frontend calls consume under its lock, so `thrown` needs no lock
  // of its own.
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    explicit Backend(std::string p) : prefix(std::move(p)) {}
    void consume(const boost::log::record_view& rec) {
      auto message = boost::log::extract<std::string>("Message", rec);
      if (thrown || !message || message->rfind(prefix, 0) != 0) return;
      // Set before the throw so that the sink fails only once. The line reporting the failure may
      // start with the same prefix, and it has to get through.
      thrown = true;
      throw std::runtime_error("sink failure");
    }
    std::string prefix;
    bool thrown = false;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Sink> sink_;
};

class RealRobotRequest : public ::testing::Test {
 protected:
  // Errors are cleared on both sides of a test because the instance outlives the fixture.
  void SetUp() override { errors().reset(); }
  void TearDown() override { errors().reset(); }

  // The defaults suit tests that care only about the exchange. The result is that of sendRobotCMD,
  // and `answer` is handed over as it is, so a test can see whether the call touched it.
  bool send(uint16_t port, nlohmann::json& answer, const std::string& body = "{}", int32_t code = 1000) {
    return robot->sendRobotCMD(robotCommand(port, code, body), answer);
  }
  // A record with the production deadlines, for answers the robot holds
  // back as long as a test needs.
  void usePatientRecord() {
    // The old record is destroyed first. A plain assignment would build the new one while the old
    // one still talks to the same fake robot.
    robot.reset();
    robot = std::make_unique<real_robot>("AMB-01", fake.ip(), 100);
  }

  // Declared before `robot`, so it exists when the record takes its address and is destroyed only
  // after the record is gone.
  FakeRobot fake;
  // The short timings let the cases where the robot stays silent run into their deadline quickly.
  std::unique_ptr<real_robot> robot =
      std::make_unique<real_robot>("AMB-01", fake.ip(), 100, qlm_test::shortLinkTimings());
};

}  // namespace

TEST_F(RealRobotRequest, ReusesAConnectionAndReplacesOneTheProbeRejects) {
  const std::string ip = fake.ip();
  nlohmann::json answer;
  {
    SCOPED_TRACE("first request connects, the next reuses");
    LogCapture log;
    // Only the first request gets this answer; the later ones get the fake's usual {}, which shows
    // that each call returned its own answer.
    fake.answerOnce(19204, FakeRobot::kAnyType, FakeRobot::Answer::json(R"({"n":1})"));
    ASSERT_TRUE(send(19204, answer));
    EXPECT_EQ(answer, nlohmann::json({{"n", 1}}));
    ASSERT_TRUE(send(19204, answer));
    EXPECT_EQ(answer, nlohmann::json::object());
    ASSERT_TRUE(send(19210, answer));
    ASSERT_TRUE(send(19210, answer));
    const auto lines = recordLines(log, kSend);
    ASSERT_EQ(lines.size(), 12u) << log.text();
    EXPECT_EQ(lines[0].rfind("[Text][native handler: ", 0), 0u) << lines[0];
    EXPECT_TRUE(endsWith(lines[0], connectedTail(ip, 19204))) << lines[0];
    EXPECT_EQ(lines[3], "[AMB-01][CMDClient|43]");
    EXPECT_EQ(lines[9], "[AMB-01][CMDClient|103]");
    EXPECT_EQ(fake.connections(19204), 1);
    EXPECT_EQ(fake.connections(19210), 1);

    // Request written, answer received: both endpoints, the answer compact.
    const auto frames = fake.frames(19204);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].connection, 1);
    const std::string written = lines[4];
    EXPECT_EQ(written.rfind("[AMB-01][sendRobotCMD|127.0.0.1:", 0), 0u) << written;
    EXPECT_TRUE(endsWith(written, "|" + ip + ":19204]")) << written;
    // The prefix "[AMB-01][sendRobotCMD|" has 22 characters. Dropping it and the closing bracket,
    // 23 in all, leaves the two endpoints, which must be the same in the answer's line.
    EXPECT_EQ(lines[2], "[AMB-01][receiveJson|" + lines[1].substr(22, lines[1].size() - 23) + "|{\"n\":1}]");
  }
  {
    SCOPED_TRACE("the robot closed the connection");
    // The record does not notice the close until its next request probes the connection, which
    // then reports end of file and connects anew.
    fake.closeConnections(19204);
    LogCapture log;
    ASSERT_TRUE(send(19204, answer));
    const auto lines = recordLines(log, kSend);
    ASSERT_GE(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "[AMB-01][CMDClient|42|" + boost::system::error_code(boost::asio::error::eof).message() + "]");
    EXPECT_TRUE(endsWith(lines[1], connectedTail(ip, 19204))) << lines[1];
    EXPECT_EQ(fake.connections(19204), 2);
  }
  {
    SCOPED_TRACE("the robot sent a stray byte after its answer");
    // The stray byte does not spoil the answer before it. It stays unread on the connection until
    // the next request's probe finds it, and the second scripted answer is for that request.
    fake.answerOnce(19204, FakeRobot::kAnyType, FakeRobot::Answer::strayByte(R"({"n":2})"));
    fake.answerOnce(19204, FakeRobot::kAnyType, FakeRobot::Answer::json(R"({"n":3})"));
    ASSERT_TRUE(send(19204, answer));
    EXPECT_EQ(answer, nlohmann::json({{"n", 2}}));
    LogCapture log;
    ASSERT_TRUE(send(19204, answer));
    EXPECT_EQ(answer, nlohmann::json({{"n", 3}}));
    const auto lines = recordLines(log, kSend);
    ASSERT_GE(lines.size(), 2u) << log.text();
    // The probe's read succeeded, hence "no error", but data before a request means the stream is
    // out of step. Reusing it would take the stray byte for the start of the next answer.
    EXPECT_EQ(lines[0], "[AMB-01][CMDClient|41|no error]");
    EXPECT_TRUE(endsWith(lines[1], connectedTail(ip, 19204))) << lines[1];
    EXPECT_EQ(fake.connections(19204), 3);
  }
}

TEST_F(RealRobotRequest, FailuresAreReportedAndTheNextRequestRecovers) {
  const std::string ip = fake.ip();
  const std::string timeout = "vyr core --> qlm read timeout: " +
                              boost::system::error_code(boost::asio::error::operation_aborted).message();
  // What the request after the failure does: nothing to check for an unknown port, a new
  // connection after a network failure, the same connection when the frame was read whole.
  enum class Next { NoConnection, Reconnects, Reuses };
  struct Case {
    const char* name;
    int32_t port;
    std::function<void()> arrange;
    bool result;
    nlohmann::json answer;  // after the call; it holds {"old":1} before
    bool raised;            // 53201 raised afterwards (raised before every call)
    std::string line;       // the last line of the call, or its start when it ends in "..."
    Next next;
  };
  const nlohmann::json old = {{"old", 1}};
  const auto empty = nlohmann::json::object();
  // Three outcomes: an unknown port leaves the caller's answer alone, a network failure returns
  // false with {} and raises 53201, and an unparsable answer still counts as a completed request,
  // true with {}. 53201 is clear after an unknown port too.
  const Case cases[] = {
      {"push port", 19301, [] {}, false, old, false, "AMB-01 unknown port 19301", Next::NoConnection},
      {"port without a request slot", 19208, [] {}, false, old, false, "AMB-01 unknown port 19208",
       Next::NoConnection},
      {"port 0", 0, [] {}, false, old, false, "AMB-01 unknown port 0", Next::NoConnection},
      {"refused connect", 19205, [&] { fake.refuse(19205); }, false, empty, true,
       "vyr core --> qlm connection internal error: " +
           boost::system::error_code(boost::asio::error::connection_refused).message() + " (" + ip + ":19205)",
       Next::Reconnects},
      {"silence after the request", 19206,
       [&] { fake.answerOnce(19206, FakeRobot::kAnyType, FakeRobot::Answer::silence()); }, false, empty, true,
       timeout + " (" + ip + ":19206)", Next::Reconnects},
      {"length beyond the bytes sent", 19207,
       [&] { fake.answerOnce(19207, FakeRobot::kAnyType, FakeRobot::Answer::lyingLength("{}", 100)); }, false,
       empty, true, timeout + " (" + ip + ":19207)", Next::Reconnects},
      {"answer that is not JSON", 19210,
       [&] { fake.answerOnce(19210, FakeRobot::kAnyType, FakeRobot::Answer::raw(FakeRobot::frameBytes(1, "x"))); },
       true, empty, false, "|answer is not JSON: [json.exception.parse_error...", Next::Reuses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Raised before the call, so finding it clear afterwards proves that the call cleared it.
    errors().setError(kRequestFailed, "");
    nlohmann::json answer = old;
    LogCapture log;
    EXPECT_EQ(send(static_cast<uint16_t>(c.port), answer), c.result);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(errors().errorExists(kRequestFailed), c.raised);
    if (c.raised) {
      EXPECT_EQ(errors().errors().at(kRequestFailed).text(), "");
    }
    const auto lines = recordLines(log, kSend);
    ASSERT_FALSE(lines.empty()) << log.text();
    // The text is searched for inside the line, not at its start, because the endpoints with their
    // changing local port come before it.
    if (endsWith(c.line, "...")) {
      const std::string part = c.line.substr(0, c.line.size() - 3);
      EXPECT_NE(lines.back().find(part), std::string::npos) << lines.back();
      EXPECT_EQ(lines.back().rfind("[AMB-01][receiveJson|", 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(log.messages(boost::log::trivial::error).back(), lines.back());

    if (c.next == Next::NoConnection) continue;
    // Undoes the refusal set up by the case, or the next request could not connect either.
    if (c.port == 19205) fake.serve(19205);
    // Counted after the failed call, so only the next request can add to it. In the silence case
    // it goes from 1 to 2.
    const int before = fake.connections(static_cast<uint16_t>(c.port));
    LogCapture nextLog;
    EXPECT_TRUE(send(static_cast<uint16_t>(c.port), answer));
    EXPECT_EQ(answer, empty);
    EXPECT_FALSE(errors().errorExists(kRequestFailed));
    const auto nextLines = recordLines(nextLog, kSend);
    ASSERT_FALSE(nextLines.empty()) << nextLog.text();
    if (c.next == Next::Reconnects) {
      // A closed client is replaced without a probe line.
      EXPECT_TRUE(endsWith(nextLines[0], connectedTail(ip, static_cast<uint16_t>(c.port)))) << nextLines[0];
      EXPECT_EQ(fake.connections(static_cast<uint16_t>(c.port)), before + 1);
    } else {
      EXPECT_EQ(nextLines[0], "[AMB-01][CMDClient|103]");
      EXPECT_EQ(fake.connections(static_cast<uint16_t>(c.port)), before);
    }
  }
}

// The request is written, then something other than the network fails
// before the answer is read: the caller gets false and {}, 53201 stays
// clear, and the port is free again. Its next request starts on a new
// connection, so the answer still on its way is never taken for its own.
TEST_F(RealRobotRequest, AnyOtherFailureIsReportedAndReleasesThePort) {
  // The robot holds the first answer back, so it is surely still on its way.
  fake.answerOnce(19204, FakeRobot::kAnyType, FakeRobot::Answer::held(R"({"stale":1})"));
  // Meant for the second request. Receiving {"stale":1} instead would show that the old connection
  // had been reused.
  fake.answerOnce(19204, FakeRobot::kAnyType, FakeRobot::Answer::json(R"({"n":2})"));
  nlohmann::json answer = {{"old", 1}};
  LogCapture log;
  {
    // The prefix matches the line logged once the request is written, so the failure falls between
    // writing and reading. The block removes the sink before the next request.
    ThrowingSink failing("[AMB-01][sendRobotCMD|");
    EXPECT_FALSE(send(19204, answer));
  }
  EXPECT_EQ(answer, nlohmann::json::object());
  EXPECT_FALSE(errors().errorExists(kRequestFailed));
  EXPECT_EQ(log.messages(boost::log::trivial::error).back(), "[AMB-01][sendRobotCMD|sink failure]");

  log.clear();
  EXPECT_TRUE(send(19204, answer)) << log.text();
  EXPECT_EQ(answer, nlohmann::json({{"n", 2}}));
  const auto lines = recordLines(log, kSend);
  ASSERT_FALSE(lines.empty()) << log.text();
  EXPECT_TRUE(endsWith(lines[0], connectedTail(fake.ip(), 19204))) << lines[0];
  EXPECT_EQ(fake.connections(19204), 2);
}

TEST_F(RealRobotRequest, RobotSeesTheRequestFramesAsBuilt) {
  struct Case {
    const char* name;
    std::function<void()> act;
    uint16_t port;
    uint16_t type;
    std::string body;
  };
  nlohmann::json answer;
  // The last case keeps only the low 16 bits: 65536 + 19206 = 84742 goes to port 19206, and 65536
  // + 2003 = 67539 is sent as type 2003.
  const Case cases[] = {
      {"setParams", [&] { robot->setParams(R"({"a":1})"); }, 19207, 4100, R"({"a":1})"},
      {"saveParams", [&] { robot->saveParams(R"({"b":2})"); }, 19207, 4101, R"({"b":2})"},
      {"reloadParams, text not checked", [&] { robot->reloadParams("not json"); }, 19207, 4102, "not json"},
      {"empty body", [&] { send(19204, answer, "", 1022); }, 19204, 1022, ""},
      {"port and code beyond 16 bits",
       [&] { robot->sendRobotCMD(robotCommand(65536 + 19206, 65536 + 2003, "{}"), answer); }, 19206, 2003, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share port 19207, so each one counts from the frames already there and expects
    // exactly one more.
    const size_t before = fake.frames(c.port).size();
    c.act();
    ASSERT_TRUE(fake.waitForFrames(c.port, before + 1));
    const auto frames = fake.frames(c.port);
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back().header.type, c.type);
    EXPECT_EQ(frames.back().header.typeCopy, c.type);
    // The number is 1 in every request, also in the second and third on the same port; it does not
    // count up.
    EXPECT_EQ(frames.back().header.number, 1);
    EXPECT_EQ(frames.back().header.length, c.body.size());
    EXPECT_EQ(frames.back().body, c.body);
  }
}

// The first request's answer is held by the robot while a second thread
// sends on the same port: the second request reaches the robot only after
// the first answer went out.
TEST_F(RealRobotRequest, OnePortCarriesOneRequestAtATime) {
  // With the short deadlines the first request could time out while its answer is held.
  usePatientRecord();
  fake.answerOnce(19205, FakeRobot::kAnyType, FakeRobot::Answer::held(R"({"first":1})"));
  nlohmann::json firstAnswer;
  nlohmann::json secondAnswer;
  auto first = std::async(std::launch::async, [&] { return send(19205, firstAnswer); });
  // The first request must be past its own clearing of 53201 before the test raises it below, or
  // the wait for the second request would prove nothing.
  ASSERT_TRUE(fake.waitForFrames(19205, 1));
  // Each request starts by clearing 53201: once it is gone the second
  // request is past its first step and at the port's mutex.
  errors().setError(kRequestFailed, "");
  auto second = std::async(std::launch::async, [&] { return send(19205, secondAnswer, R"({"second":2})"); });
  ASSERT_TRUE(qlm_test::waitUntil([] { return !errors().errorExists(kRequestFailed); }));
  // Passing means waiting out the full 200 ms with no second frame.
  EXPECT_FALSE(fake.waitForFrames(19205, 2, 200ms)) << "a second request while the first waits for its answer";

  // Has to come before the get() calls, since both requests depend on this answer. The returned
  // time is compared with the arrival of the second frame.
  const auto released = fake.release(19205);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(firstAnswer, nlohmann::json({{"first", 1}}));
  EXPECT_EQ(secondAnswer, nlohmann::json::object());
  const auto frames = fake.frames(19205);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body, R"({"second":2})");
  EXPECT_GE(frames[1].arrived, released);
  EXPECT_EQ(fake.connections(19205), 1);
}

TEST_F(RealRobotRequest, ClearConnectionsSkipsAPortThatIsExchanging) {
  usePatientRecord();
  fake.answerOnce(19205, FakeRobot::kAnyType, FakeRobot::Answer::held("{}"));
  nlohmann::json answer;
  // Gives port 19204 an idle connection, so there is one to clear beside the busy one.
  ASSERT_TRUE(send(19204, answer));
  // The thread writes to `answer`, so the test must not touch it again before held.get().
  auto held = std::async(std::launch::async, [&] { return send(19205, answer); });
  ASSERT_TRUE(fake.waitForFrames(19205, 1));

  LogCapture log;
  // Run on its own thread so that a clearConnections that blocks shows up as a missed deadline.
  auto cleared = std::async(std::launch::async, [&] { robot->clearConnections(); });
  const bool returned = cleared.wait_for(10s) == std::future_status::ready;
  // Released before the assertion: on failure the futures' destructors wait for their threads,
  // which need this answer to finish.
  fake.release(19205);
  ASSERT_TRUE(returned) << "clearConnections waited for the exchange";
  EXPECT_TRUE(held.get());

  const auto lines = recordLines(log, "vyr::real_robot::clearConnections");
  ASSERT_EQ(lines.size(), 7u) << log.text();
  EXPECT_EQ(lines[1], "[clear 19204 connection][AMB-01|" + fake.ip() + "]");
  EXPECT_EQ(lines[2], "[clear 19205 connection][AMB-01|" + fake.ip() + "|busy]");
  // The robot's side learns of the close a little later, so the count is polled.
  EXPECT_TRUE(qlm_test::waitUntil([&] { return fake.openConnections(19204) == 0; }));
  // The busy port kept its connection.
  EXPECT_EQ(fake.openConnections(19205), 1);
  ASSERT_TRUE(send(19205, answer));
  EXPECT_EQ(fake.connections(19205), 1);
}

TEST(RealRobotStatusParam, CopiesOneParameterAsJsonOrAsText) {
  qlm::protocol::vyr::Message_RobotStatus status;
  // Adds a new entry each time, even for a key already present, which is how "maps" gets its
  // second value.
  auto add = [&](const std::string& key, const std::string& value) {
    auto* p = status.add_params();
    p->set_key(key);
    p->set_string_value(value);
  };
  add("maps", R"(["m1","m2"])");
  add("note", "abc");
  add("vehicle_id", R"("AMB-01")");
  // Well-formed as JSON but too large for a double, so it is expected back as text, like "abc",
  // which is no JSON at all.
  add("big", "1e999");
  add("maps", "[]");  // only the first of a key counts

  struct Case {
    const char* key;
    bool found;
    nlohmann::json value;  // target[key] afterwards
  };
  const Case cases[] = {
      {"maps", true, nlohmann::json::array({"m1", "m2"})},
      {"note", true, "abc"},
      {"vehicle_id", true, "AMB-01"},
      {"big", true, "1e999"},
      {"absent", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Starts with a value under the key, so a found parameter must replace it and an absent one
    // must leave "before" in place.
    nlohmann::json target = {{"keep", 1}, {c.key, "before"}};
    const nlohmann::json before = target;
    EXPECT_EQ(real_robot::statusParamToJson(status, c.key, target), c.found);
    if (!c.found) {
      EXPECT_EQ(target, before);
      continue;
    }
    EXPECT_EQ(target[c.key], c.value);
    EXPECT_EQ(target["keep"], 1);
  }
}
