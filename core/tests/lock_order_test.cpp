// Lock order: framework calls that take a plug-in's own locks (publisher,
// service lock) may be made by a thread that holds the Lua lock, such as
// the script thread wiring plug-ins, while another thread holds that
// plug-in lock and needs Lua. Neither side may wait for the other.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "action/action.pb.h"
#include "core/lua_lock.h"
#include "core/nplugin.h"
#include "core/service_registry.h"
#include "support/core_test_support.h"

namespace {

using qlm::protocol::Message_Action;
using namespace std::chrono_literals;
const std::string kTopic = "qlm.protocol.Message_Action";

// Runs `body` on a thread of its own and waits for it with a deadline. A
// body that does not return is deadlocked: its threads hold locks nothing
// can release, so the process ends here instead of hanging.
void expectFinishes(const std::function<void()>& body, const char* what) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body, done] {
    body();
    done->store(true);
  }).detach();
  if (!core_test::waitUntil([&] { return done->load(); }, 20s)) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// Two flags shared by the two sides of a scenario.
struct Handshake {
  std::atomic<bool> entered{false};      // the other thread holds the plug-in lock
  std::atomic<bool> scriptHolds{false};  // the script side holds the Lua lock
  // Called inside the plug-in lock: waits for the script side, then uses Lua.
  void needLua() {
    entered = true;
    core_test::waitUntil([this] { return scriptHolds.load(); }, 20s);
    qlm::lua::LuaLockGuard lock;
  }
};

class Talker : public qlm::NPluginInterface {
 public:
  explicit Talker(const std::string& name) { setName(name); }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { createPublisher<Message_Action>(); }
  void run() override {}
};

class Listener : public qlm::NPluginInterface {
 public:
  Listener(const std::string& name, Handshake* handshake) : handshake_(handshake) { setName(name); }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { setTopicCallBack<Message_Action>(&Listener::onAction, this); }
  void run() override {}
  void onAction(google::protobuf::Message*) {
    if (handshake_) handshake_->needLua();
  }

 private:
  Handshake* handshake_;
};

class Provider : public qlm::NPluginInterface {
 public:
  explicit Provider(Handshake* handshake) : handshake_(handshake) {}
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("slow", &Provider::slow);
    setServiceCallBack("quick", &Provider::quick);
  }
  void run() override {}
  int32_t slow() {
    handshake_->needLua();
    return 1;
  }
  int32_t quick() { return 2; }

 private:
  Handshake* handshake_;
};

class Caller : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
};

TEST(LockOrder, WiringUnderTheLuaLockDoesNotBlockADeliveryThatNeedsLua) {
  for (const bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "connect" : "disconnect");
    Handshake handshake;
    Talker talker("Talker");
    Listener busy("Busy", &handshake);
    Listener other("Other", nullptr);
    talker.setSubscriberCallBack();
    busy.setSubscriberCallBack();
    other.setSubscriberCallBack();
    talker.connectTo(&busy, kTopic);
    if (!connect) talker.connectTo(&other, kTopic);

    expectFinishes(
        [&] {
          std::thread publisher([&] { talker.publishTopic(Message_Action()); });
          core_test::waitUntil([&] { return handshake.entered.load(); }, 20s);
          {
            qlm::lua::LuaLockGuard lock;  // the script thread wiring plug-ins
            handshake.scriptHolds = true;
            if (connect)
              talker.connectTo(&other, kTopic);
            else
              talker.disconnectTo(&other, kTopic);
            EXPECT_TRUE(qlm::lua::LuaLock::instance().heldByCurrentThread());
          }
          publisher.join();
        },
        "connectTo/disconnectTo under the Lua lock");
  }
}

TEST(LockOrder, ServiceCallUnderTheLuaLockDoesNotBlockACallThatNeedsLua) {
  Handshake handshake;
  Provider provider(&handshake);
  Caller caller;
  provider.setName("LockProvider");
  caller.setName("LockCaller");
  provider.setSubscriberCallBack();
  qlm::core::ServiceRegistry::instance().publish("LockProvider", &provider);

  expectFinishes(
      [&] {
        int32_t first = 0;
        std::thread other([&] { first = caller.callService<int32_t>("LockProvider", "slow"); });
        core_test::waitUntil([&] { return handshake.entered.load(); }, 20s);
        int32_t second = 0;
        {
          qlm::lua::LuaLockGuard lock;
          handshake.scriptHolds = true;
          second = caller.callService<int32_t>("LockProvider", "quick");
          EXPECT_TRUE(qlm::lua::LuaLock::instance().heldByCurrentThread());
        }
        other.join();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 2);
      },
      "callService under the Lua lock");
}

}  // namespace
