// The order-interface plug-in's life cycle: construction, parameters,
// subscriptions, the threads run() starts, and copies of its caches (see
// vyr_order_adapter.h). The site digests and the change monitor are in
// site_digests.cpp, the bin details and the lock check in bin_details.cpp.
#include "vyr_order_adapter.h"

#include <exception>
#include <functional>

#include "chasis/info.h"
#include "http/server.h"
#include "scene/scene.h"
#include "tcp/tcp_adapter.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"
#include "vyr/device_status.pb.h"

namespace {

namespace fsu = qlm::utils::filesystem;
namespace pb = qlm::protocol::vyr;

const char* const kProfilesFolder = "resources/profiles";
const char* const kProfileExtension = "json";

const char* const kNetwork = "Network";
const char* const kSafety = "Safety";

// "<user-data dir>/resources/profiles" with one slash between the parts.
std::string profilesFolder() {
  // An empty user-data dir gets no slash, so the result stays the relative "resources/profiles"
  // and does not turn into a path at the root. "/data" and "/data/" both give
  // "/data/resources/profiles".
  std::string dir = fsu::FileSystem::instance()->qlmUserDataDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kProfilesFolder;
}

}  // namespace

VyrOrderAdapter::VyrOrderAdapter() : VyrOrderAdapter(vyr::http::Settings()) {}

// Members are initialised in the order the class declares them, and httpSettings_ is declared
// first. The clock and the server settings must therefore be read from httpSettings_: the
// parameter `http` has been moved from by then.
VyrOrderAdapter::VyrOrderAdapter(vyr::http::Settings http)
    : httpSettings_(std::move(http)),
      lastOrderQueryNs_(httpSettings_.monotonicNs()),
      httpServer_(std::make_unique<vyr::http::Server>(httpSettings_.server)),
      profilesDirectory_(profilesFolder()),
      profileExtension_(kProfileExtension) {
  // A failure is only logged. Construction goes on and profilesDirectory_ keeps the path.
  if (!fsu::checkAndInitDir(profilesDirectory_)) {
    QLM_LOG(error, "profiles", profilesDirectory_, "cannot be created");
  }
  // The robot-protocol ports answer from now on (the first call opens them).
  using namespace std::placeholders;
  tcp_adapter& adapter = tcp_adapter::Instance();
  // Both callbacks bind the raw `this`, so the destructor has to remove them under the same names
  // before the members go. Requests can arrive before run() has filled the caches.
  adapter.add_status_callback(kStatusCallbackName,
                              std::bind(&VyrOrderAdapter::TCP_Adapter_Status, this, _1, _2, _3, _4));
  adapter.add_config_callback(kConfigCallbackName,
                              std::bind(&VyrOrderAdapter::TCP_Adapter_Config, this, _1, _2, _3, _4));
  // The product version in the robot information record; a failed write is
  // of no consequence here.
  std::string ignored;
  qlm::chasis::Info::Instance()->setValue(kProductVersionPointer, std::string(kProductVersion), ignored);
}

VyrOrderAdapter::~VyrOrderAdapter() {
  // The order matters here: whatever can still call into this object is ended while its members
  // exist, and the threads are stopped last.
  httpServer_->shutdown();
  poolTasks_.stop();
  // No request reaches the callbacks once these return.
  tcp_adapter::Instance().clear_status_callback(kStatusCallbackName);
  tcp_adapter::Instance().clear_config_callback(kConfigCallbackName);
  sceneConnection_.disconnect();
  // The push thread stays inside its server until that server ends, so this has to come before
  // threads_.stop().
  stopWsServer();
  jsonServers_.close();
  threads_.stop();
}

void VyrOrderAdapter::loadFromConfigFile() {
  // The numbers are the default, the minimum and the maximum: 8088 within 1025 to 65535.
  loadParam(VyrHTTPServerPort, "VyrHTTPServerPort", 8088u, 1025u, 65535u, kNetwork,
            "Vyr core HTTP 服务器端口（重启有效）", true);
  // Despite its name the value is a pause in milliseconds, which robotsStatusLoop waits between
  // rebuilds. The default of 50 is also the minimum and allows at most 20 rebuilds a second.
  loadParam(VyrHTTPProcessingDataFreq, "VyrHTTPProcessingDataFreq", 50u, 50u, 15000u, kNetwork,
            "Vyr core HTTP 后台数据更新频率", true);
  loadParam(VyrWebSocketServerPort, "VyrWebSocketServerPort", uint16_t{8089}, uint16_t{1025}, uint16_t{65535},
            kNetwork, "Vyr core WebSocket 服务器端口（重启有效）", true);
  loadParam(VyrWSProcessingDataFreq, "VyrWSProcessingDataFreq", 100u, 50u, 15000u, kNetwork,
            "Vyr core WebSocket 后台数据更新频率", true);
  loadParam(VyrOrderReqMinInterval, "VyrOrderReqMinInterval", 50u, 10u, 10000u, kNetwork,
            "Vyr core 查询任务信息接口响应最短时间间隔", true);
  loadParam(RegardEmergencyAsError, "RegardEmergencyAsError", true, kSafety, "是否将急停视作错误", true);
  loadParam(VyrCoreNote, "VyrCoreNote", std::string("VyrCore"), kNetwork, "vyr core note", true);
}

