// Hostile peers against the real qlm with the default start scripts and
// the order interface (its ports moved to free ones): frames nested far
// too deep on every framed port, HTTP requests the server must neither wait
// for nor read on, more slow HTTP clients than workers, and more idle
// framed connections than one peer may hold.
#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/frame_client.h"
#include "support/json_ports.h"
#include "support/qlm_install.h"
#include "support/robot_protocol.h"
#include "tcp/tcp_ports.h"

namespace {

// Bytes of an HTTP reply on a raw connection until its head has ended, the
// connection closed or the deadline passed.
std::string replyHead(qlm_test::FrameClient& client, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Hostile peers on the real qlm: a frame nested 100,000 deep on every
// framed port, requests the HTTP server must not wait for or read on, more
// slow HTTP clients than it has workers, and more idle framed connections
// than one peer may hold. Every one is answered or refused, and qlm serves
// the others all along.
TEST(HostilePeersTest, QlmAnswersOrRefusesEachAndServesTheOthers) {
  host_test::InstallTree tree;
  order_test::installDefaults(tree);
  const int httpPort = std::stoi(order_test::movePorts(tree).at("VyrHTTPServerPort"));
  const vyr::TcpPorts ports = vyr::tcpPorts();
  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  httplib::Client client("127.0.0.1", httpPort);
  client.set_read_timeout(20, 0);
  ASSERT_TRUE(host_test::waitUntil([&] { return static_cast<bool>(client.Get("/ping")); }))
      << qlm->out() << qlm->err();
  for (uint16_t port : {ports.robotStatus, ports.robotConfig, ports.apiStatus, ports.apiConfig}) {
    ASSERT_TRUE(order_test::waitListening(port)) << port;
  }
  const auto alive = [&] {
    auto ping = client.Get("/ping");
    return qlm->running() && ping && ping->status == 200;
  };

  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  for (uint16_t port : {ports.robotStatus, ports.robotConfig}) {
    const order_test::Answer answer = order_test::ask(port, 1000, nested);
    ASSERT_TRUE(answer.received) << port << qlm->err();
    EXPECT_EQ(answer.json(), order_test::errorReply(60002, "error data region")) << port;
  }
  for (uint16_t port : {ports.apiStatus, ports.apiConfig}) {
    order_test::JsonClient json(port);
    const order_test::Answer answer = json.ask(nested);
    ASSERT_TRUE(answer.received) << port << qlm->err();
    EXPECT_EQ(answer.json()["ret_code"], 400) << port << answer.body;
    EXPECT_EQ(answer.json()["err_msg"], "JSON nested deeper than 128 levels") << port << answer.body;
  }
  ASSERT_TRUE(alive()) << qlm->err();

  {
    // No Content-Length and no body: an empty body at once, not at the
    // read time-out (60 s).
    qlm_test::FrameClient raw(httpPort);
    ASSERT_TRUE(raw.send(bytes("POST /clearAllErrors HTTP/1.1\r\nHost: t\r\n\r\n")));
    EXPECT_EQ(replyHead(raw, std::chrono::seconds(20)).rfind("HTTP/1.1 ", 0), 0u);
  }
  {
    // A request line beyond 64 KiB: 414 and the connection closes.
    qlm_test::FrameClient raw(httpPort);
    ASSERT_TRUE(raw.send(bytes("GET /" + std::string(70 * 1024, 'a'))));
    EXPECT_EQ(replyHead(raw).rfind("HTTP/1.1 414", 0), 0u);
    EXPECT_TRUE(raw.waitClosed());
  }
  {
    // After a request that does not parse, nothing more is read as a request.
    qlm_test::FrameClient raw(httpPort);
    ASSERT_TRUE(raw.send(bytes("NONSENSE\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n")));
    EXPECT_EQ(replyHead(raw).rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_TRUE(raw.waitClosed());
  }
  {
    // A large body for a path no route serves: refused before it is sent.
    qlm_test::FrameClient raw(httpPort);
    ASSERT_TRUE(raw.send(bytes("POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 629145600\r\n\r\n")));
    EXPECT_EQ(replyHead(raw).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_TRUE(raw.waitClosed());
  }
  {
    // More slow clients than workers, each inside its request's headers:
    // they wait without a worker, so /ping is answered meanwhile.
    std::vector<std::unique_ptr<qlm_test::FrameClient>> slow;
    for (int i = 0; i < 120; ++i) {
      slow.push_back(std::make_unique<qlm_test::FrameClient>(httpPort, "127.0.0.1", i % 2 ? "127.0.0.2" : "127.0.0.3"));
      ASSERT_TRUE(slow.back()->send(bytes("GET /ping HTTP/1.1\r\nHo")));
    }
    EXPECT_TRUE(alive());
    // Past the head deadline they are closed.
    EXPECT_TRUE(slow.front()->waitClosed(std::chrono::seconds(60)));
  }
  {
    // Idle framed connections from one address past its cap are refused,
    // while a connection from elsewhere is served.
    std::vector<std::unique_ptr<qlm_test::FrameClient>> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<qlm_test::FrameClient>(ports.apiStatus, "127.0.0.1", "127.0.0.4"));
    }
    EXPECT_TRUE(idle.back()->waitClosed()) << "past the per-peer cap";
    order_test::JsonClient json(ports.apiStatus);
    EXPECT_EQ(json.ask(R"({"command":"robotsStatus"})").json()["command"], "robotsStatus");
  }
  EXPECT_TRUE(alive());
  qlm->signal(SIGINT);
  ASSERT_TRUE(qlm->wait()) << qlm->out();
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->out() << qlm->err();
  unsetenv(vyr::kTcpPortsVariable);
}

}  // namespace
