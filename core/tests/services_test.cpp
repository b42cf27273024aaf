// Services: registration, calls from C++ through the registry and from Lua
// through the plug-in's table, with the same conversions and failure texts.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "core/service_registry.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"

namespace {

// Checks that a service behaves alike whether it is reached from C++ or from a script. Provider
// registers its methods by name in setSubscriberCallBack(), which setUpPlugin() runs before it
// builds the plug-in's Lua table; Caller then reaches them through callService(), and scripts
// through qlm.Prov. The fixture's tests share one Lua state and both plug-ins, so globals and the
// stored text carry over from test to test. Withdrawal and memory failure use plug-ins of their
// own, since they break what the others rely on.
class Provider : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("echo", &Provider::echo);
    setServiceCallBack("add", &Provider::add);
    setServiceCallBack("store", &Provider::store);
    setServiceCallBack("ready", &Provider::ready);
    setServiceCallBack("names", &Provider::names);
    setServiceCallBack("explode", &Provider::explode);
    setServiceCallBack("setTaskList", &Provider::store);
    setServiceCallBack("echo", &Provider::other);  // refused: the first stays
  }
  void run() override {}

  // The brackets make an empty argument visible: a call without one gives "<>", which differs from
  // the empty string of a failed call.
  std::string echo(const std::string& text) { return "<" + text + ">"; }
  int32_t add(int32_t a, int32_t b) { return a + b; }
  void store(std::string text) { stored = std::move(text); }
  bool ready() const { return true; }
  std::vector<std::string> names() { return {"a", "b"}; }
  std::string explode(std::string) { throw std::runtime_error("boom"); }
  std::string other(const std::string&) { return "other"; }

  // Shared by the fixture's tests and overwritten by both "store" and "setTaskList", so a test has
  // to write it before checking it.
  std::string stored;
};

// Offers no services; it is there because callService() is called on a plug-in object.
class Caller : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
};

// One Lua state and the two plug-ins for the whole process, as in the host.
class ServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The objects are never deleted, so if the suite is set up again in the same process it keeps
    // them and does not register the services twice.
    if (lua_) return;
    lua_ = new core_test::LuaState();
    provider_ = new Provider();
    caller_ = new Caller();
    // Capturing has to start before setUpPlugin(), because the registration messages are written
    // during that call.
    qlm_test::LogCapture log;
    core_test::setUpPlugin(*provider_, "Prov", lua_->get());
    core_test::setUpPlugin(*caller_, "Caller", lua_->get());
    registrationLog_ = new std::string(log.text());
  }

  static core_test::LuaState* lua_;
  static Provider* provider_;
  static Caller* caller_;
  static std::string* registrationLog_;
};

core_test::LuaState* ServicesTest::lua_ = nullptr;
Provider* ServicesTest::provider_ = nullptr;
Caller* ServicesTest::caller_ = nullptr;
std::string* ServicesTest::registrationLog_ = nullptr;

// Common start of a failure line; each case below adds the rest, up to the line end.
const std::string kFrom = "error|Quelmar|qlm::core::NPlugin::callService|[Service][";

