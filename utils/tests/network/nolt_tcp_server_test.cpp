// The framed TCP server over real sockets on 127.0.0.1: framing, order,
// limits, failures of peers and handlers, reply wire forms and listening.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/frame_client.h"
#include "support/keep_alive.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/network/nolt_tcp_server.h"
#include "utils/sys_monitor.h"

using qlm::ProtocolHeader;
using qlm::utils::network::tcp::NoltTCPServer;
using qlm::utils::network::tcp::TCPSession;
using qlm_test::FrameClient;
using qlm_test::KeepAlive;
using qlm_test::keepAliveOf;
using qlm_test::socketOfConnection;
using qlm_test::waitUntil;

namespace {

// Request types the test server understands.
constexpr uint16_t kEcho = 1;       // byte reply with the request's body
constexpr uint16_t kThrow = 2;      // the handler throws
constexpr uint16_t kSilent = 3;     // no reply; the session is kept
constexpr uint16_t kBigReply = 4;   // a 4 MiB byte reply
constexpr uint16_t kCustom = 1022;  // answered by the test's own replier

// One handler call, copied by value so that a test can check it after the session and its header
// are gone.
struct Call {
  ProtocolHeader header;
  std::string body;
  std::string peerAddress;
  uint16_t peerPort = 0;
};

using Replier = std::function<void(NoltTCPServer&, const std::string& body, const std::shared_ptr<TCPSession>&,
                                   const std::shared_ptr<ProtocolHeader>&)>;

// Runs a server whose handler first records each call and then answers by request type. The
// handler runs beside the test's own thread, so whatever both touch goes through lock_.
class FramedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which port() reports once the server listens.
    server_ = std::make_unique<NoltTCPServer>(0, 10);
    // The handler is set before listening starts, so the first request already finds it.
    server_->setCallBack([this](const std::vector<uint8_t>& body, const std::shared_ptr<TCPSession>& session,
                                const std::shared_ptr<ProtocolHeader>& header) { onRequest(body, session, header); });
    ASSERT_TRUE(server_->listen(true));
    ASSERT_NE(server_->port(), 0);
  }
  // The handler reaches into this fixture through its captured pointer, so the server is stopped
  // before the members are destroyed.
  void TearDown() override { server_->stop(); }

  void onRequest(const std::vector<uint8_t>& bytes, const std::shared_ptr<TCPSession>& session,
                 const std::shared_ptr<ProtocolHeader>& header) {
    const std::string body(bytes.begin(), bytes.end());
    Replier replier;
    {
      // The lock covers only the recording. Replies are sent after it is released, so a slow reply
      // does not hold up a test that is reading the calls.
      std::lock_guard<std::mutex> guard(lock_);
      // Recording comes before answering: once a client has read its reply, the call is certain to
      // be in calls_.
      calls_.push_back(Call{*header, body, session->address(), session->port()});
      if (header->type == kSilent) {
        keptSession_ = session;
        keptHeader_ = header;
      }
      // A copy is taken so that the replier can run without the lock, even if a test sets another
      // one meanwhile.
      replier = replier_;
    }
    switch (header->type) {
      case kEcho:
        NoltTCPServer::resTCP(server_->getServer(), header, session, bytes, true);
        break;
      case kThrow:
        throw std::runtime_error("handler broke");
      case kBigReply:
        NoltTCPServer::resTCP(server_->getServer(), header, session, std::vector<uint8_t>(4u << 20, 'x'), true);
        break;
      case kCustom:
        // Calling an empty std::function throws, so a custom request without a replier simply gets
        // no answer.
        if (replier) replier(*server_, body, session, header);
        break;
      default:
        break;
    }
  }

  void setReplier(Replier replier) {
    std::lock_guard<std::mutex> guard(lock_);
    replier_ = std::move(replier);
  }
  // Returns a copy, so the caller can walk through it while the server goes on adding calls.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  size_t callCount() const { return calls().size(); }

  static ProtocolHeader header(uint16_t type, uint16_t number) {
    ProtocolHeader h = ProtocolHeader::request(type);
    h.number = number;
    return h;
  }
  // One echo request and its reply on the client's connection.
  static void roundTrip(FrameClient& client, uint16_t number) {
    const std::string body = "ping " + std::to_string(number);
    // A failed assertion here leaves only this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(client.sendFrame(header(kEcho, number), body));
    ProtocolHeader reply;
    std::string replyBody;
    ASSERT_TRUE(client.readFrame(reply, replyBody));
    EXPECT_EQ(reply.number, number);
    EXPECT_EQ(replyBody, body);
  }

  qlm_test::LogCapture log_;  // outlives the server
  mutable std::mutex lock_;   // guards calls_, replier_ and the kept session
  std::vector<Call> calls_;
  Replier replier_;
  std::shared_ptr<TCPSession> keptSession_;
  std::shared_ptr<ProtocolHeader> keptHeader_;
  // Members are destroyed in reverse order, so the server, declared last, goes first, while the
  // lock, the records and the replier its handler uses still exist.
  std::unique_ptr<NoltTCPServer> server_;
};