void VyrOrderAdapter::setSubscriberCallBack() {
  // Readers copy the last message when they need it: no call-backs.
  setTopicCallBack<pb::Message_OrderStatus>();
  setTopicCallBack<pb::Message_RobotsStatus>();
  setTopicCallBack<pb::Message_DispatcherStatus>();
  setTopicCallBack<pb::Message_DoorsStatus>();
  setTopicCallBack<pb::Message_LiftsStatus>();
  setTopicCallBack<pb::Message_TerminalsStatus>();
  // Created for the scripts' wiring; nothing is published on it.
  createPublisher<pb::Message_VyrCMD>();
  // The slot captures `this`, so the connection is kept for the destructor to cut.
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](pb::Message_Scene_Changes changes) { sceneChangeCallback(std::move(changes)); });
  setInitialized(true);
}

void VyrOrderAdapter::run() {
  // These five run on the calling thread before any loop starts, so the first checkChanges pass
  // compares the robots with computed digests and not with empty tables.
  updateSceneMD5();
  updateCurrentGroup();
  updateBinLocationMap();
  updateModelsMD5();
  updateMapsMD5();

  threads_.start([this] { wsServerThread(this); });
  threads_.start([this] { httpServerThread(); });
  threads_.start([this] { checkChangesLoop(this); });
  threads_.start([this] { updateCurrentArea(this); });
  threads_.start([this] { robotsStatusLoop(this); });
  startJsonPorts();
}

// An exception that escaped a pass would leave the thread's loop, so both kinds are caught here.
// The body is defined in this source file, where the three loops instantiate it; a call from
// another source file would not find it.
template <typename Pass>
void VyrOrderAdapter::runPass(const char* loop, Pass pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    QLM_LOG(error, loop, "pass failed", e.what());
  } catch (...) {
    QLM_LOG(error, loop, "pass failed", "unknown exception");
  }
}

void VyrOrderAdapter::checkChangesLoop(VyrOrderAdapter* plugin) {
  // A false from sleepFor ends the thread. The wait comes before each pass and is not shortened by
  // the pass's own duration: with a 200 ms pass, passes start about 700 ms apart.
  while (plugin->threads_.sleepFor(kSitePeriod)) {
    plugin->runPass("checkChanges", [plugin] { plugin->checkChanges(); });
  }
}

void VyrOrderAdapter::updateCurrentArea(VyrOrderAdapter* plugin) {
  // On a thread of its own, so a slow area pass does not delay the change monitor.
  while (plugin->threads_.sleepFor(kSitePeriod)) {
    plugin->runPass("UpdateCurrentArea", [plugin] { plugin->updateCurrentAreaPass(); });
  }
}

void VyrOrderAdapter::robotsStatusLoop(VyrOrderAdapter* plugin) {
  // The loop below waits once more before its first pass, so with the default period the first
  // rebuild starts about 2050 ms after the thread does.
  if (!plugin->threads_.sleepFor(kRobotsStatusFirstDelay)) return;
  // The parameter is read again on every round, so a changed value applies from the next wait.
  while (plugin->threads_.sleepFor(std::chrono::milliseconds(plugin->VyrHTTPProcessingDataFreq.get()))) {
    plugin->runPass("UpdateRobotsStatus", [plugin] { plugin->updateRobotsStatus(); });
  }
}

std::string VyrOrderAdapter::sceneMd5() const {
  // The return value is copied before the lock is released, here and in the getters below, so
  // callers own their copy and may keep it without a lock.
  std::shared_lock<std::shared_mutex> lock(sceneMd5Mutex_);
  return sceneMd5_;
}

std::unordered_map<std::string, std::string> VyrOrderAdapter::modelsMd5() const {
  std::lock_guard<std::mutex> lock(modelsMd5Mutex_);
  return modelsMd5_;
}

// Copies the nested maps whole. Each getter is consistent only in itself: a scene change between
// modelsMd5() and mapsMd5() can pair old models with new maps.
VyrOrderAdapter::MapDigests VyrOrderAdapter::mapsMd5() const {
  std::lock_guard<std::mutex> lock(mapsMd5Mutex_);
  return mapsMd5_;
}

std::unordered_map<std::string, std::string> VyrOrderAdapter::currentGroups() const {
  std::lock_guard<std::mutex> lock(currentGroupsMutex_);
  return currentGroups_;
}

std::unordered_map<std::string, std::string> VyrOrderAdapter::binLocations() const {
  std::shared_lock<std::shared_mutex> lock(binLocationsMutex_);
  return binLocations_;
}

std::unordered_map<std::string, nlohmann::json> VyrOrderAdapter::currentAreas() const {
  std::lock_guard<std::mutex> lock(currentAreasMutex_);
  return currentAreas_;
}

std::unordered_map<std::string, nlohmann::json> VyrOrderAdapter::changeRecords() const {
  // Shared, so readers do not block one another; a writer waits until the whole table has been
  // copied.
  std::shared_lock<std::shared_mutex> lock(changeRecordsMutex_);
  return changeRecords_;
}

std::string VyrOrderAdapter::profilesDirectory() const {
  std::shared_lock<std::shared_mutex> lock(profilesMutex_);
  return profilesDirectory_;
}
