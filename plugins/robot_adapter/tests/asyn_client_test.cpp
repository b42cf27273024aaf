// The robot protocol's TCP client against a fake robot on 127.0.0.N: failures
// of connect, read and write with their texts, codes and log lines, closing,
// keep-alive and the destructor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "asyn_client.h"
#include "support/fake_robot.h"
#include "support/keep_alive.h"
#include "support/link_test_support.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using qlm_test::endsWith;
using qlm_test::FakeRobot;
using qlm_test::LogCapture;
using vyr::network::asyn_client;
using namespace std::chrono_literals;

namespace {

// The tests run a blocking client against peers on loopback and check what the caller sees
// together with what the client logs. A test starts a log capture just before the calls it is
// about, so lines from its earlier setup stay out, and clientLines() then narrows the capture to
// this plugin name. The scripted robot plays peers that refuse, hang, stay silent or close; the
// bare listener covers what needs raw socket control, a full receive buffer and a reset. Peer
// state seen from the robot's side is polled with waitUntil.
constexpr const char* kPlugin = "VyrRobotAdapter";

// A listener on 127.0.0.1 that never reads: connections wait in its queue
// (a peer whose receive buffer fills up), or are taken and reset.
class BareListener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and parallel runs do
  // not collide.
  BareListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname overwrites addr with the bound address, and port_ is taken
    // from that afterwards.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("bare listener failed");
    port_ = ntohs(addr.sin_port);
  }
  ~BareListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Takes the next queued connection and resets it (RST, not FIN).
  void acceptAndReset() {
    // Blocks until a connection is queued, so the client must have connected first.
    const int c = ::accept(fd_, nullptr, nullptr);
    // Linger on with zero seconds makes close() drop the connection at once with a reset instead
    // of the normal shutdown.
    linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Connects to the robot's port 19204, writes a request of `type` and reads
// the 16 bytes of an answer's header with `timeout`.
void requestOn19204(asyn_client& client, const std::string& ip, uint16_t type, std::chrono::milliseconds timeout) {
  // Connect and write get their own 2 s, so the caller's timeout governs the header read alone.
  // Failures of all three pass through to the caller.
  client.connect(ip.c_str(), 19204, 2s);
  const std::string frame = FakeRobot::frameBytes(type, "{}");
  client.write(frame.data(), frame.size(), 2s);
  char head[16];
  client.read(head, sizeof head, timeout);
}

// The log lines written by the client (Plugin VyrRobotAdapter).
std::vector<qlm_test::LogLine> clientLines(const LogCapture& log) {
  std::vector<qlm_test::LogLine> out;
  for (const auto& l : log.lines())
    if (l.plugin == kPlugin) out.push_back(l);
  return out;
}

}  // namespace

