// The ChartReader plug-in library loaded by the framework's loader from the
// run-time plug-in folder, set up as the host sets a plug-in up, started on
// its own thread, and driven through its services from another plug-in and
// from Lua.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/lua_bridge.h"
#include "core/lua_lock.h"
#include "core/nplugin_interface_provider.h"
#include "core/params_server.h"
#include "support/chart_test_support.h"
#include "support/core_test_support.h"

namespace {

// Loads the plug-in library, finds its provider by name, and takes the plug-in object through the
// same set-up calls as a second plug-in that acts as the receiver. The two are connected before
// the reader starts, so the first map published from its thread has somewhere to go. After that
// map arrives, the services are called from the receiver and then from Lua, and the number of
// received maps shows which calls published.
const std::string kType = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;
const std::string kTopic = "qlm.protocol.Message_Map";

// Gives nullptr both when no provider is listed for the type and when none has the name. The cast
// skips entries that are not plug-in providers.
qlm::NPluginInterfaceProvider* findProvider(qlm::core::QLM& loader, const std::string& name) {
  const auto* providers = loader.getProviders(kType);
  if (!providers) return nullptr;
  for (auto* provider : *providers) {
    auto* typed = dynamic_cast<qlm::NPluginInterfaceProvider*>(provider);
    if (typed && typed->getName() == name) return typed;
  }
  return nullptr;
}

// What the host does for getPlugin(name) after creating the object.
void setUpLikeTheHost(qlm::NPluginInterface& plugin, const std::string& name, lua_State* L) {
  plugin.setName(name);
  plugin.setOriginalName(name);
  plugin.setLuaState(L);
  plugin.initialize();
  plugin.loadFromConfigFile();
  plugin.setSubscriberCallBack();
  plugin.saveParam();
  // The lock is held until the function returns, because the lines below share one Lua stack.
  qlm::lua::LuaLockGuard lock;
  lua_getglobal(L, "qlm");
  lua_newtable(L);
  qlm::core::exposePlugin(L, -1, name, &plugin);
  // Here the new table is on top and qlm below it. Setting the field pops the table and the last
  // call pops qlm, which leaves the stack as it was found. qlm must already be a table, since Lua
  // cannot set a field on nil.
  lua_setfield(L, -2, name.c_str());
  lua_pop(L, 1);
}

double luaNumber(core_test::LuaState& lua, const char* global) {
  qlm::lua::LuaLockGuard lock;
  lua_getglobal(lua.get(), global);
  const double value = lua_tonumber(lua.get(), -1);
  lua_pop(lua.get(), 1);
  return value;
}

TEST(ChartReaderPluginTest, LoadsThroughTheLoaderAndServesTheMap) {
  chart_test::UserData ud;
  ASSERT_TRUE(ud.paramsOpen());
  core_test::LuaState lua;
  qlm::core::QLM loader;
  loader.registerType(kType, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                      qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
  loader.addLoaderPath(std::string(QLM_TEST_BIN_DIR) + "/plugins/");
  ASSERT_TRUE(loader.load("ChartReader"));

  qlm::NPluginInterfaceProvider* provider = findProvider(loader, "ChartReader");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
  EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
  EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
  qlm::NPluginInterface* reader = provider->create();
  ASSERT_NE(reader, nullptr);
  // A provider hands out one object, so a second create() returns the same pointer.
  EXPECT_EQ(provider->create(), reader);

  setUpLikeTheHost(*reader, "ChartReader", lua.get());
  chart_test::MapSink sink;
  setUpLikeTheHost(sink, "MapSink", lua.get());
  EXPECT_TRUE(reader->initialized());
  EXPECT_EQ(reader->serviceNames(),
            (std::vector<std::string>{"changeMap", "getCurrentMapName", "reloadMap", "sendMapImmediately"}));
  EXPECT_NE(qlm::ParamsServer::Instance()->find("ChartReader"), nullptr);
  reader->connectTo(&sink, kTopic);

  reader->start();
  // The map is loaded on the reader's own thread, so the test waits for it before calling last().
  ASSERT_TRUE(chart_test::waitUntil([&] { return sink.count() == 1; }));
  EXPECT_DOUBLE_EQ(sink.last().header().resolution(), 20.0);

  const auto names = sink.callService<std::vector<std::string>>("ChartReader", "getCurrentMapName");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "default");
  EXPECT_EQ(names[1], sink.last().map_directory());
  // Neither the refused name (-1) nor the map already loaded (0) publishes anything, and the
  // reload of an unchanged file succeeds without publishing.
  EXPECT_EQ(sink.callService<int32_t>("ChartReader", "changeMap", std::string("../../etc/passwd")), -1);
  EXPECT_EQ(sink.callService<int32_t>("ChartReader", "changeMap", std::string("default")), 0);
  EXPECT_TRUE(sink.callService<bool>("ChartReader", "reloadMap"));

  ASSERT_EQ(lua.run("changed = qlm.ChartReader.changeMap('default')\n"
                    "qlm.ChartReader.sendMapImmediately()\n"),
            "");
  EXPECT_EQ(luaNumber(lua, "changed"), 0.0);
  // One map came from the start and one from sendMapImmediately. The Lua changeMap returned 0 and
  // added none.
  EXPECT_EQ(sink.count(), 2);
}

}  // namespace
