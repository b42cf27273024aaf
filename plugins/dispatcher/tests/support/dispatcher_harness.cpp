// The dispatcher's test harness.
#include "support/dispatcher_harness.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "chasis/model.h"
#include "core/params_server.h"
#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "storekeep/bin_monitor_storage.h"
#include "storekeep/dispatcher_storage.h"
#include "support/temp_dir.h"
#include "traffic/mapf_steps.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

namespace dispatcher_test {

namespace {

// Brings the process-wide stores to an empty state, then builds a dispatcher between fake
// neighbours and wires their topics. The parameter store, storages, error table and planner steps
// are singletons that outlive a harness, so the constructor resets them and two harnesses must not
// live at the same time. Status flows from the fake fleet into the dispatcher, and commands and
// reports flow on to the capture. The destructor cuts the fleet's links, destroys the dispatcher
// and only then closes the parameter store.
constexpr uint32_t kNoiseSeed = 23;

// What the host does for getPlugin(name) after creating the object: the
// shared set-up, with the parameter set bound first and saved last.
void setUpLikeTheHost(qlm::NPluginInterface& plugin, const std::string& name, lua_State* L) {
  plugin.setName(name);
  plugin.setOriginalName(name);
  plugin.initialize();
  core_test::setUpPlugin(plugin, name, L);
  plugin.saveParam();
}

// Both ends of a link take the name from the message type, so they cannot drift apart.
template <typename T>
std::string topic() {
  return qlm::core::NPlugin::topicName<T>();
}

}  // namespace

const std::string& userDataDir() {
  // Function-local statics are initialised once, in this order: the folder exists before the
  // lambda fills it, and it lasts until the program exits.
  static qlm_test::TempDir dir;
  static const bool prepared = [] {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
    for (const char* folder : {"/resources/params", "/resources/db", "/resources/models", "/resources/scene"}) {
      qlm::utils::filesystem::checkAndInitDir(dir.path() + folder);
    }
    return true;
  }();
  (void)prepared;
  return dir.path();
}

// ---- FakeClock ----

std::atomic<int64_t> FakeClock::now_{1000000000000};

// The time is static and is not reset here, so a later harness goes on from where the last one
// left the clock.
FakeClock::FakeClock() { setSteadyClockSource(&FakeClock::read); }

FakeClock::~FakeClock() { setSteadyClockSource(nullptr); }

int64_t FakeClock::read() { return now_.load(); }

int64_t FakeClock::nowNs() const { return now_.load(); }

void FakeClock::advanceNs(int64_t ns) { now_.fetch_add(ns); }

// ---- DispatcherHarness ----

DispatcherHarness::DispatcherHarness() {
  // The folders have to exist before robot.param is opened in them.
  const std::string& dir = userDataDir();
  if (!qlm::ParamsServer::Instance()->init(dir + "/resources/params", "robot.param")) {
    // The destructor does not run after a throw from here, but the members already built are
    // destroyed, so the clock source is still put back.
    throw std::runtime_error("robot.param cannot be opened in " + dir);
  }
  qlm::ParamsServer::Instance()->empty();
  qlm::utils::db::dispatcherStorage().clear();
  qlm::utils::db::binStorage().clear();
  qlm::ErrorCodes::Instance()->reset();
  mapf::plannerSteps() = mapf::PlannerSteps();

  for (CallRecorder* recorder : {&proxy, &simDoor, &simLift}) {
    setUpLikeTheHost(*recorder, recorder->originalName(), lua.get());
  }
  setUpLikeTheHost(fleet, "FakeFleet", lua.get());
  setUpLikeTheHost(capture, "Capture", lua.get());
  dispatcher_ = std::make_unique<VyrDispatcher>();
  setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua.get());
  qlm::chasis::Model::Instance()->initModel();
  dispatcher_->m_topology.seedNoise(kNoiseSeed);
  // This goes through the dispatcher's own parameters, so the dispatcher must have been created
  // and set up before.
  setParam("SleepTime", 1);

  using namespace qlm::protocol::vyr;
  fleet.connectTo(dispatcher_.get(), topic<Message_RobotsStatus>());
  fleet.connectTo(dispatcher_.get(), topic<Message_LiftsStatus>());
  fleet.connectTo(dispatcher_.get(), topic<Message_DoorsStatus>());
  dispatcher_->connectTo(&capture, topic<Message_VyrCMD>());
  dispatcher_->connectTo(&capture, topic<Message_DispatcherStatus>());
  dispatcher_->connectTo(&capture, topic<Message_BlockGroupStatusList>());
}

DispatcherHarness::~DispatcherHarness() {
  using namespace qlm::protocol::vyr;
  // The fleet outlives the dispatcher, so its links are cut while their target still exists.
  fleet.disconnectTo(dispatcher_.get(), topic<Message_RobotsStatus>());
  fleet.disconnectTo(dispatcher_.get(), topic<Message_LiftsStatus>());
  fleet.disconnectTo(dispatcher_.get(), topic<Message_DoorsStatus>());
  dispatcher_.reset();
  // A test may have replaced planner steps, and they must not reach the next one.
  mapf::plannerSteps() = mapf::PlannerSteps();
  qlm::ParamsServer::Instance()->empty();
  qlm::ParamsServer::Instance()->closeDB();
}

std::string raisedErrorText(uint16_t code) {
  const auto errors = qlm::ErrorCodes::Instance()->errors();
  auto it = errors.find(code);
  return it == errors.end() ? "<none>" : it->second.text();
}

bool DispatcherHarness::setScene(const std::vector<char>& archive, std::string& error) {
  return qlm::scene::Scene::Instance()->set(archive, error, false);
}

bool DispatcherHarness::loadDemoSite(std::string& error) {
  std::vector<char> archive;
  // The scene is left untouched when the demo archive cannot be read.
  return qlm::scene::testing::readDemoScene(archive, error, QLM_TEST_BIN_DIR) && setScene(archive, error);
}

bool DispatcherHarness::loadSiteArchive(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  // The stream is binary, so the archive's bytes arrive without line-end translation. An empty
  // file is passed on as an empty archive, for the scene store to judge.
  const std::vector<char> archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return setScene(archive, error);
}

// The lookup uses find(), so a mistyped name throws and does not add an empty robot.
Robot& DispatcherHarness::robot(const std::string& name) {
  auto it = dispatcher_->m_robots.find(name);
  if (it == dispatcher_->m_robots.end()) throw std::runtime_error("no robot " + name);
  return it->second;
}

}  // namespace dispatcher_test