TEST(AsynClient, FailuresRaiseTheirTextAndCodeLogTheirLineAndLeaveTheClientClosed) {
  FakeRobot robot;
  BareListener deaf;
  const std::string ip = robot.ip();
  const std::string bare = "127.0.0.1";
  // 32 << 20 is 33,554,432 bytes. A write that fitted into the socket buffers would succeed even
  // though the peer never reads.
  const std::string big(32u << 20, 'x');  // more than the loopback buffers hold

  // One row per failure. An empty text skips the what() check, and an empty function means no log
  // line may appear.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(asyn_client&)> act;
    std::string text;                  // what() up to ": "
    boost::system::error_code code;
    std::string function;              // writer of the one log line; "" for none
    std::string lineTail;              // its end
    std::chrono::milliseconds atLeast;  // lower bound of the failing call
  };
  // Failed connects end differently from closed connections: the tail names the target as
  // "(ip:19205)]", while close() writes "ip with port: 19204]".
  const std::string notConnected = " has disconnected (haven't connected) (";
  // The lambdas capture by reference, so robot, deaf and the strings are declared before the
  // table. Rows that wait for a deadline use that deadline as the lower bound, 300 ms; the others
  // use 0.
  const Case cases[] = {
      {"refused port", [&] { robot.refuse(19205); }, [&](asyn_client& c) { c.connect(ip.c_str(), 19205, 5s); },
       "vyr core --> qlm connection internal error", boost::asio::error::connection_refused,
       "vyr::network::asyn_client::connect", notConnected + ip + ":19205)]", 0ms},
      {"hanging listener", [&] { robot.hang(19206); }, [&](asyn_client& c) { c.connect(ip.c_str(), 19206, 300ms); },
       "vyr core --> qlm connection timeout", boost::asio::error::operation_aborted,
       "vyr::network::asyn_client::connect", notConnected + ip + ":19206)]", 300ms},
      {"address that does not parse", [] {}, [](asyn_client& c) { c.connect("999.1.2.3", 19204, 5s); }, "",
       boost::asio::error::invalid_argument, "", "", 0ms},
      {"silent peer", [&] { robot.answer(19204, 1, FakeRobot::Answer::silence()); },
       [&](asyn_client& c) { requestOn19204(c, ip, 1, 300ms); },
       "vyr core --> qlm read timeout", boost::asio::error::operation_aborted, "vyr::network::asyn_client::close",
       " has disconnected to " + ip + " with port: 19204]", 300ms},
      // With a deadline of a minute, only an immediate failure passes.
      {"closing peer", [&] { robot.answer(19204, 2, FakeRobot::Answer::close()); },
       [&](asyn_client& c) { requestOn19204(c, ip, 2, 60s); },
       "vyr core --> qlm read error", boost::asio::error::eof, "vyr::network::asyn_client::close",
       " has disconnected to " + ip + " with port: 19204]", 0ms},
      {"peer that reads nothing", [] {},
       [&](asyn_client& c) {
         // The kernel completes the handshake from the listen queue without an accept, so connect
         // succeeds and the write is what fails.
         c.connect(bare.c_str(), deaf.port(), 2s);
         c.write(big.data(), big.size(), 300ms);
       },
       "vyr core --> qlm write timeout", boost::asio::error::operation_aborted, "vyr::network::asyn_client::close",
       " has disconnected to " + bare + " with port: " + std::to_string(deaf.port()) + "]", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    asyn_client client;
    LogCapture log;
    std::string what;
    // Starts as success. If act does not throw, it stays so and the comparison fails, since every
    // row expects an error.
    boost::system::error_code code;
    const auto start = std::chrono::steady_clock::now();
    try {
      c.act(client);
    } catch (const boost::system::system_error& e) {
      what = e.what();
      code = e.code();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, c.code) << what;
    if (!c.text.empty()) {
      // system_error appends ": " and the code's message to the given text. Taking that message
      // from the code keeps the test free of platform wording.
      EXPECT_EQ(what, c.text + ": " + c.code.message());
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_FALSE(client.socket().is_open());

    const auto lines = clientLines(log);
    if (c.function.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
      continue;
    }
    // ASSERT rather than EXPECT, because lines[0] below needs an element; a failure here also ends
    // the remaining rows.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].severity, boost::log::trivial::info);
    EXPECT_EQ(lines[0].function, c.function);
    // rfind with position 0 is a "starts with" test. The handle number after the prefix varies, so
    // only both ends of the line are compared.
    EXPECT_EQ(lines[0].message.rfind("[Text][native handler: ", 0), 0u) << lines[0].message;
    EXPECT_TRUE(endsWith(lines[0].message, c.lineTail)) << lines[0].message;
  }
  EXPECT_EQ(robot.connections(19205), 0);
  EXPECT_EQ(robot.connections(19206), 0);
}

TEST(AsynClient, CloseLogsBothEndpointsOnceAndNothingWhenClosed) {
  FakeRobot robot;
  LogCapture log;
  asyn_client client;
  client.close();
  EXPECT_TRUE(clientLines(log).empty()) << log.text();

  client.connect(robot.ip().c_str(), 19207, 2s);
  // connect() can return before the robot has taken the connection. Without this wait, the final
  // check for 0 could pass too early.
  ASSERT_TRUE(qlm_test::waitUntil([&] { return robot.openConnections(19207) == 1; }));
  // Handle and local endpoint are read while the socket is open; after close() they can no longer
  // be had.
  const int handle = client.socket().native_handle();
  const auto local = client.socket().local_endpoint();
  client.close();
  // The second close must add nothing, which the count of one line below proves.
  client.close();

  const auto lines = clientLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].function, "vyr::network::asyn_client::close");
  EXPECT_EQ(lines[0].message, "[Text][native handler: " + std::to_string(handle) + " with " +
                                  local.address().to_string() + ":" + std::to_string(local.port()) +
                                  " has disconnected to " + robot.ip() + " with port: 19207]");
  EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.openConnections(19207) == 0; }));
}

