// The status push with real WebSocket clients on 127.0.0.1: the server on a
// free port with the plug-in's own hook (the document and the period come
// from the plug-in), wrong resources, peers, closes, a client that never
// reads, and the whole plug-in serving its port after run().
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/order_adapter_fixture.h"
#include "support/ws_client.h"
#include "ws/ws_server.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using order_test::WsClient;
using order_test::waitUntil;

// Resident set of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class WsPushTest : public order_test::OrderAdapterTest {
 protected:
  void SetUp() override {
    OrderAdapterTest::SetUp();
    setPeriod(100);
    worker_ = std::thread([this] {
      server_.process_messages([this](vyr::ws_server::connection_hdl c, vyr::ws_server* s) {
        adapter_->onRobotsStatusSubscribe(std::move(c), s);
      });
    });
    io_ = std::thread([this] { server_.run(0); });
    ASSERT_TRUE(waitUntil([&] { return server_.port() != 0; }));
  }
  void TearDown() override {
    server_.stop();
    io_.join();
    worker_.join();
  }
  void setPeriod(uint32_t ms) {
    auto* p = dynamic_cast<qlm::MutableParam<uint32_t>*>(adapter_->params().find("VyrWSProcessingDataFreq"));
    ASSERT_NE(p, nullptr);
    std::string error;
    ASSERT_TRUE(p->set(ms, error)) << error;
  }
  size_t lines(const std::string& part) const { return log_.containing(part).size(); }

  vyr::ws_server server_;
  std::thread worker_;
  std::thread io_;
};

TEST_F(WsPushTest, SubscriberGetsTheDocumentOnePeriodAfterSubscribingThenEveryPeriod) {
  setPeriod(200);
  WsClient client(server_.port(), "/robotsStatus");
  ASSERT_TRUE(waitUntil([&] { return client.count() >= 1; }));
  const auto first = client.frames().front();
  EXPECT_EQ(first.text, "null");  // before the first rebuild
  EXPECT_GE(first.at - client.openedAt(), 190ms);

  feeder_.publish(order_test::robots({order_test::robot("AMR-01")}));
  adapter_->updateRobotsStatus();
  // Two frames more than had come by then: the first of them may have been
  // on its way before the rebuild (a slow machine may have seen four by now).
  const size_t atRebuild = client.count();
  ASSERT_TRUE(waitUntil([&] { return client.count() >= std::max<size_t>(4, atRebuild + 2); }));
  const auto frames = client.frames();
  // The server sends frame k no earlier than k periods after the subscription,
  // which the client's opening follows closely. Receive times of single frames
  // jitter on a busy machine, so the bound is on the last frame against the
  // opening, not on each gap.
  EXPECT_GE(frames.back().at - client.openedAt(), frames.size() * 200ms - 50ms);
  const json last = json::parse(frames.back().text);
  EXPECT_EQ(last["report"][0]["uuid"], json("AMR-01"));
  EXPECT_EQ(frames.back().text, *adapter_->robotsStatusText());  // compact, as written once per rebuild

  // The peer is the IPv4 client in the mapped form.
  
  ASSERT_EQ(log_.containing("][subscribe|/robotsStatus]").size(), 1u);
  EXPECT_EQ(log_.containing("][subscribe|/robotsStatus]")[0].rfind("[::ffff:127.0.0.1:", 0), 0u);
  EXPECT_EQ(log_.containing("[ws_server send data][start|::ffff:127.0.0.1:").size(), 1u);
}

TEST_F(WsPushTest, OtherResourcesAreClosedWith1003AndGetNoStatus) {
  for (const std::string resource : {"/robotsStatus/", "/robotsStatus?x=1", "/robotsstatus", "/"}) {
    WsClient client(server_.port(), resource);
    ASSERT_TRUE(waitUntil([&] { return client.closed(); })) << resource;
    EXPECT_EQ(client.closeCode(), 1003) << resource;
    EXPECT_EQ(client.closeReason(), "don't have this topic") << resource;
    EXPECT_EQ(client.count(), 0u) << resource;
    EXPECT_EQ(lines("has subscribed a non-exist topic " + resource + "]"), 1u) << resource;
  }
  EXPECT_TRUE(waitUntil([&] { return lines(" has closed.]") == 4; }));
  EXPECT_EQ(lines("[ws_server send data][start"), 0u);
  EXPECT_EQ(server_.subscriber_count(), 0u);
}