// The header alone, for tests that announce a body length and send no body, or send it later.
std::vector<uint8_t> headerBytes(const ProtocolHeader& h) {
  const auto a = h.encode();
  return std::vector<uint8_t>(a.begin(), a.end());
}

}  // namespace

TEST_F(FramedServer, SplitAndJoinedFramesReachTheHandlerOnceEachWithTheirFields) {
  FrameClient client(server_->port());
  ProtocolHeader first = header(kEcho, 7);
  // These two fields get values of their own, so the checks below show that they come from the
  // wire and are not filled in by the server.
  first.typeCopy = 0x0102;
  first.reserved = 9;
  ASSERT_TRUE(client.sendBytewise(qlm::encodeFrame(first, std::string("one byte at a time"))));
  ProtocolHeader reply;
  std::string body;
  ASSERT_TRUE(client.readFrame(reply, body));
  EXPECT_EQ(body, "one byte at a time");

  std::vector<uint8_t> joined;
  // The empty body makes a frame that is only a header, which must not take bytes from the frame
  // behind it. The last body has two characters but three bytes, so the length has to count bytes.
  const std::string bodies[] = {"a", "", "c\xC3\xA9"};
  for (uint16_t i = 0; i < 3; ++i) {
    const auto frame = qlm::encodeFrame(header(kEcho, static_cast<uint16_t>(8 + i)), bodies[i]);
    joined.insert(joined.end(), frame.begin(), frame.end());
  }
  // Three frames go out in one send, so the server may find several in a single read and has to
  // cut them apart by their lengths.
  ASSERT_TRUE(client.send(joined));
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.readFrame(reply, body));
    EXPECT_EQ(reply.number, 8 + i);
    EXPECT_EQ(body, bodies[i]);
  }

  const auto seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header.sync, 0x5A);
  EXPECT_EQ(seen[0].header.version, 1);
  EXPECT_EQ(seen[0].header.number, 7);
  // The body "one byte at a time" is 18 bytes long.
  EXPECT_EQ(seen[0].header.length, 18u);
  EXPECT_EQ(seen[0].header.type, kEcho);
  EXPECT_EQ(seen[0].header.typeCopy, 0x0102);
  EXPECT_EQ(seen[0].header.reserved, 9);
  EXPECT_EQ(seen[0].header.tail0, 0x00);
  EXPECT_EQ(seen[0].header.tail1, 0xFF);
  EXPECT_EQ(seen[0].peerAddress, "127.0.0.1");
  EXPECT_EQ(seen[0].peerPort, client.localPort());
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[1 + i].header.number, 8 + i);
    EXPECT_EQ(seen[1 + i].header.length, bodies[i].size());
    EXPECT_EQ(seen[1 + i].body, bodies[i]);
  }
}

