// The directory through which plug-ins reach each other's services by
// plug-in name and service name. The host publishes each plug-in under the
// name a script asked for (the same name it stores the plug-in's Lua table
// under); publishing a name again replaces the earlier plug-in, as a second
// instance replaces the first in Lua. NPlugin::callService from C++ goes
// through here without touching the Lua state, and the service functions in
// the plug-in's Lua table call the same service objects.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "core/export.h"

namespace qlm {
namespace core {

class BaseService;
class NPlugin;

enum class ServiceLookup { Found, NoPlugin, NoService };

class QLM_CORE_API ServiceRegistry {
 public:
  static ServiceRegistry& instance();

  void publish(const std::string& name, NPlugin* plugin);
  // Removes every name under which `plugin` is published.
  void withdraw(const NPlugin* plugin);
  NPlugin* findPlugin(const std::string& name) const;
  ServiceLookup find(const std::string& plugin, const std::string& service, BaseService*& out) const;

 private:
  ServiceRegistry() = default;
  mutable std::shared_mutex mutex_;          // guards plugins_
  std::map<std::string, NPlugin*> plugins_;  // not owned
};

}  // namespace core
}  // namespace qlm
