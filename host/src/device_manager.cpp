// Plug-in instances of the host (see device_manager.h).
#include "device_manager.h"

#include <algorithm>
#include <cstdio>

#include "host_log.h"
#include "lua_module.h"
#include "utils/error_codes.h"

namespace qlm {
namespace host {

namespace {
// Turns a plug-in name into a set-up object and later finds that object by its instance name.
// initDevice gets a provider from the loader, takes an object from it, and either returns a known
// object untouched or names it, runs its set-up calls and appends it to plugins_. findPlugin
// searches that list, and the bind and unbind calls go through findPlugin, so they reach an
// instance only once its set-up is complete.
constexpr uint16_t kPluginLoadFailed = 50000;
}  // namespace

NPluginLoader::NPluginLoader() {
  registerType(qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE,
               qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
               qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
}

// Writes `provider` only on a match, so the caller has to pass it in as null to recognise a
// failure. The first provider with the exact name wins.
void NPluginLoader::loadProvider(const std::string& name, qlm::NPluginInterfaceProvider*& provider) {
  // The result does not matter: a library loaded before, or one that failed,
  // is judged by the providers registered afterwards.
  load(name);
  const auto* providers = getProviders(qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE);
  if (!providers) return;
  for (qlm::core::Provider* entry : *providers) {
    auto* candidate = dynamic_cast<qlm::NPluginInterfaceProvider*>(entry);
    if (candidate && candidate->getName() == name) {
      provider = candidate;
      return;
    }
  }
}

NDeviceManager* NDeviceManager::instance() {
  static NDeviceManager* manager = new NDeviceManager();  // never destroyed
  return manager;
}

void NDeviceManager::addLoaderPath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> setup(setupLock_);
  loader_.addLoaderPath(path);
}

qlm::core::NPlugin* NDeviceManager::initDevice(const std::string& name, bool* existing) {
  std::lock_guard<std::recursive_mutex> setup(setupLock_);
  if (existing) *existing = false;
  qlm::NPluginInterfaceProvider* provider = nullptr;
  loader_.loadProvider(name, provider);
  if (!provider) {
    QLM_HOST_TEXT(fatal, "NDeviceManager::initDevice", "Can not load plugin: " + name);
    qlm::ErrorCodes::Instance()->setFatal(kPluginLoadFailed, "");
    return nullptr;
  }
  qlm::core::NPlugin* plugin = provider->create();
  if (!plugin) {
    QLM_HOST_TEXT(fatal, "NDeviceManager::initDevice", "Can not load plugin: " + name);
    qlm::ErrorCodes::Instance()->setFatal(kPluginLoadFailed, "");
    return nullptr;
  }
  {
    // This lock must end with the block: makeInstanceName below takes the same non-recursive mutex
    // and would deadlock.
    std::lock_guard<std::mutex> lock(instancesLock_);
    if (std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end()) {
      // Setting the object up again would rename it and drop its services.
      QLM_HOST_TEXT(warning, "NDeviceManager::initDevice",
                    "plugin " + name + " is loaded already as " + plugin->name() + ", the same object is used");
      if (existing) *existing = true;
      return plugin;
    }
  }
  int32_t index = 0;
  const std::string instanceName = makeInstanceName(name, index);
  // Names and Lua state are in place before initialize, so the plug-in's own set-up code already
  // runs with them.
  plugin->setName(instanceName);
  plugin->setOriginalName(name);
  plugin->setLuaState(NLuaModule::Instance()->L);
  plugin->initialize();
  plugin->loadFromConfigFile();
  plugin->setSubscriberCallBack();
  plugin->saveParam();
  std::lock_guard<std::mutex> lock(instancesLock_);
  // Appended last, so a lookup from another thread never gets a half-prepared object.
  plugins_.push_back(plugin);
  return plugin;
}

std::string NDeviceManager::makeInstanceName(const std::string& name, int32_t& index) {
  std::lock_guard<std::mutex> lock(instancesLock_);
  std::string result = name;
  // A name not seen before gets a counter of 0 and no suffix. Three requests for "arm" therefore
  // read 0, 1 and 2 and give "arm", "arm_1" and "arm_2".
  const int32_t n = counters_[name];
  if (n > 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "_%d", n);
    result += suffix;
  }
  index = n;
  counters_[name] = n + 1;
  return result;
}

// Leaves `out` unchanged when nothing matches. The lock is released on return, so callers use the
// plug-in without holding it.
bool NDeviceManager::findPlugin(const std::string& instanceName, qlm::core::NPlugin*& out) {
  std::lock_guard<std::mutex> lock(instancesLock_);
  for (qlm::core::NPlugin* plugin : plugins_) {
    if (plugin->name() == instanceName) {
      out = plugin;
      return true;
    }
  }
  return false;
}

void NDeviceManager::bindEvent(const std::string& instanceName, const std::string& event,
                               const std::string& function) {
  qlm::core::NPlugin* plugin = nullptr;
  if (findPlugin(instanceName, plugin)) {
    // Runs without instancesLock_, so plug-in code reached from here can look up instances without
    // deadlocking.
    plugin->bindEvent(event, function);
  } else {
    QLM_HOST_TEXT(error, "NDeviceManager::bindEvent", "bindEvent: Device " + instanceName + "  can not be find!!");
  }
}

void NDeviceManager::unbindEvent(const std::string& instanceName, const std::string& event,
                                 const std::string& function) {
  qlm::core::NPlugin* plugin = nullptr;
  if (findPlugin(instanceName, plugin)) {
    plugin->unbindEvent(event, function);
  } else {
    QLM_HOST_TEXT(error, "NDeviceManager::unbindEvent",
                  "unbindEvent: Device " + instanceName + "  can not be find!!");
  }
}

}  // namespace host
}  // namespace qlm