TEST_F(FramedServer, TenConnectionsSendingAtOnceEachGetTheirRepliesInOrder) {
  constexpr int kClients = 10;
  constexpr uint16_t kRequests = 25;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, k] {
      FrameClient client(server_->port());
      std::vector<uint8_t> all;
      for (uint16_t i = 0; i < kRequests; ++i) {
        const auto frame = qlm::encodeFrame(header(kEcho, i), "client " + std::to_string(k) + " #" + std::to_string(i));
        all.insert(all.end(), frame.begin(), frame.end());
      }
      ++ready;
      // Holds each client until all ten are connected and have their frames ready, so that the
      // sends overlap.
      waitUntil([&] { return ready.load() == kClients; });
      // Each client sends all 25 requests before reading a reply, so the order check covers
      // requests that were waiting together. The body names client and request, which would expose
      // a reply sent to the wrong connection.
      ASSERT_TRUE(client.send(all));
      for (uint16_t i = 0; i < kRequests; ++i) {
        ProtocolHeader reply;
        std::string body;
        ASSERT_TRUE(client.readFrame(reply, body));
        EXPECT_EQ(reply.number, i);
        EXPECT_EQ(body, "client " + std::to_string(k) + " #" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(callCount(), static_cast<size_t>(kClients * kRequests));
}

TEST_F(FramedServer, HugeAnnouncedLengthClosesOnlyThatConnectionWithoutAllocating) {
  FrameClient other(server_->port());
  roundTrip(other, 1);
  // Measured after a first round trip, so memory the server takes for its first request does not
  // count as growth.
  const double before = qlm::utils::system::SysMonitor::processPhysicalMemoryKB();

  FrameClient bad(server_->port());
  ProtocolHeader h = header(kEcho, 2);
  h.length = 0xFFFFFFFFu;
  // No body follows, so the server has to decide from the header alone.
  ASSERT_TRUE(bad.send(headerBytes(h)));
  EXPECT_TRUE(bad.waitClosed());
  const double after = qlm::utils::system::SysMonitor::processPhysicalMemoryKB();
  // The margin of 64 MiB leaves room for ordinary growth of the process, yet is far below the
  // almost 4 GiB that the header announces.
  EXPECT_LT(after - before, 64.0 * 1024) << "resident size grew by " << (after - before) << " KiB";

  // One warning line must hold both the peer and the announced length, 0xFFFFFFFF in decimal, so
  // that the log tells who sent what.
  const std::string peer = "127.0.0.1:" + std::to_string(bad.localPort());
  bool named = false;
  for (const auto& line : log_.messages(boost::log::trivial::warning))
    named = named || (line.find(peer) != std::string::npos && line.find("4294967295") != std::string::npos);
  EXPECT_TRUE(named) << log_.text();

  roundTrip(other, 3);
  // The two round trips make the two calls; the refused frame never reached the handler.
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(FramedServer, BodyLengthCapDecidesBetweenServedAndClosed) {
  struct Case {
    uint32_t cap;  // 0: the default
    uint32_t length;
    bool served;
  };
  // The default cap is tried at one byte above 16 MiB, which is 16777217. A cap of 10 is then
  // tried on both sides: a length equal to the cap is served, one more is not.
  const Case cases[] = {{0, (16u << 20) + 1, false}, {10, 10, true}, {10, 11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap) + "/" + std::to_string(c.length));
    server_->setMaxBodyLength(c.cap ? c.cap : qlm::utils::network::tcp::TCPServer::kDefaultMaxBodyLength);
    FrameClient client(server_->port());
    ProtocolHeader h = header(kEcho, 5);
    h.length = c.length;
    // The header goes first and alone, so in the refused cases the close can only come from the
    // announced length.
    ASSERT_TRUE(client.send(headerBytes(h)));
    if (c.served) {
      ASSERT_TRUE(client.send(std::vector<uint8_t>(c.length, 'b')));
      ProtocolHeader reply;
      std::string body;
      ASSERT_TRUE(client.readFrame(reply, body));
      EXPECT_EQ(body, std::string(c.length, 'b'));
    } else {
      EXPECT_TRUE(client.waitClosed());
    }
  }
  EXPECT_EQ(callCount(), 1u);
}

TEST_F(FramedServer, PeerLeavingInsideAFrameCausesNoCallAndLeavesNothingBehind) {
  const auto frame = qlm::encodeFrame(header(kEcho, 1), std::string("12345678"));
  // The header has 16 bytes and the body 8. The first cut leaves 10 bytes, short of a header; the
  // second leaves 19, a full header and 3 bytes of the body.
  const size_t cuts[] = {10, ProtocolHeader::kSize + 3};  // inside the header, inside the body
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    FrameClient client(server_->port());
    const uint16_t peerPort = client.localPort();
    ASSERT_TRUE(client.send(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut))));
    // Waits until the server holds its end of the connection. Without this, the check after the
    // close could pass before the server had accepted anything.
    ASSERT_TRUE(waitUntil([&] { return socketOfConnection(server_->port(), peerPort) >= 0; }));
    client.close();
    EXPECT_TRUE(waitUntil([&] { return socketOfConnection(server_->port(), peerPort) < 0; }))
        << "the server still holds the connection";
  }
  EXPECT_EQ(callCount(), 0u);
}

