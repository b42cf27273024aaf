// The VyrDispatcher plug-in library loaded by the framework's loader from
// the run-time plug-in folder and set up as the host sets a plug-in up: its
// one object, its 18 services, its 38 parameters, its robot-model device
// types and its scene-property template.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "core/loader.h"
#include "core/lua_bridge.h"
#include "core/lua_lock.h"
#include "core/nplugin_interface_provider.h"
#include "core/params_server.h"
#include "support/core_test_support.h"
#include "support/process_loader.h"
#include "utils/filesystem.h"
#include "utils/properties.h"

namespace {

using nlohmann::json;

// Used both to register the type with the loader and to look its providers up. The two uses must
// agree, or SetUp finds no provider after the library has loaded.
const std::string kType = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;

// Walks the providers the loader holds for kType and returns the first whose getName() matches.
// The loader may hold no list at all for the type, and an entry that is not an
// NPluginInterfaceProvider fails the cast and is skipped. Both cases end in nullptr, which SetUp
// turns into a failed assertion.
qlm::NPluginInterfaceProvider* findProvider(qlm::core::QLM& loader, const std::string& name) {
  const auto* providers = loader.getProviders(kType);
  if (!providers) return nullptr;
  for (auto* provider : *providers) {
    auto* typed = dynamic_cast<qlm::NPluginInterfaceProvider*>(provider);
    if (typed && typed->getName() == name) return typed;
  }
  return nullptr;
}

// The keys of a JSON object, in order.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  // nlohmann::json keeps object members sorted by key, so the result is alphabetical and not in
  // the order of declaration. The expected lists below must therefore be written in alphabetical
  // order too.
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Brings the plug-in up step by step in SetUp and leaves the test with the provider, the
// dispatcher object and a Lua state in which the services can be called. The parameter server, the
// file-system settings and the loader are shared by the whole process, so what SetUp does to them
// outlasts the fixture.
class DispatcherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user data folder is moved to the temporary directory before anything reads or writes
    // parameters or models, so the test works on files of its own. The two resource folders are
    // made first because the parameter file is opened inside one of them.
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
    qlm::utils::filesystem::checkAndInitDir(dir.path() + "/resources/params");
    qlm::utils::filesystem::checkAndInitDir(dir.path() + "/resources/models");
    ASSERT_TRUE(qlm::ParamsServer::Instance()->init(dir.path() + "/resources/params", "robot.param"));
    // The type and its interface version are registered before the load, so that the loader
    // already knows what kind of provider to expect from the library.
    loader.registerType(kType, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                        qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
    loader.addLoaderPath(std::string(QLM_TEST_BIN_DIR) + "/plugins/");
    ASSERT_TRUE(loader.load("VyrDispatcher"));
    provider = findProvider(loader, "VyrDispatcher");
    ASSERT_NE(provider, nullptr);
    dispatcher = provider->create();
    ASSERT_NE(dispatcher, nullptr);
    // The name is given before initialize() and the parameter calls. The test later finds the
    // parameters under this same key, "VyrDispatcher".
    dispatcher->setName("VyrDispatcher");
    dispatcher->setOriginalName("VyrDispatcher");
    dispatcher->setLuaState(lua.get());
    dispatcher->initialize();
    dispatcher->loadFromConfigFile();
    dispatcher->setSubscriberCallBack();
    dispatcher->saveParam();
    // Held to the end of SetUp, so the whole sequence of stack operations below runs under one
    // lock.
    qlm::lua::LuaLockGuard lock;
    // The stack grows by two: the global table qlm, then a new table on top at index -1, which
    // exposePlugin is given. lua_setfield pops the new table and stores it as qlm.VyrDispatcher,
    // and lua_pop removes qlm, so the stack ends at the height it started from.
    lua_getglobal(lua.get(), "qlm");
    lua_newtable(lua.get());
    qlm::core::exposePlugin(lua.get(), -1, "VyrDispatcher", dispatcher);
    lua_setfield(lua.get(), -2, "VyrDispatcher");
    lua_pop(lua.get(), 1);
  }

