// The device proxy's shell: construction, the framework operations, the
// change call-backs, the run loop with its reload, and the services of the
// doors, lifts and terminals (see vyr_proxy.h). The configuration is read
// in vyr_proxy_config.cpp, the devices and workers live in
// vyr_proxy_devices.cpp, the bin writes in vyr_proxy_bins.cpp.
#include "vyr_proxy.h"

#include <chrono>
#include <exception>

#include "property_templates.h"
#include "scene/scene.h"
#include "vyr/device_status.pb.h"

namespace {

constexpr auto kCheckPeriod = std::chrono::milliseconds(1500);

}  // namespace

VyrProxy::VyrProxy() : qlm::NPluginInterface("VyrProxy") {
  QLM_LOG_RAW(info, "VyrProxy::VyrProxy");
  declareDeviceModel();
  proxy::property_templates::registerAll();
}

VyrProxy::~VyrProxy() {
  stopping_.store(true);
  {
    std::unique_lock<std::mutex> lock(runMutex_);
    runWake_.notify_all();
    runWake_.wait(lock, [this] { return !runActive_; });
  }
  joinWorkers();
  stopBinWriter();
  deviceClear();
}

void VyrProxy::loadFromConfigFile() {
  // No parameters: the settings are the scene objects' properties and the
  // devices of the robot model.
}

void VyrProxy::setSubscriberCallBack() {
  createPublisher<qlm::protocol::vyr::Message_LiftsStatus>();
  createPublisher<qlm::protocol::vyr::Message_DoorsStatus>();
  createPublisher<qlm::protocol::vyr::Message_TerminalsStatus>();
  setServiceCallBack("CallDoor", &VyrProxy::CallDoor);
  setServiceCallBack("CallBin", &VyrProxy::CallBin);
  setServiceCallBack("CallLift", &VyrProxy::CallLift);
  const std::shared_ptr<ChangeFlags> flags = flags_;
  setModelChangeCallBack([flags](std::vector<std::string> changed) { modelChangedSubscriber(*flags, changed); });
  setServiceCallBack("CallTerminal", &VyrProxy::CallTerminal);
  // Stays connected for the life of the process; the call-back only holds
  // the shared flags.
  qlm::scene::Scene::Instance()->connectChangedSignal(
      [flags](qlm::protocol::vyr::Message_Scene_Changes changes) { sceneChangeCallback(*flags, changes); });
}

void VyrProxy::modelChangedSubscriber(ChangeFlags& flags, const std::vector<std::string>&) {
  // The first model change of the process is the host merging the declared
  // device types at start: the check at start loads that model already.
  if (flags.modelNoticeSeen.exchange(true)) flags.modelChanged.exchange(true);
  QLM_LOG_RAW(info, "VyrProxy::modelChangedSubscriber");
}

void VyrProxy::sceneChangeCallback(ChangeFlags& flags, const qlm::protocol::vyr::Message_Scene_Changes&) {
  flags.sceneChanged.exchange(true);
  QLM_LOG_RAW(info, "VyrProxy::sceneChangeCallback");
}

void VyrProxy::run() {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (stopping_.load()) return;
    runActive_ = true;
  }
  while (!stopping_.load()) {
    try {
      reloadIfChanged();
    } catch (const std::exception& e) {
      QLM_LOG_RAW(error, std::string("reload failed: ") + e.what());
    } catch (...) {
      QLM_LOG_RAW(error, "reload failed");
    }
    std::unique_lock<std::mutex> lock(runMutex_);
    runWake_.wait_for(lock, kCheckPeriod, [this] { return stopping_.load(); });
  }
  std::lock_guard<std::mutex> lock(runMutex_);
  runActive_ = false;
  runWake_.notify_all();
}

bool VyrProxy::reloadIfChanged() {
  if (!flags_->sceneChanged.load() && !flags_->modelChanged.load()) return false;
  // Both workers end by themselves once a flag is set, at most one pass
  // later.
  joinWorkers();
  flags_->sceneChanged.exchange(false);
  flags_->modelChanged.exchange(false);
  {
    std::lock_guard<std::mutex> lock(_globalMutex);
    try {
      loadConfig();
    } catch (const std::exception& e) {
      QLM_LOG_RAW(error, std::string("VyrProxy::loadConfig failed: ") + e.what());
    }
  }
  if (!stopping_.load()) startWorkers();
  return true;
}

// ---- services of the doors, lifts and terminals ----
// Their bodies come with the door, lift and terminal support: until then
// a call changes nothing, and a terminal call reports failure.

void VyrProxy::CallDoor(std::string, int) {}

void VyrProxy::CallLift(std::string, std::string) {}

int VyrProxy::CallTerminal(std::string, int, int, int, int) { return -1; }
