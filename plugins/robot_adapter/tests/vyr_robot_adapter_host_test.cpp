// The VyrRobotAdapter plug-in library as the framework's loader finds it,
// and the real qlm with the default start scripts on the demo site: the
// robot link hands the six simulated robots to VyrSimRobot, and with one
// real robot added (a fake robot) carries the dispatcher's commands to it
// and publishes the whole fleet.
#include <dlfcn.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"
#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "support/fake_robot.h"
#include "support/host_process.h"
#include "support/process_loader.h"

namespace {

namespace fs = std::filesystem;
using host_test::countOf;

const fs::path kBuiltPlugins = fs::path(QLM_TEST_BIN_DIR) / "plugins";

TEST(RobotAdapterLibraryTest, LoaderFindsTheProviderWhichMakesOneObject) {
  const std::string type = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;
  qlm::core::QLM& loader = qlm_test::processLoader();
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

// With the dispatcher, the simulator and the robot link (and no order
// interface, whose robot-port listeners on every address would take the
// fake robot's ports), the dispatcher's requests reach the real robot
// through the robot link and the simulated ones through the simulator, and
// the fleet status lists every robot once.
TEST(RobotAdapterHostTest, TheDispatchersCommandsReachRealAndSimulatedRobots) {
  qlm_test::FakeRobot robot;
  host_test::InstallTree tree;
  prepare(tree, {"VyrRobotAdapter", "VyrSimRobot", "VyrDispatcher"});
  std::vector<char> archive;
  std::string error;
  ASSERT_TRUE(qlm::scene::testing::demoSceneWithRealRobot(archive, error, "REAL-01", robot.ip())) << error;
  host_test::writeText(tree.userData("resources/scene/scene.zip"), std::string(archive.begin(), archive.end()));
  // The script waits for the test's go (the real robot's record exists),
  // then asks the dispatcher for one request to a real and a simulated robot.
  const std::string go = tree.path("go");
  host_test::writeText(tree.path("lua_scripts/connection/Fleet.lua"), R"(
dofile("./lua_scripts/Config.lua")
dofile("./lua_scripts/SelectLogic.lua")
while not io.open(")" + go + R"(") do qlm.sleep(20) end
QLM.dispatcher.clearAllContainers("REAL-01")
QLM.dispatcher.clearAllContainers("AMR-01")
print("requests asked")
io.stdout:flush()
)");
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true", "-x", "Fleet"});
  ASSERT_TRUE(robot.waitForFrames(qlm_test::FakeRobot::kPushPort, 1)) << qlm->out() << qlm->err();
  host_test::writeText(go, "");
  ASSERT_TRUE(robot.waitForFrames(19210, 1)) << qlm->out();
  EXPECT_EQ(robot.frames(19210).at(0).header.type, 6803);
  ASSERT_TRUE(host_test::waitUntil([&] {
    return qlm->out().find("[SimRobot][ProcessCommand|uuid: \"AMR-01\"") != std::string::npos;
  })) << qlm->out();

  // Two status-log rounds: between them, each robot of the fleet once.
  const std::string real = "[REAL-01][RealRobotStatus|";
  ASSERT_TRUE(host_test::waitUntil([&] { return countOf(qlm->out(), real) >= 3; }, std::chrono::seconds(20)))
      << qlm->out();
  const std::string out = qlm->out();
  const size_t from = out.find(real, out.find(real) + 1);
  const std::string round = out.substr(from, out.find(real, from + 1) - from);
  for (const auto& id : qlm::scene::testing::demoRobotIds()) {
    // The robot link's record of the status (the simulator logs its own).
    EXPECT_EQ(countOf(round, "[VyrRobotAdapter::logStatuses] [" + id + "][SimRobotStatus|"), 1u)
        << id << "\n" << round;
    EXPECT_EQ(countOf(round, "[" + id + "][RealRobotStatus|"), 0u) << id;
  }
  EXPECT_EQ(countOf(out, "don't have robot with vehicle_id"), 0u) << out;
  // Nothing for the simulated robots went to the real robot.
  EXPECT_EQ(robot.frames(19210).size(), 1u);

  qlm->signal(SIGINT);
  ASSERT_TRUE(qlm->wait()) << qlm->out();
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status() << qlm->err();
}

}  // namespace