  core_test::TempDir dir;
  core_test::LuaState lua;
  // As in the host, the library stays loaded until the process ends: the
  // robot model store keeps the dispatcher's change call-back, whose code
  // lives in the library, until its own destruction at exit.
  qlm::core::QLM& loader = qlm_test::processLoader();
  // Both stay null until SetUp has found and created them. The fixture deletes neither of them.
  qlm::NPluginInterfaceProvider* provider = nullptr;
  qlm::NPluginInterface* dispatcher = nullptr;
};

// Checks what the plug-in declares against literal lists, so adding, renaming or removing a
// service, a parameter or a scene property means changing the lists here as well.
TEST_F(DispatcherPluginTest, OneObjectWithItsServicesParametersModelDevicesAndSceneProperties) {
  EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
  EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
  EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
  // SetUp has already called create() once; a second call must hand back the same pointer and not
  // a new object.
  EXPECT_EQ(provider->create(), dispatcher);
  EXPECT_TRUE(dispatcher->initialized());

  // Both lists are sorted before they are compared, so the order of registration does not matter.
  // A missing, extra or doubled name still fails, because the vectors must be equal element by
  // element.
  std::vector<std::string> services = dispatcher->serviceNames();
  std::sort(services.begin(), services.end());
  std::vector<std::string> expected = {
      "setOrderList",  "selectOrder",       "selectOrderFromDB", "selectOrderByExternalId", "setContainer",
      "clearContainer", "clearAllContainers", "clearContainerByGoodsId", "getBlockGroup", "releaseBlockGroup",
      "blockGroupStatus", "controlLift", "forbiddenLift", "recoveryLift", "openDoor", "closeDoor", "forbiddenDoor",
      "recoveryDoor"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(services, expected);
  // Calls two services through the table that SetUp stored under qlm, which shows that the binding
  // to Lua works and not just that the names are listed.
  ASSERT_EQ(lua.run("qlm.VyrDispatcher.setOrderList('{\"command\":\"config\"}')\n"
                    "answer = qlm.VyrDispatcher.selectOrder('o1')\n"),
            "");

  // The parameters as the parameter store lists them.
  json listed;
  std::string error;
  ASSERT_TRUE(dispatcher->params().getJson("", listed, error)) << error;
  json params = listed["VyrDispatcher"];
  // The type and the current value are dropped, so the comparison covers only what the plug-in
  // declares: description, default, range, group and the advanced flag.
  for (auto& p : params) {
    p.erase("type");
    p.erase("value");
  }
  // For a parameter with a range. The objects are compared whole, so a parameter built with this
  // helper must list both limits, while one built with the next helper must have neither key.
  auto number = [](const char* desc, json value, json min, json max, bool advanced, const char* group = "Navigation") {
    return json{{"desc", desc}, {"defaultValue", value}, {"minValue", min}, {"maxValue", max},
                {"group", group}, {"advanced", advanced}};
  };
  auto other = [](const char* desc, json value, bool advanced, const char* group = "Navigation") {
    return json{{"desc", desc}, {"defaultValue", value}, {"group", group}, {"advanced", advanced}};
  };
  // Each inner list is a pair that starts with a string, so nlohmann::json builds an object keyed
  // by parameter name and not an array. Numbers compare by value across integer and floating
  // types: a listed 0.0 equals the 0 written here.
  const json declared = {
      {"DelayFinishTime", number("Seconds of Waiting Next Order", 0, 0, 10000, false)},
      {"HitchStrategy", other("Dispatch Order By Hitch Strategy", false, false)},
      {"MAPF", other("Multi-Agent Path Finding", false, false)},
      {"MAPF-MovablePark", other("Movable Park-Point Based on MAPF", false, true)},
      {"MAPF-FinalPoint", other("Don't Check Collision In Final Point", false, true)},
      {"MAPF-PhysicalCollision", other("Activate Physical Collision Detection", false, true)},
      {"MAPF-SleepInBin", other("Bin Can Be Used As A Transit Point", false, true)},
      {"MAPF-Vision", number("The Max Distance That AGV Can See (m)", 35, 15, 100, true)},
      {"MAPF-TimeLimit", number("The Limited Time of Solving (s)", 1.2, 0.5, 10.0, true)},
      {"MAPF-StepLimit", number("The Limited Step of Solving (t)", 7, 3, 20, true)},
      {"PlanStep", number("Plan Step (m)", 1.0, 0.001, 10.0, false)},
      {"PlanDist", number("Plan Dist (m)", 5.0, 0.001, 100.0, false)},
      {"TurnAngle", number("Trun Angle (deg)", 10.0, 0.001, 180.0, false)},
      {"StopSafeDist", number("Stop Safe Dist (m)", 0.2, 0.01, 10.0, false)},
      {"AutoLock", other("Auto Lock", true, false)},
      {"AutoPark", other("Auto Park", true, false)},
      {"AutoCharge", other("Auto Charge", true, false)},
      {"SleepTime", number("Sleep Time (s)", 100, 1, 10000, true)},
      {"AvoidPlanDist", number("avoid plan dist (m)", 3.0, 1.0, 100.0, true)},
      {"BlockToAvoidTime", number("Block to avoid time (s)", 2.0, 0.0, 100.0, true)},
      {"ClearDBOnStart", other("Clear database on start", false, true)},
      {"OpenDoorDist", number("open Door Dist (m)", 10.0, 0.0, 100.0, true)},
      {"OpenLiftDist", number("open Lift Dist (m)", 10.0, 0.0, 100.0, true)},
      {"FromBinTask", other("fromLoc related binTask", "Load", true)},
      {"ToBinTask", other("toLoc related binTask", "Unload", true)},
      {"DoorProvider", other("plug-in serving the doors", "VyrProxy", true)},
      {"LiftProvider", other("plug-in serving the lifts", "VyrProxy", true)},
      {"CompatibleOldQLM", other("compatible with qlm version 3.3.4 or < 3.3.5.19", false, true)},
      {"CheckRotateCollision", other("check rotate collision", true, true, "Safety")},
      {"UseStrictRotateCollision", other("use strict rotate collision", false, true, "Safety")},
      {"JoinableDist", number("Joinable Dist (m)", 1.0, 0.0, 100.0, true)},
      {"StartParkTime", number("start to park time (s)", 10.0, 0.0, 100.0, true)},
      {"StartChargeTime", number("start to charge time (s)", 10.0, 0.0, 100.0, true)},
      {"SimpleOrderStatePosterId", other("SimpleOrder state change poster id", "", true, "Other")},
      {"UseEuclideanDistEstimation", other("Use euclidean distance estimation instead of A* result", false, true)},
      {"AStarCacheSize", number("A* results kept per robot group (0: none)", 100000, 0, 10000000, true)},
      {"EndedOrderRetention", number("Seconds an ended order stays in memory", 60, 0, 86400, true, "Other")},
      {"PassDetailLog", other("Debug lines per order and robot-order pair of a pass", false, true, "Other")}};
  // The count comes before the loop for two reasons. The loop walks only the declared names, so it
  // would not notice an extra parameter, and params[...] inserts a null for a missing key, which
  // would change the size. That null then differs from the declared object and names the missing
  // parameter.
  EXPECT_EQ(params.size(), 38u);
  for (const auto& item : declared.items()) EXPECT_EQ(params[item.key()], item.value()) << item.key();

  // The robot model's device types, merged into the model in force.
  auto* model = qlm::chasis::Model::Instance();
  // initModel() has to run before the reads below, which look for the plug-in's device types in
  // the resulting model.
  model->initModel();
  EXPECT_EQ(model->getModelDevices("PathPlanning"), std::vector<std::string>{"PlanPlanning"});
  EXPECT_EQ(model->getModelDevices("JoinOrder"), std::vector<std::string>{"JoinOrder"});
  EXPECT_EQ(model->getModelDevices("ChooseAGV"), std::vector<std::string>{"ChooseAGV"});
  EXPECT_EQ(model->getModelDevices("HttpPost"), std::vector<std::string>{"HttpPostTemplate"});
  // A parameter is addressed by a path of four parts: device type, device, parameter group and
  // key. The template argument is the type the value is read as, so it has to suit the parameter.
  EXPECT_DOUBLE_EQ(model->getModelParam<double>("PathPlanning.PlanPlanning.basic.curveFactor"), 0.01);
  EXPECT_DOUBLE_EQ(model->getModelParam<double>("PathPlanning.PlanPlanning.basic.stopFactor"), 100.0);
  EXPECT_DOUBLE_EQ(model->getModelParam<double>("ChooseAGV.ChooseAGV.basic.priorityRatio"), 100000.0);
  EXPECT_FALSE(model->getModelParam<bool>("JoinOrder.JoinOrder.basic.smartTerminate"));
  EXPECT_EQ(model->getModelParam<uint32_t>("HttpPost.HttpPostTemplate.request.port"), 8787u);
  EXPECT_EQ(model->getModelParam<std::string>("HttpPost.HttpPostTemplate.condition.responseBody"),
            "{\"msg\":\"success\", \"code\":1000}");
  EXPECT_EQ(model->getModelParam<uint32_t>("HttpPost.HttpPostTemplate.retry.interval"), 1u);
  EXPECT_FALSE(model->getModelParam<bool>("HttpPost.HttpPostTemplate.failure.failBlock"));

  // The scene-property template.
  const json properties = qlm::utils::Properties::Instance()->get();
  EXPECT_EQ(keys(properties), (std::vector<std::string>{"Message_LogicalMap", "Message_Robot", "Message_RobotGroup"}));
  // properties is const, so [] cannot insert a missing key here; the key has to exist. The check
  // of the key list just above reports a changed template first.
  const json& logical = properties["Message_LogicalMap"];
  EXPECT_EQ(keys(logical["advanced_points"]),
            (std::vector<std::string>{"ActionPoint", "ChargePoint", "LocationMark", "ParkPoint"}));
  EXPECT_EQ(keys(logical["advanced_points"]["LocationMark"]["properties"]),
            (std::vector<std::string>{"delayFinishTime", "parkPoint", "stopForBlockGroup"}));
  // The two point kinds must have equal templates, so the key check on LocationMark holds for
  // ActionPoint too.
  EXPECT_EQ(logical["advanced_points"]["ActionPoint"], logical["advanced_points"]["LocationMark"]);
  EXPECT_EQ(keys(logical["advanced_points"]["ChargePoint"]["properties"]),
            (std::vector<std::string>{"chargePoint", "stopForBlockGroup"}));
  EXPECT_EQ(keys(logical["advanced_blocks"]), (std::vector<std::string>{"AvoidObsRegion", "MutexRegion"}));
  // The key list above shows only that MutexRegion is present; its value is null, as it has no
  // template of its own.
  EXPECT_TRUE(logical["advanced_blocks"]["MutexRegion"].is_null());
  // Compared as a whole object, so an added or dropped attribute fails as well as a changed value.
  EXPECT_EQ(logical["advanced_points"]["ParkPoint"]["properties"]["parkPoint"],
            (json{{"type", "bool"}, {"value", true}, {"tip", {{"zh", "可停靠"}, {"en", ""}}}, {"order", 1}, {"tag", ""}}));
  const json& delay = logical["advanced_points"]["LocationMark"]["properties"]["delayFinishTime"];
  EXPECT_EQ(delay["ranges"], json::array({0.0, 100.0}));
  EXPECT_EQ(delay["unit"], "s");
  const json& robot = properties["Message_Robot"];
  EXPECT_EQ(keys(robot["properties"]), (std::vector<std::string>{"chargeNeed", "chargeOnly", "chargedFull", "chargedOk"}));
  // The range starts at -1, below the span of a percentage, so -1 must remain an accepted value.
  EXPECT_EQ(robot["properties"]["chargeOnly"]["ranges"], json::array({-1, 100}));
  EXPECT_EQ(robot["properties"]["chargedFull"]["value"], 90);
  EXPECT_EQ(robot["SimRobot"]["properties"]["initialPosition"]["type"], "string");
  EXPECT_EQ(properties["Message_RobotGroup"]["properties"]["isPooling"]["required"], true);
}

}  // namespace
