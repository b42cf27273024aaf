// The host's registry of plug-in instances.
//
// NDeviceManager owns the plug-in loader, turns a plug-in name asked for by
// a start script (qlm.getPlugin) into a set-up plug-in object, gives every
// instance a unique instance name (X, X_1, X_2, ...), keeps the instances in
// creation order, binds and unbinds events of an instance found by its
// instance name, and runs the heartbeat (runScript).
//
// Lock order: setupLock_, then the Lua lock or instancesLock_.
// instancesLock_ is held only while the lists are read or changed, never
// while a plug-in operation or the Lua state runs. setupLock_ is held for a
// whole initDevice, because scripts may call qlm.getPlugin from event
// functions on pool threads as well; qlm.getPlugin releases the Lua lock
// before it calls initDevice.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"

namespace qlm {
namespace host {

// The framework's loader, accepting only plug-in providers of the type
// "NPluginInterface" with the host's interface version.
class NPluginLoader : public qlm::core::Loader {
 public:
  NPluginLoader();
  // Loads the library `name` (when not loaded yet) and finds its provider
  // named `name`; null when there is none.
  void loadProvider(const std::string& name, qlm::NPluginInterfaceProvider*& provider);
};

class NDeviceManager {
 public:
  static NDeviceManager* instance();

  void addLoaderPath(const std::string& path);

  // Loads, creates and sets up one instance of plug-in `name`. Null (with
  // fatal 50000 raised) when no provider of that name can be found. When the
  // provider hands back an object that is set up already (providers create
  // their object once), that object is returned as it is, not set up again,
  // and `existing` is set.
  qlm::core::NPlugin* initDevice(const std::string& name, bool* existing = nullptr);

  bool findPlugin(const std::string& instanceName, qlm::core::NPlugin*& out);
  void bindEvent(const std::string& instanceName, const std::string& event, const std::string& function);
  void unbindEvent(const std::string& instanceName, const std::string& event, const std::string& function);
  // The requested name, then name_1, name_2, ... for later instances.
  std::string makeInstanceName(const std::string& name, int32_t& index);

  // The heartbeat; never returns.
  [[noreturn]] void runScript();

 private:
  NDeviceManager() = default;

  // Guards loader_ and the check-then-set-up of initDevice, so a provider's
  // object is set up once. Recursive: a plug-in's set-up may run a script
  // that loads another plug-in on the same thread.
  std::recursive_mutex setupLock_;
  std::mutex instancesLock_;                   // guards plugins_ and counters_
  std::vector<qlm::core::NPlugin*> plugins_;   // creation order, never shrinks
  std::map<std::string, int32_t> counters_;    // instances per requested name
  NPluginLoader loader_;                       // guarded by setupLock_
};

}  // namespace host
}  // namespace qlm
