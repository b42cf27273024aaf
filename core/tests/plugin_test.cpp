// The plug-in base object: identity, Lua state, life cycle, device-model
// builders.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "utils/code.h"

namespace {

// Holds a plug-in inside run() so that a test can look at the object while its thread is alive.
// start() leads to run(), which notes its thread, raises running and waits until letRunEnd() sets
// release, then raises finished. The plug-in lives on the test's stack, so the one test that
// starts it waits for finished before it returns. The other tests leave it unstarted and use it
// for names, the Lua state and the device-model builders.
class BlockingPlugin : public qlm::NPluginInterface {
 public:
  using NPluginInterface::NPluginInterface;
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {
    // Written before running is raised: the test reads this plain field only after seeing the
    // flag, so swapping the two lines would make a data race.
    runThread = std::this_thread::get_id();
    running = true;
    {
      // The inner scope unlocks the mutex before finished is set. The predicate also covers a
      // release that came before the wait.
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [this] { return release; });
    }
    finished = true;  // the last touch of the object
  }
  // Notifies while holding the mutex, so run() cannot wake and raise finished before notify_all()
  // has returned.
  void letRunEnd() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    released.notify_all();
  }

  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::thread::id runThread;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

TEST(PluginBase, ConstructedWithANameHasOnlyThePluginName) {
  BlockingPlugin plugin("X");
  EXPECT_EQ(plugin.originalName(), "X");
  EXPECT_EQ(plugin.name(), "");
  EXPECT_FALSE(plugin.initialized());
}

TEST(PluginBase, LuaStateGetsTheServiceThreadUnderTheInstanceName) {
  core_test::LuaState lua;
  BlockingPlugin plugin;
  plugin.setName("A");
  const int height = lua_gettop(lua.get());
  // The global looked up below carries the instance name, so setName() comes first. The equal
  // stack height shows that the new thread is not left on the caller's stack.
  plugin.setLuaState(lua.get());
  EXPECT_EQ(lua_gettop(lua.get()), height);
  EXPECT_EQ(plugin.luaState(), lua.get());
  qlm::lua::LuaLockGuard lock;
  lua_getglobal(lua.get(), "A#Service");
  EXPECT_EQ(lua_type(lua.get(), -1), LUA_TTHREAD);
  EXPECT_EQ(lua_tothread(lua.get(), -1), plugin.serviceThread());
  lua_pop(lua.get(), 1);
}

TEST(PluginBase, SetInitializedLogsOnEveryCall) {
  BlockingPlugin plugin;
  plugin.setName("A");
  qlm_test::LogCapture log;
  plugin.setInitialized(true);
  plugin.setInitialized(true);
  EXPECT_TRUE(plugin.initialized());
  // The whole captured text is compared, so the second call must log although the value does not
  // change, and nothing else may be logged.
  const std::string line = "info|Quelmar|qlm::core::NPlugin::setInitialized|[Initialized OK][A]\n";
  EXPECT_EQ(log.text(), line + line);
}

TEST(PluginBase, StartReturnsAtOnceWhileRunGoesOnInItsOwnThread) {
  BlockingPlugin plugin;
  plugin.start();  // run() blocks until released: start must not wait for it
  ASSERT_TRUE(core_test::waitUntil([&] { return plugin.running.load(); }));
  EXPECT_NE(plugin.runThread, std::this_thread::get_id());
  EXPECT_FALSE(plugin.finished.load());
  plugin.letRunEnd();
  ASSERT_TRUE(core_test::waitUntil([&] { return plugin.finished.load(); }));
  EXPECT_EQ(plugin.originalName(), "");
}

// ---- device model ----

