// The VyrSimLift and VyrSimDoor plug-in libraries: their providers as the
// framework's loader finds them, and the real qlm with the default start
// scripts on the demo site: with the option simulation both read the
// demo's simulated lift and door, and a door called from Lua opens;
// without it neither is loaded.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"
#include "support/host_process.h"
#include "support/process_loader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kStarted = "[SelectLogic] started ";

TEST(SimDevicesLibraryTest, ProviderGivesOnePluginObject) {
  for (const char* name : {"VyrSimLift", "VyrSimDoor"}) {
    SCOPED_TRACE(name);
    const std::string type = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;
    qlm::core::QLM& loader = qlm_test::processLoader();
    loader.registerType(type, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                        qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
    loader.addLoaderPath(std::string(QLM_TEST_BIN_DIR) + "/plugins/");
    ASSERT_TRUE(loader.load(name));
    const auto* providers = loader.getProviders(type);
    ASSERT_NE(providers, nullptr);
    ASSERT_EQ(providers->size(), 1u);
    auto* provider = dynamic_cast<qlm::NPluginInterfaceProvider*>(providers->front());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->getName(), name);
    EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
    EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
    EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
    qlm::NPluginInterface* plugin = provider->create();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(provider->create(), plugin);
  }
}

// A tree with the default start scripts and the two plug-ins; `extra` is
// appended to SelectLogic.lua.
void prepare(const host_test::InstallTree& tree, const std::string& extra) {
  const fs::path bin = QLM_TEST_BIN_DIR;
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/runtime/lua_scripts" / script,
                  fs::path(tree.path("lua_scripts")) / script, fs::copy_options::overwrite_existing);
  }
  for (const char* plugin : {"VyrSimLift.so", "VyrSimDoor.so"}) {
    fs::copy_file(bin / "plugins" / plugin, fs::path(tree.path("plugins")) / plugin);
  }
  const std::string selectLogic = tree.path("lua_scripts/SelectLogic.lua");
  host_test::writeText(selectLogic, host_test::readText(selectLogic) + extra);
}

void stop(host_test::Child& qlm) {
  qlm.signal(SIGTERM);
  ASSERT_TRUE(qlm.wait());
  EXPECT_TRUE(qlm.exitedWith(0)) << qlm.status();
}

TEST(SimDevicesHostTest, SimulationModeRunsTheDemoLiftAndDoor) {
  host_test::InstallTree tree;
  // Once both have read the scene, the door is called to open.
  prepare(tree,
          "qlm.sleep(1000)\n"
          "qlm.VyrSimDoor.CallDoor('Door-1', 1)\n"
          "print('[test] door called') io.stdout:flush()\n");
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find("[test] door called") != std::string::npos; }))
      << qlm->out() << qlm->err();
  const std::string out = qlm->out();
  EXPECT_NE(out.find("[addNewLift][Lift-1|true]"), std::string::npos) << out;
  EXPECT_NE(out.find("[addNewDoor][Door-1]"), std::string::npos) << out;
  EXPECT_NE(out.find("[Lift-1][SimLift|0|1||]"), std::string::npos) << out;
  EXPECT_NE(out.find("[Door-1][CallDoor|Door-1|1]"), std::string::npos) << out;
  // The move takes 10 s.
  EXPECT_TRUE(host_test::waitUntil(
      [&] { return qlm->out().find("[Door-1][SimDoor|4|true|true]") != std::string::npos; }, 40s))
      << qlm->out();
  stop(*qlm);
}

TEST(SimDevicesHostTest, WithoutSimulationNeitherIsLoaded) {
  host_test::InstallTree tree;
  prepare(tree, "");
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=false"});
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find(kStarted) != std::string::npos; }))
      << qlm->out() << qlm->err();
  const std::string out = qlm->out();
  EXPECT_EQ(out.find("|VyrSimLift|create]"), std::string::npos) << out;
  EXPECT_EQ(out.find("|VyrSimDoor|create]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[addNewDoor]"), std::string::npos) << out;
  stop(*qlm);
}

}  // namespace
