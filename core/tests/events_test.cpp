// Events and delegates bound to Lua functions of a shared Lua state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lua_stack.h"
#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "utils/error_codes.h"

namespace {

// What the Lua functions report through mark(text), with the thread.
struct Marks {
  std::mutex mutex;  // guards entries and threads
  std::vector<std::string> entries;
  std::vector<std::thread::id> threads;

  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
} marks;

int luaMark(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  std::lock_guard<std::mutex> lock(marks.mutex);
  marks.entries.emplace_back(text);
  marks.threads.push_back(std::this_thread::get_id());
  return 0;
}

// Like the host's qlm.sleep: lets the Lua lock go while it waits.
int luaSleep(lua_State* L) {
  const auto ms = static_cast<int>(luaL_checknumber(L, 1));
  qlm::lua::LuaUnlockGuard unlocked;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

// A gate that event functions wait at (with the Lua lock released) until
// the test opens it.
struct Gate {
  std::mutex mutex;  // guards open
  std::condition_variable opened;
  bool open = true;
  void set(bool value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = value;
    }
    opened.notify_all();
  }
} gate;

int luaWaitAtGate(lua_State*) {
  qlm::lua::LuaUnlockGuard unlocked;
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.opened.wait(lock, [] { return gate.open; });
  return 0;
}

class Hooks : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createEvent("tick");
    createDelegate("choose");
  }
  void run() override {}
};

// The Lua state and the plug-in live for the whole process, as they do in
// the host: an event run may still be finishing when a test ends.
class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lua_) return;
    lua_ = new core_test::LuaState();
    plugin_ = new Hooks();
    {
      qlm::lua::LuaLockGuard lock;
      lua_register(lua_->get(), "mark", luaMark);
      lua_register(lua_->get(), "sleep", luaSleep);
      lua_register(lua_->get(), "waitAtGate", luaWaitAtGate);
    }
    core_test::setUpPlugin(*plugin_, "Hooks", lua_->get());
  }

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(marks.mutex);
      marks.entries.clear();
      marks.threads.clear();
    }
    const std::string bound = plugin_->getEvent("tick")->boundFunction();
    if (!bound.empty()) plugin_->unbindEvent("tick", bound);
    qlm::ErrorCodes::Instance()->clearFatal(50002);
  }

  static core_test::LuaState* lua_;
  static Hooks* plugin_;
};

core_test::LuaState* EventsTest::lua_ = nullptr;
Hooks* EventsTest::plugin_ = nullptr;

TEST_F(EventsTest, BoundFunctionRunsOnThePoolWhenTheEventFires) {
  ASSERT_EQ(lua_->run("function onTick() mark('tick') end"), "");
  plugin_->bindEvent("tick", "onTick");
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return marks.snapshot().size() == 1; }));
  std::lock_guard<std::mutex> lock(marks.mutex);
  EXPECT_NE(marks.threads[0], std::this_thread::get_id());
}

TEST_F(EventsTest, TwoFiresRunOneAfterTheOther) {
  // The function sleeps with the Lua lock released: only the event's own
  // ordering keeps the two runs apart.
  ASSERT_EQ(lua_->run("n = 0\nfunction onTick() n = n + 1; local me = n; mark('start' .. me); sleep(30); "
                     "mark('end' .. me) end"),
            "");
  plugin_->bindEvent("tick", "onTick");
  plugin_->fireEvent("tick");
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return marks.snapshot().size() == 4; }));
  EXPECT_EQ(marks.snapshot(), (std::vector<std::string>{"start1", "end1", "start2", "end2"}));
}

