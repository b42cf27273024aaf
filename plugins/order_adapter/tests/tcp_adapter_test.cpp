// The robot-protocol ports' callback tables on their own, with real frames:
// every request reaches every callback of its port in name order, never
// one of the other port; names are kept by their first callback; a callback
// that throws ends only that request's walk; the two ports never wait for
// each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/order_adapter_fixture.h"
#include "support/robot_protocol.h"
#include "tcp/tcp_adapter.h"
#include "tcp/tcp_ports.h"

namespace {

using nlohmann::json;

// Which calls reached which callback, and callbacks that answer with their
// own name.
class TcpAdapterTest : public ::testing::Test {
 protected:
  // Moves the ports before reading them, so ports_ holds the ones this test's clients connect to.
  void SetUp() override {
    order_test::useFreeTcpPorts();
    ports_ = vyr::tcpPorts();
    adapter_ = &tcp_adapter::Instance();
  }
  // The adapter is a single instance shared by the tests of this process, and the callbacks hold a
  // pointer to this fixture. Each name must be removed before the fixture goes, or a later test's
  // request would call into a destroyed object.
  void TearDown() override {
    for (const std::string& name : statusNames_) adapter_->clear_status_callback(name);
    for (const std::string& name : configNames_) adapter_->clear_config_callback(name);
  }

  // A callback that records its name and the request type and answers
  // {"by": name}; with `throwFirst` it throws on its first call instead.
  tcp_adapter::Callback answering(const std::string& name, bool throwFirst = false) {
    // The name is captured by value because the callback outlives this call.
    return [this, name, throwFirst](const std::vector<uint8_t>&, std::shared_ptr<tcp_adapter::Session> connection,
                                    std::shared_ptr<qlm::ProtocolHeader> header,
                                    std::shared_ptr<tcp_adapter::Server> server) {
      {
        // Callbacks run while the test's thread goes on, so the list needs the lock. It is
        // released before the reply is sent.
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the possible throw, so a call that fails still shows up in calls().
        calls_.push_back(name + ":" + std::to_string(header->type));
      }
      // exchange returns the old value: the first call gets false and throws, later calls get true
      // and answer. The flag belongs to the fixture, so a test gets one throw in total, however
      // many callbacks were made with throwFirst.
      if (throwFirst && !thrown_.exchange(true)) throw std::runtime_error("callback " + name + " fails");
      tcp_adapter::Server::resTCP(server->getServer(), header, connection, json{{"by", name}}, true);
    };
  }
  void addStatus(const std::string& name, tcp_adapter::Callback callback) {
    // The name is noted even when the table refuses it as taken; clearing it twice in TearDown
    // only logs it as absent.
    statusNames_.push_back(name);
    adapter_->add_status_callback(name, std::move(callback));
  }
  void addConfig(const std::string& name, tcp_adapter::Callback callback) {
    configNames_.push_back(name);
    adapter_->add_config_callback(name, std::move(callback));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The names of the callbacks that answered one request, in reply order.
  std::vector<std::string> answers(uint16_t port, uint16_t type, size_t count) {
    // Opens a new connection for each request and reads at most `count` replies. A further reply
    // would go unnoticed here, so tests that must rule one out also compare calls().
    qlm_test::FrameClient client(port);
    EXPECT_TRUE(client.sendFrame(qlm::ProtocolHeader::request(type), "{}"));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
      qlm::ProtocolHeader header;
      std::string body;
      // A missing reply ends the loop and leaves the list short, so the caller's comparison shows
      // which names did answer.
      if (!client.readFrame(header, body)) break;
      EXPECT_EQ(header.type, type);
      names.push_back(json::parse(body).value("by", std::string()));
    }
    return names;
  }