TEST_F(FramedServer, StalledFrameIsClosedWhileAnIdleConnectionStaysOpen) {
  server_->setFrameTimeout(std::chrono::milliseconds(300));
  FrameClient idle(server_->port());
  roundTrip(idle, 1);

  FrameClient stalled(server_->port());
  const auto frame = qlm::encodeFrame(header(kEcho, 2), std::string("never finished"));
  // Twenty bytes are the whole header and 4 of the 14 body bytes, so the server knows the length
  // and waits for the rest.
  ASSERT_TRUE(stalled.send(std::vector<uint8_t>(frame.begin(), frame.begin() + 20)));
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_FALSE(log_.containing("frame not completed in time").empty()) << log_.text();

  // The idle connection has been quiet longer than the frame time-out.
  roundTrip(idle, 3);
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(FramedServer, ThrowingHandlerLeavesItsConnectionUsable) {
  FrameClient client(server_->port());
  // The failing request and an echo go out together, so the echo may already be waiting in the
  // server when the handler throws.
  std::vector<uint8_t> both = qlm::encodeFrame(header(kThrow, 1), std::string("{}"));
  const auto echo = qlm::encodeFrame(header(kEcho, 2), std::string("after"));
  both.insert(both.end(), echo.begin(), echo.end());
  ASSERT_TRUE(client.send(both));

  ProtocolHeader reply;
  std::string body;
  ASSERT_TRUE(client.readFrame(reply, body));
  EXPECT_EQ(reply.number, 2) << "the failed request gets no reply";
  EXPECT_EQ(body, "after");
  roundTrip(client, 3);

  const std::string peer = "127.0.0.1:" + std::to_string(client.localPort());
  bool logged = false;
  // The 2 in the expected text is the request type, kThrow; the number of that request was 1.
  for (const auto& line : log_.messages(boost::log::trivial::error))
    logged = logged || (line.find(peer) != std::string::npos && line.find("|2|handler broke") != std::string::npos);
  EXPECT_TRUE(logged) << log_.text();
}

TEST_F(FramedServer, ReplyFormsHaveFixedWireBytes) {
  setReplier([](NoltTCPServer& server, const std::string& body, const std::shared_ptr<TCPSession>& session,
                const std::shared_ptr<ProtocolHeader>& request) {
    const auto s = server.getServer();
    if (body == "empty") NoltTCPServer::resTCP(s, request, session);
    if (body == "json")
      NoltTCPServer::resTCP(s, request, session, nlohmann::json{{"b", "\xC3\xBC"}, {"a", {1, true, nullptr}}}, true);
    if (body == "bad utf-8") NoltTCPServer::resTCP(s, request, session, nlohmann::json{{"t", "ok\xFF"}}, true);
    if (body == "bytes") NoltTCPServer::resTCP(s, request, session, std::vector<uint8_t>{0x00, 0xFF, 0x5A}, true);
    if (body == "request error") NoltTCPServer::resReqErrorTCP(s, request, session, 60001, "unknown api type");
    if (body == "param error") NoltTCPServer::resParamErrorTCP(s, request, session, 40002, "plugin");
    if (body == "last") NoltTCPServer::resTCP(s, request, session, nlohmann::json{{"bye", 1}}, false);
  });
  struct Case {
    const char* request;
    std::string body;
  };
  // The JSON library keeps object keys sorted, so "a" comes before "b" although it was given
  // second. The invalid byte 0xFF is replaced by EF BF BD, the UTF-8 form of the replacement
  // character. The byte reply holds a zero, so its string needs an explicit length.
  const Case cases[] = {
      {"empty", R"({"ret_code":0})"},
      {"json", "{\"a\":[1,true,null],\"b\":\"\xC3\xBC\"}"},
      {"bad utf-8", "{\"t\":\"ok\xEF\xBF\xBD\"}"},
      {"bytes", std::string("\x00\xFF\x5A", 3)},
      {"request error", R"({"err_msg":"unknown api type","ret_code":60001})"},
      {"param error", R"({"err_msg":"plugin","ret_code":40002})"},
      {"last", R"({"bye":1})"},
  };
  // One connection serves all the cases, so each reply but the last must leave it open. The case
  // that closes it therefore has to stay at the end of the table.
  FrameClient client(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ProtocolHeader request = header(kCustom, 7);
    // The copy differs from the type, 0x03FF against 0x03FE, so a reply that mixed them up would
    // fail. The reserved value 5 is expected back as zero.
    request.typeCopy = 1023;
    request.reserved = 5;
    ASSERT_TRUE(client.sendFrame(request, c.request));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(client.readFrameBytes(frame));
    const uint32_t n = static_cast<uint32_t>(c.body.size());
    // Numbers are big-endian on the wire. The reply {"ret_code":0} has 14 bytes, so its length
    // field reads 00 00 00 0E.
    std::vector<uint8_t> expected = {0x5A, 0x01, 0x00, 0x07, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x03, 0xFE, 0x03, 0xFF,
                                     0x00, 0x00, 0x00, 0xFF};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(frame, expected);
  }
  EXPECT_TRUE(client.waitClosed()) << "a reply that does not keep the connection open closes it";
}

TEST_F(FramedServer, KeepAliveIsSetOnAcceptedConnections) {
  server_->setKeepAlive(true, 60, 6, 10);
  FrameClient client(server_->port());
  // A connect can succeed before the server has accepted the connection. The finished round trip
  // shows that it has, so its socket can be looked up.
  roundTrip(client, 1);
  // The server runs in this process, so the descriptor of its end can be found and its options
  // read directly.
  const int fd = socketOfConnection(server_->port(), client.localPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(keepAliveOf(fd), (KeepAlive{1, 60, 6, 10}));
}

TEST_F(FramedServer, ReplyForAConnectionThatIsGoneIsDropped) {
  FrameClient client(server_->port());
  const uint16_t peerPort = client.localPort();
  ASSERT_TRUE(client.sendFrame(header(kSilent, 1), ""));
  // The handler records the call and keeps the session under one lock, so a count of 1 means that
  // the session is there too.
  ASSERT_TRUE(waitUntil([&] { return callCount() == 1; }));
  client.close();
  ASSERT_TRUE(waitUntil([&] { return socketOfConnection(server_->port(), peerPort) < 0; }));

  std::shared_ptr<TCPSession> session;
  std::shared_ptr<ProtocolHeader> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = keptSession_;
    request = keptHeader_;
  }
  // The kept pointers hold the session object alive although its socket is gone. The late reply
  // has to end in a false result and a log line, not in an exception.
  EXPECT_FALSE(NoltTCPServer::resTCP(server_->getServer(), request, session));
  EXPECT_FALSE(log_.containing("reply dropped").empty()) << log_.text();
}

// A peer that asks for large replies and reads none: the server stops
// taking its requests once a reply waits, and closes it when the reply is
// not taken within the write time-out, so its memory goes back.
TEST_F(FramedServer, PeerThatDoesNotReadIsServedNoMoreAndClosedAtTheWriteTimeout) {
  server_->getServer()->setWriteTimeout(std::chrono::seconds(2));
  FrameClient client(server_->port());
  const uint16_t peerPort = client.localPort();
  std::vector<uint8_t> requests;
  for (uint16_t i = 0; i < 40; ++i) {  // 160 MiB of replies, never read
    const auto frame = qlm::encodeFrame(header(kBigReply, i), std::string());
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  // The 40 requests are headers of 16 bytes, 640 bytes in all, so this send succeeds even if the
  // server stops reading after the first.
  ASSERT_TRUE(client.send(requests));
  EXPECT_TRUE(waitUntil([&] { return !log_.containing("does not take its reply").empty(); },
                        std::chrono::seconds(60)))
      << log_.text();
  EXPECT_TRUE(waitUntil([&] { return socketOfConnection(server_->port(), peerPort) < 0; }));
  // Counted after the connection is gone, when no more of its requests can come in: at most 2 of
  // the 40 were taken.
  EXPECT_LE(callCount(), 2u) << "no request is taken while a reply waits";
  // The port serves others all along.
  FrameClient other(server_->port());
  roundTrip(other, 7);
}

// Many connections from one address are refused past the per-peer cap, and
// past the port's cap from anywhere, while others are still served; a
// closed connection makes room again.
TEST_F(FramedServer, ConnectionsPastThePeerAndPortCapsAreRefused) {
  // The port holds 4 connections at most, and each peer address 2.
  server_->getServer()->setConnectionLimits(4, 2);
  std::vector<std::unique_ptr<FrameClient>> held;
  for (uint16_t i = 0; i < 2; ++i) {
    // The last argument is the client's own address. The whole 127 network is loopback on Linux,
    // so one machine can act as several peers.
    held.push_back(std::make_unique<FrameClient>(server_->port(), "127.0.0.1", "127.0.0.1"));
    // The answer shows that the server has accepted this connection and counts it before the next
    // one is tried.
    roundTrip(*held.back(), i);
  }
  // Only 2 of the port's 4 places are taken here, so the refusal can only come from the cap per
  // peer.
  FrameClient thirdFromOne(server_->port(), "127.0.0.1", "127.0.0.1");
  EXPECT_TRUE(thirdFromOne.waitClosed()) << "past the per-peer cap";

  for (uint16_t i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<FrameClient>(server_->port(), "127.0.0.1", "127.0.0.2"));
    roundTrip(*held.back(), 10 + i);
  }
  // This address holds no connection yet, but all 4 places are taken, so only the port's cap can
  // refuse it.
  FrameClient fromThree(server_->port(), "127.0.0.1", "127.0.0.3");
  EXPECT_TRUE(fromThree.waitClosed()) << "past the port's cap";
  // One warning per run of refusals, and one when serving begins again.
  EXPECT_EQ(log_.containing("too many connections, refusing").size(), 2u) << log_.text();

  held.front()->close();
  // The server notices the close on its own time: try until it has.
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A refused connection stays closed, so each attempt needs a new client.
  while (!served && std::chrono::steady_clock::now() < deadline) {
    FrameClient again(server_->port(), "127.0.0.1", "127.0.0.3");
    // A send can succeed on a connection that is about to be refused, as the kernel takes the
    // bytes first. Only the reply read below proves that the client is served.
    served = again.sendFrame(header(kEcho, 99), "x");
    ProtocolHeader reply;
    std::string body;
    served = served && again.readFrame(reply, body, std::chrono::seconds(2));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(log_.containing("connections accepted again").size(), 2u) << log_.text();
}

TEST(NoltTCPServer, SecondServerOnATakenPortFailsWithALogLine) {
  qlm_test::LogCapture log;
  NoltTCPServer first(0, 1);
  ASSERT_TRUE(first.listen(true));
  EXPECT_FALSE(first.listen(true)) << "already listening";

  NoltTCPServer second(first.port(), 1);
  EXPECT_FALSE(second.listen(true));
  bool logged = false;
  // The line must name the port as well as the failure, so that the log shows which address was
  // taken.
  for (const auto& line : log.messages(boost::log::trivial::error))
    logged = logged || (line.find("listen failed") != std::string::npos &&
                        line.find(std::to_string(first.port())) != std::string::npos);
  EXPECT_TRUE(logged) << log.text();

  first.stop();
  EXPECT_FALSE(first.listen(true)) << "a stopped server stays stopped";
}
