// Several threads use services, events and the shared Lua state at once:
// plug-in threads call each other's services (one of them while holding its
// own plug-in lock), events fire and run Lua functions that call services,
// and a script loops calling services and sleeping with the Lua lock
// released. A watchdog ends the process with a failure when it stalls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"

namespace {

constexpr int kRounds = 1000;

class Dispatcher : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("count", &Dispatcher::count);
    createEvent("cycle");
  }
  void run() override {}

  int32_t count(int32_t n) {
    std::lock_guard<std::mutex> lock(dispatcherLock);
    total += n;
    return static_cast<int32_t>(total % 1000);
  }

  // One pass of a cycle: works under the dispatcher lock, calls another
  // plug-in and fires an event while holding it.
  void cycle() {
    std::lock_guard<std::mutex> lock(dispatcherLock);
    const std::string reply = callService<std::string>("Proxy", "ping", std::string("cycle"));
    if (reply != "pong:cycle") ++badReplies;
    fireEvent("cycle");
  }

  std::mutex dispatcherLock;  // guards total
  long long total = 0;
  std::atomic<int> badReplies{0};
};

class Proxy : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("ping", &Proxy::ping);
    setServiceCallBack("tick", &Proxy::tick);
  }
  void run() override {}

  std::string ping(const std::string& text) { return "pong:" + text; }
  void tick() { ++eventRuns; }

  std::atomic<int> eventRuns{0};
};

int luaSleep(lua_State* L) {
  const auto ms = static_cast<int>(luaL_optnumber(L, 1, 0));
  qlm::lua::LuaUnlockGuard unlocked;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

// Fails the whole process when `done` is not reached in time: a deadlock
// would otherwise hang the test run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!doneCv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "stress test stalled for %lld s: deadlock\n", static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    doneCv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable doneCv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(Stress, ServicesEventsAndScriptsRunTogetherWithoutDeadlock) {
  // Process-lifetime objects, as in the host.
  static auto* lua = new core_test::LuaState();
  static auto* dispatcher = new Dispatcher();
  static auto* proxy = new Proxy();
  {
    qlm::lua::LuaLockGuard lock;
    lua_register(lua->get(), "sleep", luaSleep);
  }
  core_test::setUpPlugin(*dispatcher, "Dispatcher", lua->get());
  core_test::setUpPlugin(*proxy, "Proxy", lua->get());
  ASSERT_EQ(lua->run("function onCycle()\n"
                     "  assert(qlm.Proxy.ping('event') == 'pong:event')\n"
                     "  qlm.Dispatcher.count(1)\n"
                     "  sleep(0)\n"
                     "  qlm.Proxy.tick()\n"
                     "end"),
            "");
  dispatcher->bindEvent("cycle", "onCycle");

  qlm_test::LogCapture log;
  Watchdog watchdog(std::chrono::seconds(240));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) dispatcher->cycle();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (proxy->callService<int32_t>("Dispatcher", "count", 1) < 0) ++dispatcher->badReplies;
      }
    });
  }
  std::string scriptError;
  threads.emplace_back([&] {
    scriptError = lua->run("for i = 1, " + std::to_string(kRounds) +
                           " do\n"
                           "  qlm.Dispatcher.count(1)\n"
                           "  assert(qlm.Proxy.ping('script') == 'pong:script')\n"
                           "  sleep(0)\n"
                           "end");
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(scriptError, "");
  EXPECT_EQ(dispatcher->badReplies.load(), 0);
  // Every fire leads to one run, unless the event's queue was full; the
  // runs end with tick().
  const std::vector<std::string> warnings = log.messages(boost::log::trivial::warning);
  const int dropped = static_cast<int>(std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("[Event][cycle|Dispatcher|event fired faster than it runs") == 0;
  }));
  const int runs = 2 * kRounds - dropped;
  ASSERT_TRUE(core_test::waitUntil([&] { return proxy->eventRuns.load() == runs; }, std::chrono::seconds(120)));
  std::lock_guard<std::mutex> lock(dispatcher->dispatcherLock);
  EXPECT_EQ(dispatcher->total, 2LL * kRounds + kRounds + runs);
}

}  // namespace
