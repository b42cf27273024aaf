// The VyrSimRobot plug-in library: its provider as the framework's loader
// finds it, and the real qlm with the default start scripts in a temporary
// install tree holding it: loaded and cycling with the option simulation,
// not loaded without it. With the robot link loaded as well, the robot link
// asks for the demo site's six simulated robots at start.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"
#include "support/host_process.h"
#include "support/process_loader.h"

namespace {

namespace fs = std::filesystem;
using host_test::countOf;

const char* const kStarted = "[SelectLogic] started ";

// Puts the plug-in, when it is built (and the folder of its own
// dependencies, if any), into the tree's plug-in folder.
void install(const host_test::InstallTree& tree, const std::string& plugin) {
  const fs::path built = fs::path(QLM_TEST_BIN_DIR) / "plugins";
  if (!fs::exists(built / (plugin + ".so"))) return;
  fs::copy_file(built / (plugin + ".so"), fs::path(tree.path("plugins")) / (plugin + ".so"));
  if (fs::is_directory(built / plugin)) {
    fs::copy(built / plugin, fs::path(tree.path("plugins")) / plugin, fs::copy_options::recursive);
  }
}

// The tree with the default start scripts in place of the test tree's quiet
// ones.
void useDefaultScripts(const host_test::InstallTree& tree) {
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/runtime/lua_scripts" / script,
                  fs::path(tree.path("lua_scripts")) / script, fs::copy_options::overwrite_existing);
  }
}

TEST(SimRobotLibraryTest, ProviderGivesOnePluginObject) {
  const std::string type = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;
  qlm::core::QLM& loader = qlm_test::processLoader();
  loader.registerType(type, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                      qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
  loader.addLoaderPath(std::string(QLM_TEST_BIN_DIR) + "/plugins/");
  ASSERT_TRUE(loader.load("VyrSimRobot"));
  const auto* providers = loader.getProviders(type);
  ASSERT_NE(providers, nullptr);
  ASSERT_EQ(providers->size(), 1u);
  auto* provider = dynamic_cast<qlm::NPluginInterfaceProvider*>(providers->front());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getName(), "VyrSimRobot");
  EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
  EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
  EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
  qlm::NPluginInterface* plugin = provider->create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(provider->create(), plugin);
}

TEST(SimRobotHostTest, DefaultScriptsLoadTheSimulatorOnlyInSimulationMode) {
  for (const bool simulation : {true, false}) {
    SCOPED_TRACE(simulation ? "simulation" : "no simulation");
    host_test::InstallTree tree;
    useDefaultScripts(tree);
    install(tree, "VyrSimRobot");
    install(tree, "VyrRobotAdapter");
    auto qlm = host_test::startQlm(
        tree, {tree.userDataOption(), std::string("--simulation=") + (simulation ? "true" : "false")});
    ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find(kStarted) != std::string::npos; }))
        << qlm->out() << qlm->err();

    if (simulation) {
      EXPECT_NE(qlm->out().find("[Service][updateSimRobotState|VyrSimRobot|create]"), std::string::npos);
      // The cycle runs: one line per pass.
      EXPECT_TRUE(host_test::waitUntil(
          [&] { return countOf(qlm->out(), "[AllSimRobots][SimCycleTimeNs|") >= 3; }))
          << qlm->out();
      // Once the start scripts load the robot link, it asks for the scene's
      // simulated robots.
      if (qlm->out().find("|VyrRobotAdapter|create]") != std::string::npos) {
        EXPECT_TRUE(host_test::waitUntil(
            [&] { return qlm->out().find("[addManySimRobotsTimeMs][6|") != std::string::npos; }))
            << qlm->out();
      }
    } else {
      EXPECT_NE(qlm->out().find("[StartQLM] simulation: false"), std::string::npos);
      EXPECT_EQ(qlm->out().find("|VyrSimRobot|create]"), std::string::npos);
      EXPECT_EQ(qlm->out().find("[AllSimRobots]"), std::string::npos);
    }
    qlm->signal(SIGTERM);
    ASSERT_TRUE(qlm->wait());
    EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status();
  }
}

}  // namespace