TEST_F(WsPushTest, TwoClientsAreIndependentAndACloseEndsOnlyItsPush) {
  setPeriod(50);
  auto first = std::make_unique<WsClient>(server_.port(), "/robotsStatus");
  WsClient second(server_.port(), "/robotsStatus");
  ASSERT_TRUE(waitUntil([&] { return first->count() >= 2 && second.count() >= 2; }));
  EXPECT_EQ(server_.subscriber_count(), 2u);
  first->close();
  ASSERT_TRUE(waitUntil([&] { return lines("][end|") == 1; }));
  first.reset();
  const auto unsubscribe = log_.containing("][unsubscribe|/robotsStatus]");
  ASSERT_EQ(unsubscribe.size(), 1u);
  const std::string peer = unsubscribe[0].substr(1, unsubscribe[0].find(']') - 1);
  const auto text = log_.text();
  const size_t unsubscribed = text.find("][unsubscribe|");
  const size_t error = text.find("[ws_server send data][connection error|" + peer + "|");
  const size_t end = text.find("[ws_server send data][end|" + peer + "]");
  ASSERT_NE(error, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_LT(unsubscribed, error);
  EXPECT_LT(error, end);
  EXPECT_TRUE(waitUntil([&] { return server_.subscriber_count() == 1; }));

  const size_t before = second.count();
  EXPECT_TRUE(waitUntil([&] { return second.count() >= before + 3; }));
  EXPECT_FALSE(second.closed());
}

TEST_F(WsPushTest, ClientMessagesAreLoggedAndDroppedAndOversizedOnesClose) {
  setPeriod(50);
  // A raw client is not needed: the library client can send.
  websocketpp::client<websocketpp::config::asio_client> endpoint;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.init_asio();
  std::atomic<int> frames{0};
  std::atomic<int> closeCode{0};
  endpoint.set_message_handler([&](websocketpp::connection_hdl, auto) { ++frames; });
  endpoint.set_close_handler([&](websocketpp::connection_hdl h) {
    closeCode = endpoint.get_con_from_hdl(h)->get_remote_close_code();
  });
  websocketpp::lib::error_code ec;
  auto con = endpoint.get_connection("ws://127.0.0.1:" + std::to_string(server_.port()) + "/robotsStatus", ec);
  ASSERT_FALSE(ec);
  endpoint.connect(con);
  std::thread io([&] { endpoint.run(); });
  ASSERT_TRUE(waitUntil([&] { return frames >= 1; }));
  con->send(std::string("hello"), websocketpp::frame::opcode::text);
  ASSERT_TRUE(waitUntil([&] { return lines("|rcv message|hello]") == 1; }));
  EXPECT_EQ(lines("on message"), 1u);
  const int seen = frames;
  EXPECT_TRUE(waitUntil([&] { return frames >= seen + 2; }));  // the push goes on

  con->send(std::string(vyr::ws_server::kMaxMessageSize + 1, 'x'), websocketpp::frame::opcode::binary);
  EXPECT_TRUE(waitUntil([&] { return closeCode == 1009; }));
  EXPECT_EQ(lines("|rcv message|x"), 0u);
  endpoint.stop();
  io.join();
}

TEST_F(WsPushTest, ClientThatNeverReadsIsDroppedAtTheBufferLimit) {
  // The reader below must take each frame within a period; an instrumented
  // build reads far slower, so it gets a longer one.
#ifdef QLM_UNDER_SANITIZER
  setPeriod(500);
#else
  setPeriod(50);
#endif
  // About 1 MiB per frame, so the limit is reached in a few seconds.
  {
    qlm::protocol::vyr::Message_RobotsStatus big;
    for (int i = 0; i < 64; ++i) {
      auto status = order_test::robot("AMR-" + std::to_string(i), "", {{"robot_note", json(std::string(16 * 1024, 'n')).dump()}});
      *big.add_robots_status() = status;
    }
    feeder_.publish(big);
    adapter_->updateRobotsStatus();
  }
  const size_t frame = adapter_->robotsStatusText()->size();
  ASSERT_GT(frame, 1000000u);
  [[maybe_unused]] const size_t before = residentBytes();
  const int silent = order_test::openSilentClient(server_.port(), "/robotsStatus");
  ASSERT_GE(silent, 0);
  WsClient reader(server_.port(), "/robotsStatus");
  reader.countOnly();
  ASSERT_TRUE(waitUntil([&] { return lines("][connection error|") == 1; }, 60s));
  EXPECT_TRUE(waitUntil([&] { return lines("][end|") == 1; }));
  // The reader goes on; the silent client's pending data stayed bounded.
  const size_t seen = reader.count();
  EXPECT_TRUE(waitUntil([&] { return reader.count() >= seen + 3; }));
  // At most the limit and one frame wait for the silent client; the reader
  // in this process holds a few frames of its own. (A sanitizer keeps freed
  // memory aside for a while, so the process's size says nothing there.)
#ifndef QLM_UNDER_SANITIZER
  EXPECT_LT(residentBytes(), before + 4 * (vyr::ws_server::kMaxBufferedBytes + frame));
#endif
  EXPECT_EQ(lines("][connection error|"), 1u);
  ::close(silent);
}

TEST_F(WsPushTest, AChangedPeriodAppliesAfterTheCurrentWait) {
  setPeriod(50);
  WsClient client(server_.port(), "/robotsStatus");
  ASSERT_TRUE(waitUntil([&] { return client.count() >= 1; }));
  setPeriod(400);
  const size_t n = client.count();
  // Frame n+1 may have been timed with the old period; the one after it not.
  ASSERT_TRUE(waitUntil([&] { return client.count() >= n + 2; }));
  const auto frames = client.frames();
  EXPECT_GE(frames[n + 1].at - frames[n].at, 390ms);
}

// The plug-in's own thread serves the push from run() on (on a port the
// system picks: a port picked beforehand could be taken by another program
// before the server binds it).
TEST_F(WsPushTest, PluginServesItsPortAfterRun) {
  adapter_->run();
  ASSERT_TRUE(waitUntil([&] { return adapter_->wsPort() != 0; }));
  std::unique_ptr<WsClient> client;
  ASSERT_TRUE(waitUntil([&] {
    client = std::make_unique<WsClient>(adapter_->wsPort(), "/robotsStatus");
    return waitUntil([&] { return client->opened() || client->closed(); }) && client->opened();
  }));
  ASSERT_TRUE(waitUntil([&] { return client->count() >= 1; }));
  EXPECT_EQ(log_.containing("ws_server start process_message").size(), 2u);  // the fixture's and the plug-in's
}

// A port that cannot be bound ends the push service with its line.
TEST(WsServerTest, PortInUseIsReportedByTheThread) {
  qlm_test::LogCapture log;
  vyr::ws_server first;
  std::thread io([&] { first.run(0); });
  ASSERT_TRUE(waitUntil([&] { return first.port() != 0; }));
  vyr::ws_server second;
  EXPECT_ANY_THROW(second.run(first.port()));
  first.stop();
  io.join();
}

}  // namespace