TEST(DeviceModel, NumericParametersTakeTheirTypedFields) {
  BlockingPlugin plugin;
  // The type text "int" comes out as "int32", and the description is stored as base64 while the
  // unit stays plain.
  auto p = plugin.createModelParam<int>("k", "int", 5, "d", "m", 0, 10, false);
  EXPECT_EQ(p.type(), "int32");
  EXPECT_EQ(p.int32_value(), 5);
  EXPECT_EQ(p.int32_minvalue(), 0);
  EXPECT_EQ(p.int32_maxvalue(), 10);
  EXPECT_EQ(p.desc(), qlm::utils::code::base64::encode("d"));
  EXPECT_EQ(p.unit(), "m");

  // The type text picks the field, not the template argument: the double 2.9 lands in the int32
  // field as 2.
  auto truncated = plugin.createModelParam<double>("t", "int32", 2.9, "", "", 0.0, 5.0, true);
  EXPECT_EQ(truncated.int32_value(), 2);
  EXPECT_TRUE(truncated.is_vector());
  EXPECT_EQ(plugin.createModelParam<double>("u", "uint64", 7.0, "", "", 0.0, 9.0, false).uint64_value(), 7u);
  EXPECT_FLOAT_EQ(plugin.createModelParam<double>("f", "float", 1.5, "", "", 0.0, 9.0, false).float_value(), 1.5f);

  qlm_test::LogCapture log;
  // An unknown type text is kept in type(), but no value field is set, so oneof_value_case() tells
  // the failure from a real 0.
  auto wrong = plugin.createModelParam<int>("w", "uint", 1, "", "", 0, 2, false);
  EXPECT_EQ(wrong.oneof_value_case(), qlm::protocol::model::Message_Param::ONEOF_VALUE_NOT_SET);
  EXPECT_EQ(wrong.type(), "uint");
  EXPECT_NE(log.text().find("createParam 'w' value type uint error ."), std::string::npos);
}

TEST(DeviceModel, TextAndBoolParametersCheckTheirType) {
  BlockingPlugin plugin;
  EXPECT_EQ(plugin.createModelParam("a", "ip", "10.0.0.1", "", "", false).string_value(), "10.0.0.1");
  EXPECT_EQ(plugin.createModelParam("b", "bytes", std::string("\x01\x02", 2), "", "", false).bytes_value(),
            std::string("\x01\x02", 2));
  EXPECT_TRUE(plugin.createModelParam("c", "bool", true, "", "", false).bool_value());
  qlm_test::LogCapture log;
  auto wrong = plugin.createModelParam("d", "text", "x", "", "", false);
  EXPECT_EQ(wrong.oneof_value_case(), qlm::protocol::model::Message_Param::ONEOF_VALUE_NOT_SET);
  // The bool form refuses "string" and does not turn false into text.
  auto wrongBool = plugin.createModelParam("e", "string", false, "", "", false);
  EXPECT_EQ(wrongBool.oneof_value_case(), qlm::protocol::model::Message_Param::ONEOF_VALUE_NOT_SET);
  const std::string text = log.text();
  EXPECT_NE(text.find("|createModelParam 'd' value type text error .\n"), std::string::npos);
  EXPECT_NE(text.find("|createModelParam 'e' value type string error .\n"), std::string::npos);
}

TEST(DeviceModel, DeviceTypesNestTheirParts) {
  BlockingPlugin plugin;
  auto param = plugin.createModelParam("ip", "ip", "1.2.3.4", "", "", false);
  auto array = plugin.createModelArrayParam({param, param});
  auto combo = plugin.createModelComboParam("tcp", {plugin.createModelChildParam("tcp", "TCP", {param})});
  auto comboParam = plugin.createModelDeviceParam("conn", "", combo, false);
  auto arrayParam = plugin.createModelDeviceParam("list", "", array, true);
  EXPECT_EQ(comboParam.type(), "comboParam");
  EXPECT_EQ(comboParam.combo_param().child_key(), "tcp");
  EXPECT_EQ(arrayParam.type(), "arrayParam");
  EXPECT_EQ(arrayParam.array_param().params_size(), 2);

  auto device = plugin.createModelDevice("door1", "Door", true, false, {comboParam, arrayParam});
  auto type = plugin.createModelDeviceType("door", "Doors", 0, 1, {device});
  // A maximum of 0 is stored as given, even below the minimum of 1.
  EXPECT_EQ(type.max_count(), 0u);
  EXPECT_EQ(type.min_count(), 1u);
  ASSERT_EQ(type.devices_size(), 1);
  EXPECT_TRUE(type.devices(0).plugin_flag());
  EXPECT_EQ(type.devices(0).device_params(1).key(), "list");
  EXPECT_EQ(plugin.createModelDeviceType("door", "", 4, 1, {}).max_count(), 4u);
}

}  // namespace
