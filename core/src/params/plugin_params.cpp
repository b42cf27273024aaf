// The plug-in side of the parameter store: binding and registering the
// plug-in's set, the non-template loadParam forms, save and reload.
#include "core/plugin_params.h"

#include "core/params_server.h"

namespace qlm {
namespace core {

const char* const PluginParams::LOAD_FUNCTION = "qlm::core::NPlugin::loadParam";

PluginParams::PluginParams() = default;

PluginParams::~PluginParams() {
  // Do not leave the server pointing at a set that is gone.
  ParamsServer* server = ParamsServer::Instance();
  const std::string name = params_.pluginName();
  // The address is compared because the name may belong to another set: if initialize() was
  // refused for a duplicate name, removing by name alone would unregister the set that won.
  if (server->find(name) == &params_) server->remove(name);
}

// The set is initialised before it is registered, since the registry key is read back from it. If
// the name is taken, the server keeps the earlier set and its lookups by name reach that one,
// while this object goes on using its own params_. The instance name serves only the log texts.
void PluginParams::initialize(const std::string& originalName, const std::string& instanceName) {
  instanceName_ = instanceName;
  params_.init(originalName);
  const std::string setName = params_.pluginName();
  if (!ParamsServer::Instance()->insert(setName, &params_)) {
    QLM_PARAM_LOG_TEXT(warning, "qlm::core::NPlugin::initialize",
                       "ParamServer: Failed to register plugin " + setName +
                           "'s params into Params Server. The param API related to this plugin maybe not "
                           "available");
  }
}

// For instance "arm", key "speed" and default "1.5" this gives: loadParam: arm failed to load
// param "speed", use default value ( 1.5 ).
std::string PluginParams::useDefaultText(bool isMutable, const std::string& key,
                                         const std::string& defaultValue) const {
  return "loadParam: " + instanceName_ + (isMutable ? " failed to load mutable param " : " failed to load param ") +
         "\"" + key + "\", use default value ( " + defaultValue + " )";
}

std::string PluginParams::loadFailedText(bool isMutable, const std::string& key, const std::string& error) const {
  return "loadParam: " + instanceName_ + (isMutable ? " failed to load mutable param " : " failed to load param ") +
         "\"" + key + "\", " + error;
}

// Common path of the text and boolean overloads that fill a parameter object. It first looks the
// value up in the set, then initialises the object with it. A failed lookup does not end the load:
// the object is still initialised, with the default as its value.
template <typename P, typename T>
void PluginParams::loadUnranged(P& param, const std::string& key, const T& defaultValue, const std::string& group,
                                const std::string& desc, bool advanced, bool isMutable) {
  T value{};
  if (!params_.findParam<T>(key, value, defaultValue, isMutable)) {
    QLM_PARAM_LOG_TEXT(warning, LOAD_FUNCTION, useDefaultText(isMutable, key, defaultText(defaultValue)));
    // Whatever the failed lookup left in `value` is dropped.
    value = defaultValue;
  }
  std::string error;
  // The function returns nothing, so a refused init shows only in the log.
  if (!param.init(key, value, &params_, defaultValue, group, desc, advanced, error)) {
    QLM_PARAM_LOG_TEXT(error, LOAD_FUNCTION, loadFailedText(isMutable, key, error));
  }
}

// The last argument follows the parameter type: true for MutableParam, false for Param. It is
// passed to the lookup and also picks the wording of the log texts.
void PluginParams::loadParam(MutableParam<std::string>& param, const std::string& key,
                             const std::string& defaultValue, const std::string& group, const std::string& desc,
                             bool advanced) {
  loadUnranged(param, key, defaultValue, group, desc, advanced, true);
}

void PluginParams::loadParam(MutableParam<bool>& param, const std::string& key, bool defaultValue,
                             const std::string& group, const std::string& desc, bool advanced) {
  loadUnranged(param, key, defaultValue, group, desc, advanced, true);
}

void PluginParams::loadParam(Param<std::string>& param, const std::string& key, const std::string& defaultValue,
                             const std::string& group, const std::string& desc, bool advanced) {
  loadUnranged(param, key, defaultValue, group, desc, advanced, false);
}

void PluginParams::loadParam(Param<bool>& param, const std::string& key, bool defaultValue,
                             const std::string& group, const std::string& desc, bool advanced) {
  loadUnranged(param, key, defaultValue, group, desc, advanced, false);
}

// Loads into a plain variable, so there is no parameter object to initialise and the group and
// description go unused. The caller always ends up with either the value found or the default.
void PluginParams::loadParam(std::string& value, const std::string& key, const std::string& defaultValue,
                             const std::string& /*group*/, const std::string& /*desc*/) {
  if (!params_.findParam<std::string>(key, value, defaultValue, false)) {
    value = defaultValue;
    QLM_PARAM_LOG_TEXT(warning, LOAD_FUNCTION, useDefaultText(false, key, defaultValue));
  }
}

// Same steps as the plain text form; only the default has to be turned into text for the warning.
void PluginParams::loadParam(bool& value, const std::string& key, bool defaultValue, const std::string& /*group*/,
                             const std::string& /*desc*/) {
  if (!params_.findParam<bool>(key, value, defaultValue, false)) {
    value = defaultValue;
    QLM_PARAM_LOG_TEXT(warning, LOAD_FUNCTION, useDefaultText(false, key, defaultText(defaultValue)));
  }
}

void PluginParams::saveParam() {
  std::string ignored;  // a failed write is logged by the set
  params_.save(ignored);
}

// The reason for a failed reload is dropped here and the caller is not told. Code that needs the
// outcome can use ParamsServer::reload(), which returns it.
void PluginParams::reloadParam() {
  std::string ignored;
  params_.reload(ignored);
}

bool PluginParams::isParamChanged() const { return params_.isChanged(); }

}  // namespace core
}  // namespace qlm
