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

// Two threads that each wait, inside their own call, until the other is
// inside its call too: with a framework lock held across user code, each
// then waits for the lock the other holds.
struct Meeting {
  std::atomic<int> arrived{0};
  void meet() {
    ++arrived;
    core_test::waitUntil([this] { return arrived.load() >= 2; }, 20s);
  }
};

// A robot link publishes robot status; a dispatcher reacts to it by
// calling the link's services, and its own thread calls a link service
// that publishes status.
class RobotLink : public qlm::NPluginInterface {
 public:
  explicit RobotLink(Meeting* meeting) : meeting_(meeting) {}
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createPublisher<Message_Action>();
    setServiceCallBack("command", &RobotLink::command);
    setServiceCallBack("refresh", &RobotLink::refresh);
  }
  void run() override {}
  int32_t command() { return 1; }
  int32_t refresh() {
    meeting_->meet();
    Message_Action status;
    status.set_result(2);  // a status the dispatcher does not answer
    publishTopic(status);
    return 1;
  }

 private:
  Meeting* meeting_;
};

class Dispatch : public qlm::NPluginInterface {
 public:
  explicit Dispatch(Meeting* meeting) : meeting_(meeting) {}
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { setTopicCallBack<Message_Action>(&Dispatch::onStatus, this); }
  void run() override {}
  void onStatus(google::protobuf::Message* message) {
    if (static_cast<Message_Action*>(message)->result() != 1) return;
    meeting_->meet();
    if (callService<int32_t>("LockLink", "command") == 1) ++answered;
  }
  std::atomic<int> answered{0};

 private:
  Meeting* meeting_;
};

TEST(LockOrder, SubscriberCallingAServiceDoesNotBlockAServicePublishing) {
  Meeting meeting;
  RobotLink link(&meeting);
  Dispatch dispatch(&meeting);
  link.setName("LockLink");
  dispatch.setName("LockDispatch");
  link.setSubscriberCallBack();
  dispatch.setSubscriberCallBack();
  link.connectTo(&dispatch, kTopic);
  qlm::core::ServiceRegistry::instance().publish("LockLink", &link);

  expectFinishes(
      [&] {
        std::thread linkThread([&] {
          Message_Action status;
          status.set_result(1);
          link.publishTopic(status);
        });
        const int32_t refreshed = dispatch.callService<int32_t>("LockLink", "refresh");
        linkThread.join();
        EXPECT_EQ(refreshed, 1);
        EXPECT_EQ(dispatch.answered.load(), 1);
      },
      "a subscriber call-back calling a service against a service publishing");
  qlm::core::ServiceRegistry::instance().withdraw(&link);
}

// Two plug-ins whose services call each other's services.
class Peer : public qlm::NPluginInterface {
 public:
  Peer(const std::string& name, std::string other, Meeting* meeting) : other_(std::move(other)), meeting_(meeting) {
    setName(name);
  }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("relay", &Peer::relay);
    setServiceCallBack("leaf", &Peer::leaf);
  }
  void run() override {}
  int32_t relay() {
    meeting_->meet();
    return callService<int32_t>(other_, "leaf") + 1;
  }
  int32_t leaf() { return 1; }

 private:
  std::string other_;
  Meeting* meeting_;
};

TEST(LockOrder, PluginsWhoseServicesCallEachOtherDoNotBlock) {
  Meeting meeting;
  Peer left("LockLeft", "LockRight", &meeting);
  Peer right("LockRight", "LockLeft", &meeting);
  for (Peer* peer : {&left, &right}) {
    peer->setSubscriberCallBack();
    qlm::core::ServiceRegistry::instance().publish(peer->name(), peer);
  }
  expectFinishes(
      [&] {
        int32_t fromLeft = 0;
        std::thread leftThread([&] { fromLeft = left.callService<int32_t>("LockRight", "relay"); });
        const int32_t fromRight = right.callService<int32_t>("LockLeft", "relay");
        leftThread.join();
        EXPECT_EQ(fromLeft, 2);
        EXPECT_EQ(fromRight, 2);
      },
      "services calling each other");
  for (Peer* peer : {&left, &right}) qlm::core::ServiceRegistry::instance().withdraw(peer);
}

// Two plug-ins that each republish what they receive on their own topic,
// which the other subscribes to.
template <typename Heard, typename Told>
class Echo : public qlm::NPluginInterface {
 public:
  Echo(const std::string& name, Meeting* meeting) : meeting_(meeting) { setName(name); }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createPublisher<Told>();
    setTopicCallBack<Heard>(&Echo::onHeard, this);
  }
  void run() override {}
  // Only a first-hand message is republished, marked as an echo.
  void onHeard(google::protobuf::Message* message) {
    ++heard;
    const auto* field = message->GetDescriptor()->FindFieldByName("result");
    if (message->GetReflection()->GetInt32(*message, field) == 1) return;
    meeting_->meet();
    Told echo;
    echo.set_result(1);
    publishTopic(echo);
  }
  std::atomic<int> heard{0};

 private:
  Meeting* meeting_;
};

TEST(LockOrder, CallBacksRepublishingOnEachOthersTopicDoNotBlock) {
  using qlm::protocol::Message_ActionResult;
  Meeting meeting;
  Echo<Message_ActionResult, Message_Action> left("EchoLeft", &meeting);
  Echo<Message_Action, Message_ActionResult> right("EchoRight", &meeting);
  left.setSubscriberCallBack();
  right.setSubscriberCallBack();
  left.connectTo(&right, kTopic);
  right.connectTo(&left, Message_ActionResult::descriptor()->full_name());
  expectFinishes(
      [&] {
        std::thread leftThread([&] { left.publishTopic(Message_Action()); });
        right.publishTopic(Message_ActionResult());
        leftThread.join();
        EXPECT_EQ(left.heard.load(), 2);
        EXPECT_EQ(right.heard.load(), 2);
      },
      "call-backs republishing on each other's topic");
}

}  // namespace
