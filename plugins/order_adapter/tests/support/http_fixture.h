// Test support of the order interface's HTTP API: the plug-in running with
// its server on a free port of 127.0.0.1, short time-outs, a monotonic
// clock the test moves by hand, a fake "VyrDispatcher" published like the
// host publishes a plug-in, and clients: cpp-httplib's (keep-alive) and a
// raw socket for requests no well-behaved client sends.
//
//   class MyTest : public order_test::HttpApiTest {};
//   TEST_F(MyTest, ...) {
//     auto res = client().Post("/setOrder", R"({"id":"o1"})", "application/json");
//     EXPECT_EQ(order_test::json(res)["code"], 0);
//     EXPECT_EQ(queued(), std::vector<std::string>{R"({"body":{"id":"o1"},"command":"setOrder"})"});
//   }
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_plugin.h"
#include "order_adapter_fixture.h"
#include "support/frame_client.h"

namespace order_test {

// A monotonic clock that only the test moves. Shared, so that a request
// still in the server while the test ends reads a living clock.
class ManualClock {
 public:
  int64_t now() const { return ns_->load(); }
  void advance(std::chrono::nanoseconds step) { *ns_ += step.count(); }
  std::function<int64_t()> function() const {
    auto ns = ns_;
    return [ns] { return ns->load(); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_ = std::make_shared<std::atomic<int64_t>>(int64_t(1000) * 1000000000);
};

// The JSON of a reply's body (null when there is no reply or no JSON).
inline nlohmann::json json(const httplib::Result& result) {
  if (!result) return nullptr;
  return nlohmann::json::parse(result->body, nullptr, false);
}

// Checks an ApiReply's status, code and msg; `what` names the request in
// the failure message.
inline void expectApiReply(const httplib::Result& result, int status, int code, const std::string& msg,
                           const std::string& what) {
  ASSERT_TRUE(result) << what;
  EXPECT_EQ(result->status, status) << what;
  const nlohmann::json reply = json(result);
  EXPECT_EQ(reply["code"], code) << what;
  EXPECT_EQ(reply["msg"], msg) << what;
}

// What arrives on a raw connection until the server closes it or the
// deadline passes; `closed` tells which.
inline std::string readUntilClosed(qlm_test::FrameClient& client, bool& closed,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string out;
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// The order interface running with its HTTP API; the fake dispatcher is
// published by publishDispatcher() and answers as the test scripts it.
class HttpApiTest : public OrderAdapterTest {
 protected:
  HttpApiTest() {
    httpSettings_.server.readTimeout = std::chrono::milliseconds(500);
    httpSettings_.server.writeTimeout = std::chrono::seconds(5);
    httpSettings_.server.workers = 8;
    httpSettings_.monotonicNs = clock_.function();
  }

  void SetUp() override {
    OrderAdapterTest::SetUp();
    if (HasFatalFailure()) return;
    adapter_->run();
    ASSERT_TRUE(waitUntil([&] { return adapter_->httpPort() > 0; })) << log_.text();
  }

  uint16_t port() const { return static_cast<uint16_t>(adapter_->httpPort()); }

  // A keep-alive client of the API (one connection, reused).
  httplib::Client& client() {
    if (!client_) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port());
      client_->set_keep_alive(true);
      client_->set_tcp_nodelay(true);
      client_->set_read_timeout(10, 0);
    }
    return *client_;
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), body, "application/json");
  }

  // Publishes the fake "VyrDispatcher" with the services the order routes
  // call.
  FakePlugin& publishDispatcher() {
    dispatcher_ = std::make_unique<FakePlugin>("VyrDispatcher");
    dispatcher_->addService("setOrderList", 1, FakePlugin::Returns::Text);
    dispatcher_->addService("selectOrder", 1, FakePlugin::Returns::Text);
    dispatcher_->addService("selectOrderByExternalId", 1, FakePlugin::Returns::Text);
    setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua_.get());
    return *dispatcher_;
  }
  // A fake of `plugin` offering `services`, published like the host
  // publishes a plug-in.
  struct FakeService {
    std::string name;
    size_t arity;
    FakePlugin::Returns returns = FakePlugin::Returns::Nothing;
  };
  std::unique_ptr<FakePlugin> publishFake(const std::string& plugin, const std::vector<FakeService>& services) {
    auto fake = std::make_unique<FakePlugin>(plugin);
    for (const FakeService& service : services) fake->addService(service.name, service.arity, service.returns);
    setUpLikeTheHost(*fake, plugin, lua_.get());
    return fake;
  }

  // The command texts queued so far.
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    if (dispatcher_) {
      for (const auto& call : dispatcher_->calls("setOrderList")) out.push_back(call.args.at(0));
    }
    return out;
  }

  // Messages of the lines written with `function` as Function attribute.
  std::vector<std::string> linesOf(const std::string& function) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.function == function) out.push_back(line.message);
    }
    return out;
  }

  ManualClock clock_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<FakePlugin> dispatcher_;
};

}  // namespace order_test
