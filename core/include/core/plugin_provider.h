// The provider of a plug-in library that holds one plug-in object for the
// whole process, and the library's entry point that hands it to the host.
// A plug-in library's provider file is then one line:
//
//   QLM_PLUGIN_PROVIDER(MyPlugin, "MyPlugin")
//
// The name is the plug-in's (the library's file name without extension).
#pragma once

#include <string>
#include <utility>

#include "core/export.h"
#include "core/host.h"
#include "core/nplugin_interface_provider.h"

namespace qlm {

template <typename Plugin>
class SinglePluginProvider final : public NPluginInterfaceProvider {
 public:
  explicit SinglePluginProvider(std::string name) : NPluginInterfaceProvider(std::move(name), "1.0.0") {}

  NPluginInterface* create() override {
    // Created on the first call and never destroyed: the plug-in's threads,
    // services and call-backs may be used until the process ends.
    static Plugin* const plugin = new Plugin();
    return plugin;
  }
};

}  // namespace qlm

// The library's one exported function: adds the provider of `PluginClass`,
// named `pluginName`, to the host.
#define QLM_PLUGIN_PROVIDER(PluginClass, pluginName)                                   \
  QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) {                       \
    return host->add(new ::qlm::SinglePluginProvider<PluginClass>(pluginName));        \
  }