TEST(AsynClient, ConnectOnAConnectedClientClosesTheOldConnectionFirst) {
  FakeRobot robot;
  asyn_client client;
  client.connect(robot.ip().c_str(), 19204, 2s);
  // Capturing starts after the first connect, so the single line expected comes from the second
  // one closing port 19204.
  LogCapture log;
  client.connect(robot.ip().c_str(), 19210, 2s);

  const auto lines = clientLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].function, "vyr::network::asyn_client::close");
  EXPECT_TRUE(endsWith(lines[0].message, " has disconnected to " + robot.ip() + " with port: 19204]"));
  EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.openConnections(19204) == 0; }));
  EXPECT_TRUE(qlm_test::waitUntil([&] { return robot.openConnections(19210) == 1; }));
  EXPECT_EQ(client.socket().remote_endpoint().port(), 19210);
}

TEST(AsynClient, KeepAliveValuesReadBackAndAFailureIsOnlyLogged) {
  FakeRobot robot;
  asyn_client client;
  client.connect(robot.ip().c_str(), 19301, 2s);
  // On, idle 60 s, then 10 probes 6 s apart: a vanished peer is noticed after about 60 + 10 * 6 =
  // 120 s. The values are read back from the socket itself.
  client.setKeepAliveParam(true, 60, 6, 10);
  EXPECT_EQ(qlm_test::keepAliveOf(client.socket().native_handle()), (qlm_test::KeepAlive{1, 60, 6, 10}));

  client.close();
  // Created after close(), whose own line would otherwise be counted.
  LogCapture log;
  EXPECT_NO_THROW(client.setKeepAliveParam(true, 60, 6, 10));
  const auto lines = clientLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  EXPECT_EQ(lines[0].function, "vyr::network::asyn_client::setKeepAliveParam");
  EXPECT_EQ(lines[0].message, "setKeepAliveParam error: " +
                                  boost::system::error_code(boost::asio::error::bad_descriptor).message());
}

// A connection the peer has reset cannot be shut down: the destructor's close
// fails, and the failure is logged instead of leaving the destructor.
TEST(AsynClient, DestructorLogsAFailedCloseInsteadOfRaisingIt) {
  BareListener peer;
  // Held by pointer so that reset() runs the destructor at a chosen moment, inside the capture.
  auto client = std::make_unique<asyn_client>();
  client->connect("127.0.0.1", peer.port(), 2s);
  peer.acceptAndReset();
  const int fd = client->socket().native_handle();
  // The reset must have arrived before the destructor runs, or the shutdown could still succeed.
  // Poll returns at once here, and readable data alone does not count: an error or hang-up flag is
  // required.
  ASSERT_TRUE(qlm_test::waitUntil([fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }));

  LogCapture log;
  EXPECT_NO_THROW(client.reset());
  const auto lines = clientLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  EXPECT_EQ(lines[0].function, "vyr::network::asyn_client::~asyn_client");
  EXPECT_EQ(lines[0].message.rfind("vyr core --> qlm connection closure shutdown error: ", 0), 0u)
      << lines[0].message;
}
