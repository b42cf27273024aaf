// The VyrRobotAdapter plug-in library as the framework's loader finds it,
// and the real qlm with the default start scripts on the demo site, where
// the robot link hands the six simulated robots to VyrSimRobot.
#include <dlfcn.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"
#include "support/host_process.h"

namespace {

namespace fs = std::filesystem;
using host_test::countOf;

const fs::path kBuiltPlugins = fs::path(QLM_TEST_BIN_DIR) / "plugins";

TEST(RobotAdapterLibraryTest, LoaderFindsTheProviderWhichMakesOneObject) {
  const std::string type = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;
  qlm::core::QLM loader;
  loader.registerType(type, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                      qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
  loader.addLoaderPath(kBuiltPlugins.string() + "/");
  ASSERT_TRUE(loader.load("VyrRobotAdapter"));
  const auto* providers = loader.getProviders(type);
  ASSERT_NE(providers, nullptr);
  ASSERT_EQ(providers->size(), 1u);
  auto* provider = dynamic_cast<qlm::NPluginInterfaceProvider*>(providers->front());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getName(), "VyrRobotAdapter");
  EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
  EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
  EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
  qlm::NPluginInterface* plugin = provider->create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(provider->create(), plugin);

  // Only the entry point is exported.
  void* library = dlopen((kBuiltPlugins / "VyrRobotAdapter.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlsym(library, "plugin_connect"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN15VyrRobotAdapterC1Ev"), nullptr);
  dlclose(library);
}

// An install tree with the default start scripts and the given plug-ins.
void prepare(const host_test::InstallTree& tree, std::initializer_list<const char*> plugins) {
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/runtime/lua_scripts" / script,
                  fs::path(tree.path("lua_scripts")) / script, fs::copy_options::overwrite_existing);
  }
  for (const char* plugin : plugins) {
    fs::copy_file(kBuiltPlugins / (std::string(plugin) + ".so"),
                  fs::path(tree.path("plugins")) / (std::string(plugin) + ".so"));
  }
}

TEST(RobotAdapterHostTest, SimulationHandsTheDemoRobotsToTheSimulatorOnce) {
  host_test::InstallTree tree;
  prepare(tree, {"VyrRobotAdapter", "VyrSimRobot"});
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find("[addManySimRobotsTimeMs][6|") != std::string::npos; }))
      << qlm->out() << qlm->err();
  EXPECT_NE(qlm->out().find("[Initialized OK][VyrRobotAdapter]"), std::string::npos) << qlm->out();
  // A few more simulator passes: the robots are not asked for again.
  const size_t cycles = countOf(qlm->out(), "[AllSimRobots][SimCycleTimeNs|");
  ASSERT_TRUE(host_test::waitUntil(
      [&] { return countOf(qlm->out(), "[AllSimRobots][SimCycleTimeNs|") >= cycles + 5; }))
      << qlm->out();
  const std::string out = qlm->out();
  EXPECT_EQ(countOf(out, "[addManySimRobotsTimeMs]["), 1u) << out;
  EXPECT_EQ(countOf(out, "Cannot add! m_sim_robots not empty"), 0u) << out;
  EXPECT_EQ(countOf(out, "didn't configure any real robot"), 0u) << out;

  qlm->signal(SIGINT);
  ASSERT_TRUE(qlm->wait()) << qlm->out();
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status() << qlm->err();
}

}  // namespace