  qlm_test::LogCapture log_;
  vyr::TcpPorts ports_;
  tcp_adapter* adapter_ = nullptr;
  std::vector<std::string> statusNames_, configNames_;
  std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
  std::atomic<bool> thrown_{false};
};

TEST_F(TcpAdapterTest, EveryCallbackOfThePortAnswersInNameOrderAndTheOtherPortsNone) {
  // Registered as b, then a, so the replies a, b can only come from name order, not from the order
  // of adding.
  addStatus("b", answering("b"));
  addStatus("a", answering("a"));
  addConfig("c", answering("c"));

  EXPECT_EQ(answers(ports_.robotStatus, 1000, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answers(ports_.robotConfig, 4100, 1), (std::vector<std::string>{"c"}));
  // The order is fixed because both status replies are read before the configuration request goes
  // out, and each callback records itself before it replies. It also shows that c saw no status
  // request, and a and b no configuration request.
  EXPECT_EQ(calls(), (std::vector<std::string>{"a:1000", "b:1000", "c:4100"}));
  EXPECT_EQ(log_.containing("[tcp adapter call status callback][a]").size(), 1u);
  EXPECT_EQ(log_.containing("[tcp adapter call config callback][c]").size(), 1u);
}

// The texts of one port's table and its operations.
struct PortCase {
  const char* port;
  const char* tag;
  // Kept apart from `tag` because the status table's text for a taken name has a space before the
  // closing bracket and the configuration table's has none.
  const char* existedTag;
  const char* add;
  const char* clear;
};

TEST_F(TcpAdapterTest, ATakenNameKeepsItsFirstCallbackAndOnlyRegisteredNamesAreRemoved) {
  const std::vector<PortCase> cases = {
      {"status", "tcp adapter status callback", "tcp adapter status callback ", "tcp_adapter::add_status_callback",
       "tcp_adapter::clear_status_callback"},
      {"config", "tcp adapter config callback", "tcp adapter config callback", "tcp_adapter::add_config_callback",
       "tcp_adapter::clear_config_callback"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.port);
    const bool status = std::string(c.port) == "status";
    auto add = [&](const std::string& name, tcp_adapter::Callback cb) {
      status ? addStatus(name, std::move(cb)) : addConfig(name, std::move(cb));
    };
    auto clear = [&](const std::string& name) {
      status ? adapter_->clear_status_callback(name) : adapter_->clear_config_callback(name);
    };
    const uint16_t port = status ? ports_.robotStatus : ports_.robotConfig;
    log_.clear();

    add("first", answering("first"));
    // Same name, different answer: had the second callback replaced the first, the request below
    // would be answered by "second".
    add("first", answering("second"));
    add("last", answering("last"));
    EXPECT_EQ(answers(port, 1, 2), (std::vector<std::string>{"first", "last"}));

    clear("nope");
    clear("first");
    EXPECT_EQ(answers(port, 2, 1), (std::vector<std::string>{"last"}));
    clear("last");

    // Severity, Function and text of every line the table wrote.
    using boost::log::trivial::error;
    using boost::log::trivial::warning;
    // One line for each of the three adds and three clears, in the order they were made. A taken
    // or absent name is an error, a change to the table a warning.
    std::vector<std::tuple<boost::log::trivial::severity_level, std::string, std::string>> expected = {
        {warning, c.add, std::string("[") + c.tag + "][add|first]"},
        {error, c.add, std::string("[") + c.existedTag + "][existed|first]"},
        {warning, c.add, std::string("[") + c.tag + "][add|last]"},
        {error, c.clear, std::string("[") + c.tag + "][absent|nope]"},
        {warning, c.clear, std::string("[") + c.tag + "][remove|first]"},
        {warning, c.clear, std::string("[") + c.tag + "][remove|last]"},
    };
    std::vector<std::tuple<boost::log::trivial::severity_level, std::string, std::string>> written;
    for (const qlm_test::LogLine& line : log_.lines()) {
      // Keeps the lines of adding and clearing only; the requests above also log each callback
      // they call.
      if (line.function == c.add || line.function == c.clear) {
        EXPECT_EQ(line.plugin, "VyrOrderAdapter");
        written.emplace_back(line.severity, line.function, line.message);
      }
    }
    EXPECT_EQ(written, expected);
    // The names are already out of the tables, so TearDown has nothing left to clear.
    statusNames_.clear();
    configNames_.clear();
  }
}

TEST_F(TcpAdapterTest, ACallbackThatThrowsEndsOnlyThatRequestsWalk) {
  addStatus("a", answering("a"));
  addStatus("b", answering("b", true));
  addStatus("c", answering("c"));

  // Only a replies: b throws after it, and c is never reached.
  EXPECT_EQ(answers(ports_.robotStatus, 1, 1), (std::vector<std::string>{"a"}));
  EXPECT_EQ(answers(ports_.robotStatus, 2, 3), (std::vector<std::string>{"a", "b", "c"}));
  // Compared after the second request, because the first answers() returns on a's reply, possibly
  // before b has recorded its call. The absent "c:1" proves that the walk stopped at b.
  EXPECT_EQ(calls(), (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2", "c:2"}));
  // The server logs what reached it.
  EXPECT_TRUE(order_test::waitUntil([&] { return log_.containing("callback b fails").size() == 1; }));
}

TEST_F(TcpAdapterTest, ACallbackInProgressOnOnePortDoesNotHoldUpTheOther) {
  std::mutex mutex;
  std::condition_variable changed;
  bool configServed = false;  // guarded by mutex
  // Holds the status port's walk until a configuration request has been
  // served, or 10 s have passed.
  addStatus("waits", [&](const std::vector<uint8_t>&, std::shared_ptr<tcp_adapter::Session> connection,
                         std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<tcp_adapter::Server> server) {
    {
      // Tells the test's thread that the walk is now held. This lock ends before the wait,
      // otherwise calls() would block for as long as the callback waits.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("waits");
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The wait releases `mutex`, so the other callback can set the flag. The result is false only
    // if the flag is still unset after 10 s.
    const bool served = changed.wait_for(lock, std::chrono::seconds(10), [&] { return configServed; });
    tcp_adapter::Server::resTCP(server->getServer(), header, connection, json{{"by", served ? "waits" : "timeout"}},
                                true);
  });
  addConfig("serves", [&](const std::vector<uint8_t>&, std::shared_ptr<tcp_adapter::Session> connection,
                          std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<tcp_adapter::Server> server) {
    tcp_adapter::Server::resTCP(server->getServer(), header, connection, json{{"by", "serves"}}, true);
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    configServed = true;
    changed.notify_all();
  });

  // answers() would block here until the reply, so this request is sent and read in separate steps
  // on a connection that stays open.
  qlm_test::FrameClient statusClient(ports_.robotStatus);
  ASSERT_TRUE(statusClient.sendFrame(qlm::ProtocolHeader::request(1000), "{}"));
  // Without this wait the configuration request could be served before the status callback starts,
  // and the test would prove nothing.
  ASSERT_TRUE(order_test::waitUntil([&] { return calls().size() == 1; }));
  EXPECT_EQ(answers(ports_.robotConfig, 4100, 1), (std::vector<std::string>{"serves"}));
  qlm::ProtocolHeader header;
  std::string body;
  // Longer than the callback's 10 s, so a held-up port shows as the reply "timeout" rather than as
  // no reply.
  ASSERT_TRUE(statusClient.readFrame(header, body, std::chrono::seconds(20)));
  EXPECT_EQ(json::parse(body), json({{"by", "waits"}}));
}

}  // namespace
