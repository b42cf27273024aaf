// A module built like a plug-in (hidden symbols, loaded with dlopen) that
// declares parameters through the header templates, so the tests see the
// framework handle parameter objects made in another library.
#include <string>

#include "core/plugin_params.h"

namespace {
struct ModulePlugin : qlm::core::PluginParams {
  qlm::MutableParam<int> speed;
  qlm::MutableParam<std::string> label;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) qlm::core::PluginParams* params_fixture_create(
    const char* name) {
  auto* plugin = new ModulePlugin();
  plugin->initialize(name, name);
  plugin->loadParam(plugin->speed, "Speed", 100, 10, 1000, qlm::param_group::NAVIGATION, "speed", false);
  plugin->loadParam(plugin->label, "Label", "first", qlm::param_group::OTHER, "label", false);
  return plugin;
}

extern "C" __attribute__((visibility("default"))) int params_fixture_speed(qlm::core::PluginParams* plugin) {
  return static_cast<ModulePlugin*>(plugin)->speed.get();
}