TEST_F(EventsTest, FiresBeyondTheQueueLimitAreDroppedWithAWarning) {
  ASSERT_EQ(lua_->run("function onTick() mark('run'); waitAtGate() end\nfunction onLast() mark('last') end"), "");
  plugin_->bindEvent("tick", "onTick");
  gate.set(false);
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return marks.snapshot().size() == 1; }));
  // The first run waits at the gate while the event is fired 50 times.
  qlm_test::LogCapture log;
  for (int i = 0; i < 50; ++i) plugin_->fireEvent("tick");
  gate.set(true);
  const size_t kept = 1 + qlm::core::Event::kMaxQueuedRuns;
  ASSERT_TRUE(core_test::waitUntil([&] { return marks.snapshot().size() >= kept; }));
  // Runs keep their order, so the run of a later fire comes after them all.
  plugin_->unbindEvent("tick", "onTick");
  plugin_->bindEvent("tick", "onLast");
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return marks.snapshot().back() == "last"; }));
  std::vector<std::string> expected(kept, "run");
  expected.push_back("last");
  EXPECT_EQ(marks.snapshot(), expected);
  const std::string warning =
      "warning|Quelmar|qlm::core::Event::fire|[Event][tick|Hooks|event fired faster than it runs, 16 runs waiting: "
      "fire dropped]\n";
  size_t drops = 0;
  for (size_t at = log.text().find(warning); at != std::string::npos; at = log.text().find(warning, at + 1)) ++drops;
  EXPECT_EQ(drops, 50 - qlm::core::Event::kMaxQueuedRuns);
}

TEST_F(EventsTest, FailingFunctionRaisesFatalAndALaterGoodBindingRuns) {
  plugin_->bindEvent("tick", "missingFunction");
  qlm_test::LogCapture log;
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return qlm::ErrorCodes::Instance()->fatalExists(50002); }));
  EXPECT_NE(log.text().find("fatal|Quelmar|qlm::core::Event::doEventFunc|[Text][Run event function error: "
                            "attempt to call a nil value]"),
            std::string::npos)
      << log.text();

  ASSERT_EQ(lua_->run("function broken() error('bad thing') end\nfunction good() mark('good') end"), "");
  plugin_->unbindEvent("tick", "missingFunction");
  plugin_->bindEvent("tick", "broken");
  plugin_->fireEvent("tick");
  plugin_->unbindEvent("tick", "broken");
  plugin_->bindEvent("tick", "good");
  plugin_->fireEvent("tick");
  ASSERT_TRUE(core_test::waitUntil([] { return marks.snapshot().size() == 1; }));
  EXPECT_EQ(marks.snapshot()[0], "good");
  EXPECT_NE(log.text().find("bad thing]"), std::string::npos);
}

TEST_F(EventsTest, BindingRulesAndDelegates) {
  struct Case {
    std::function<void()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[&] { plugin_->bindEvent("tick", "f"); }, ""},
      {[&] { plugin_->bindEvent("tick", "g"); }, "warning|[Event][tick|Hooks|event has been bound tof]"},
      // Unbinding clears only the function it names: a binding made by
      // someone else meanwhile stays.
      {[&] { plugin_->unbindEvent("tick", "other"); }, "warning|[Event][tick|Hooks|event has been bound tof]"},
      {[&] { plugin_->unbindEvent("tick", "f"); }, ""},
      {[&] { plugin_->unbindEvent("tick", "f"); }, "warning|[Event][tick|Hooks|event has not been bound]"},
      {[&] { plugin_->fireEvent("nope"); }, "warning|[Event][nope|Hooks|no this event]"},
      {[&] { plugin_->createPluginEvent("tick"); }, "error|[Event][tick|Hooks|event has been created]"},
      {[&] { plugin_->createDelegate("choose"); }, "warning|[Delegate][choose|Hooks|delegate has been created]"},
      {[&] { plugin_->bindDelegate("nope", "f"); }, "warning|[Delegate][nope|Hooks|no this delegate]"},
      {[&] { plugin_->unbindDelegate("choose", "f"); }, "warning|[Delegate][choose|Hooks|delegate has not been bound]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qlm_test::LogCapture log;
    c.call();
    const std::string text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    const size_t bar = c.line.find('|');
    EXPECT_EQ(text.substr(0, bar + 1), c.line.substr(0, bar + 1));
    EXPECT_NE(text.find(c.line.substr(bar + 1) + "\n"), std::string::npos) << text;
  }

  EXPECT_FALSE(plugin_->delegateLuaFuncExists("nope"));
  EXPECT_FALSE(plugin_->delegateLuaFuncExists("choose"));
  plugin_->bindDelegate("choose", "pick");
  EXPECT_TRUE(plugin_->delegateLuaFuncExists("choose"));
  plugin_->unbindDelegate("choose", "other");
  EXPECT_TRUE(plugin_->delegateLuaFuncExists("choose"));
  plugin_->unbindDelegate("choose", "pick");
  EXPECT_FALSE(plugin_->delegateLuaFuncExists("choose"));

  qlm::lua::LuaLockGuard lock;
  lua_getglobal(lua_->get(), "Hooks#tick@qlm_event");
  EXPECT_EQ(lua_type(lua_->get(), -1), LUA_TTHREAD);
  lua_getglobal(lua_->get(), "Hooks#choose@qlm_delegate");
  EXPECT_EQ(lua_type(lua_->get(), -1), LUA_TTHREAD);
  lua_pop(lua_->get(), 2);
}