TEST_F(ServicesTest, RegistrationKeepsTheFirstFunctionOfAName) {
  const std::string& text = *registrationLog_;
  EXPECT_NE(text.find("info|Quelmar|qlm::core::NPlugin::setServiceCallBack|[Service][echo|Prov|create]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("warning|Quelmar|qlm::core::NPlugin::setServiceCallBack|[Service][echo|Prov|has been created]"),
            std::string::npos);
  EXPECT_EQ(caller_->callService<std::string>("Prov", "echo", std::string("x")), "<x>");
}

TEST_F(ServicesTest, CallsFromCppConvertArgumentsAndResults) {
  EXPECT_EQ(caller_->callService<std::string>("Prov", "echo", 12), "<12>");
  EXPECT_EQ(caller_->callService<std::string>("Prov", "echo", 1.5), "<1.5>");
  EXPECT_EQ(caller_->callService<std::string>("Prov", "echo"), "<>");
  EXPECT_EQ(caller_->callService<int32_t>("Prov", "add", std::string("12"), 3), 15);
  // Text that is no number counts as 0, so 0 + 3 gives 3 and the call does not fail.
  EXPECT_EQ(caller_->callService<int32_t>("Prov", "add", std::string("abc"), 3), 3);
  // 2.9 is cut to 2 before the addition: 2 - 1 = 1, where rounding would give 2.
  EXPECT_EQ(caller_->callService<int32_t>("Prov", "add", 2.9, -1), 1);
  EXPECT_EQ(caller_->callService<std::string>("Prov", "add", 2, 3), "5");  // a number result as text
  EXPECT_TRUE(caller_->callService<bool>("Prov", "ready"));
  EXPECT_EQ(caller_->callService<std::vector<std::string>>("Prov", "names"), (std::vector<std::string>{"a", "b"}));
  caller_->callService("Prov", "store", std::string("kept"));
  EXPECT_EQ(provider_->stored, "kept");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  const std::string zeros("a\0b", 3);
  caller_->callService("Prov", "store", zeros);
  EXPECT_EQ(provider_->stored, zeros);
}

TEST_F(ServicesTest, FailedCallsFromCppLogWhyAndReturnTheEmptyValue) {
  struct Case {
    std::string plugin, service, line;
  };
  // "Echo" fails because service names are case-sensitive. "store" accepts its argument but
  // returns nothing, so there the mismatch lies in reading the result as a string.
  const std::vector<Case> cases = {
      {"Nobody", "echo", "echo|Nobody|plugin is invalid(call from C++)]"},
      {"Prov", "Echo", "Echo|Prov|plugin does not have this service(call from C++)]"},
      {"Prov", "store", "store|Prov|type mismatch: expected a string or a number, got no value(call from C++)]"},
      {"Prov", "explode", "explode|Prov|boom(call from C++)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qlm_test::LogCapture log;
    EXPECT_EQ(caller_->callService<std::string>(c.plugin, c.service, std::string("x")), "");
    EXPECT_NE(log.text().find(kFrom + c.line + "\n"), std::string::npos) << log.text();
  }
  EXPECT_EQ(caller_->callService<int32_t>("Nobody", "add"), 0);
  EXPECT_FALSE(caller_->callService<bool>("Prov", "nothing"));
}

TEST_F(ServicesTest, CallsFromLuaUseTheSameConversions) {
  // An empty return from run() means that the chunk finished without an error. A table passed as a
  // number counts as 0, so r4 is 3, just as "abc" does from C++.
  ASSERT_EQ(lua_->run("r1 = qlm.Prov.echo(12)\n"
                      "r2 = qlm.Prov.echo()\n"
                      "r3 = qlm.Prov.add('12', 3)\n"
                      "r4 = qlm.Prov.add({}, 3)\n"
                      "r5 = qlm.Prov.store('lua')\n"
                      "r6 = qlm.Prov.ready()\n"
                      "r7 = qlm.Prov.names()\n"
                      "r8 = qlm.Prov:echo('shifted')\n"
                      "r9 = qlm.Prov.echo('a\\0b')\n"),
            "");
  qlm::lua::LuaLockGuard lock;
  lua_State* L = lua_->get();
  // Gives the text of a string or number, otherwise the name of the type, so r6 reads "boolean"
  // and not its value. The bytes are copied with their length before the pop, because Lua may free
  // the string once it is off the stack.
  auto global = [&](const char* name) {
    lua_getglobal(L, name);
    std::string text;
    if (lua_isstring(L, -1)) {
      size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      text.assign(data, length);
    } else {
      text = lua_typename(L, lua_type(L, -1));
    }
    lua_pop(L, 1);
    return text;
  };
  EXPECT_EQ(global("r1"), "<12>");
  EXPECT_EQ(global("r2"), "<>");
  EXPECT_EQ(global("r3"), "15");
  EXPECT_EQ(global("r4"), "3");
  EXPECT_EQ(global("r5"), "nil");
  EXPECT_EQ(global("r6"), "boolean");
  EXPECT_EQ(global("r7"), "table");
  EXPECT_EQ(global("r8"), "<>");  // the colon form passes the table first
  EXPECT_EQ(global("r9"), std::string("<a\0b>", 5));
  EXPECT_EQ(provider_->stored, "lua");
}

TEST_F(ServicesTest, AThrowingServiceBecomesALuaError) {
  qlm_test::LogCapture log;
  // pcall keeps the error inside the script, and the echo after it shows that the Lua state is
  // still usable.
  ASSERT_EQ(lua_->run("ok, message = pcall(qlm.Prov.explode, 'x')\nassert(not ok)\n"
                      "assert(string.find(message, 'boom'))\nafter = qlm.Prov.echo('still works')"),
            "");
  EXPECT_EQ(caller_->callService<std::string>("Prov", "echo", std::string("y")), "<y>");
  // A failure on the Lua side is logged without the plug-in name and without the "(call from C++)"
  // mark.
  EXPECT_NE(log.text().find("[Service][explode|boom]"), std::string::npos) << log.text();
}

TEST_F(ServicesTest, LongArgumentsOfTaskListsAreNotLogged) {
  qlm_test::LogCapture log;
  caller_->callService("Prov", "setTaskList", std::string("very long text"));
  EXPECT_NE(log.text().find("[Service][setTaskList|Prov|too long, ignore]"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("very long text"), std::string::npos);
}

TEST_F(ServicesTest, LuaFunctionsOfAWithdrawnPluginFailCleanly) {
  {
    // Destroyed at the end of this block, while the table qlm.Temp and its functions stay in the
    // shared Lua state. A later call must therefore find out that the plug-in is gone and raise an
    // error.
    Provider temporary;
    core_test::setUpPlugin(temporary, "Temp", lua_->get());
    ASSERT_EQ(lua_->run("assert(qlm.Temp.echo('a') == '<a>')"), "");
  }
  ASSERT_EQ(lua_->run("ok, message = pcall(qlm.Temp.echo, 'a')\nassert(not ok)\n"
                      "assert(message == 'plugin Temp is invalid', message)"),
            "");
}

// A service whose result cannot be handed to Lua because Lua has no
// memory left: the call fails with Lua's memory error, and nothing the
// call made in C++ is left behind (the address sanitizer's leak check sees
// a skipped destructor).
class Starving : public qlm::NPluginInterface {
 public:
  explicit Starving(core_test::LuaState* lua) : lua_(lua) {}
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { setServiceCallBack("report", &Starving::report); }
  void run() override {}
  // Only the first call starves Lua.
  std::string report(const std::string& what) {
    // exchange() returns the old value, so the flag is true once only. Memory is refused from
    // inside the service, after Lua has passed the argument, so the failure hits the handing over
    // of the result.
    if (starve_.exchange(false)) lua_->failAllocations(true);
    return std::string(200, 'r') + what;
  }

 private:
  core_test::LuaState* lua_;
  std::atomic<bool> starve_{true};
};

TEST(ServicesWithoutMemory, AResultLuaCannotTakeIsAMemoryError) {
  // Declared before the plug-in, which keeps a pointer to it, so it is destroyed after the
  // plug-in.
  core_test::LuaState lua;
  Starving plugin(&lua);
  core_test::setUpPlugin(plugin, "Starving", lua.get());
  std::string message;
  {
    qlm::lua::LuaLockGuard lock;
    lua_State* L = lua.get();
    lua_getglobal(L, "qlm");
    lua_getfield(L, -1, "Starving");
    lua_getfield(L, -1, "report");
    lua_pushstring(L, std::string(100, 'a').c_str());
    const int status = lua_pcall(L, 1, 1, 0);
    // Allocation is allowed again before the error is read and the state used further; pcall has
    // already caught the failure.
    lua.failAllocations(false);
    EXPECT_NE(status, 0);
    if (lua_isstring(L, -1)) message = lua_tostring(L, -1);
    lua_settop(L, 0);
  }
  EXPECT_EQ(message, "not enough memory");
  // The guard's block has ended, so a lock still held here would have been left behind by the
  // failed call.
  EXPECT_FALSE(qlm::lua::LuaLock::instance().heldByCurrentThread());
  // The second call no longer starves Lua: 200 letters plus "x" make 201.
  ASSERT_EQ(lua.run("assert(#qlm.Starving.report('x') == 201)"), "");
  qlm::core::ServiceRegistry::instance().withdraw(&plugin);
}

}  // namespace
