// The directory of published plug-ins for service calls.
#include "core/service_registry.h"

#include <mutex>

#include "core/nplugin.h"

namespace qlm {
namespace core {

// Keeps one process-wide table from names to plug-in pointers, where changes take the lock
// exclusively and look-ups share it.
ServiceRegistry& ServiceRegistry::instance() {
  static ServiceRegistry* registry = new ServiceRegistry();  // used up to exit
  return *registry;
}

void ServiceRegistry::publish(const std::string& name, NPlugin* plugin) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Publishing a null pointer removes the name; a repeated name replaces the earlier entry.
  if (plugin)
    plugins_[name] = plugin;
  else
    plugins_.erase(name);
}

// Searches by pointer through the whole table, since one plug-in may stand under several names.
void ServiceRegistry::withdraw(const NPlugin* plugin) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    if (it->second == plugin)
      it = plugins_.erase(it);
    else
      ++it;
  }
}

NPlugin* ServiceRegistry::findPlugin(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

// On NoPlugin `out` is left untouched. The lock is held during findService, so withdraw waits for
// it.
ServiceLookup ServiceRegistry::find(const std::string& plugin, const std::string& service, BaseService*& out) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = plugins_.find(plugin);
  if (it == plugins_.end()) return ServiceLookup::NoPlugin;
  out = it->second->findService(service);
  return out ? ServiceLookup::Found : ServiceLookup::NoService;
}

}  // namespace core
}  // namespace qlm