TEST_F(EventsTest, GlobalFunctionsRunByName) {
  ASSERT_EQ(lua_->run("function hello() mark('hello') end"), "");
  EXPECT_TRUE(qlm::lua::executeLuaFunc(lua_->get(), "hello"));
  qlm::lua::LuaReader(lua_->get()).runLuaFunc("hello");
  EXPECT_EQ(marks.snapshot(), (std::vector<std::string>{"hello", "hello"}));
  qlm_test::LogCapture log;
  EXPECT_FALSE(qlm::lua::executeLuaFunc(lua_->get(), "absent"));
  EXPECT_NE(log.text().find("[Text][Lua function absent not found]"), std::string::npos);
}

// Plug-in threads run Lua functions that let the Lua lock go (services,
// sleeps) while the script thread sleeps in the middle of its own chunk:
// no two of them may share a Lua stack.
TEST_F(EventsTest, FunctionsRunByNameOnSeveralThreadsKeepTheirOwnStacks) {
  ASSERT_EQ(lua_->run("calls = 0\n"
                      "function work()\n"
                      "  local t = {}\n"
                      "  for i = 1, 3 do sleep(1); t[i] = i * 10 end\n"
                      "  assert(#t == 3 and t[3] == 30)\n"
                      "  calls = calls + 1\n"
                      "end"),
            "");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0 && !qlm::lua::executeLuaFunc(lua_->get(), "work")) ++failures;
        if (t == 1) qlm::lua::LuaReader(lua_->get()).runLuaFunc("work");
      }
    });
  }
  const std::string scriptError = lua_->run("for i = 1, 100 do sleep(1) end");
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(scriptError, "");
  EXPECT_EQ(failures.load(), 0);
  qlm::lua::LuaLockGuard lock;
  lua_getglobal(lua_->get(), "calls");
  EXPECT_EQ(lua_tointeger(lua_->get(), -1), 100);
  lua_pop(lua_->get(), 1);
}

// Lua code makes an event while Lua has no memory left (a task made by an
// event function does this): the memory error must not leave the Lua lock
// taken by a guard it skipped.
core_test::LuaState* starved = nullptr;
std::vector<std::unique_ptr<qlm::core::Event>> starvedEvents;

int makeEventWithoutMemory(lua_State* L) {
  starved->failAllocations(true);
  auto* event = new qlm::core::Event("Starved", "e", L);
  starved->failAllocations(false);
  starvedEvents.emplace_back(event);
  return 0;
}

TEST(EventsWithoutMemory, MakingAnEventLeavesTheLuaLockFree) {
  core_test::LuaState lua;
  starved = &lua;
  {
    qlm::lua::LuaLockGuard lock;
    lua_pushcfunction(lua.get(), makeEventWithoutMemory);
    lua_pcall(lua.get(), 0, 0, 0);
    lua.failAllocations(false);
    lua_settop(lua.get(), 0);
  }
  EXPECT_FALSE(qlm::lua::LuaLock::instance().heldByCurrentThread());
  starvedEvents.clear();
}

}  // namespace
