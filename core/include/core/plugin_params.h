// `qlm::core::PluginParams`: the plug-in side of the parameter store. The
// plug-in base class `qlm::core::NPlugin` derives from it publicly, so every
// plug-in object embeds its own parameter set (`qlm::Params`) and declares its
// settings with `loadParam`.
//
// How it is driven:
// - NPlugin::initialize() empties its subscribers map and then calls
//   `PluginParams::initialize(originalName(), name())`: the set is bound to the
//   table named after the plug-in (original) name, so all instances of one
//   plug-in class share one table, and registered with the parameter server
//   under that name (a second instance's registration is refused with a
//   warning; its parameters still load and work).
// - The device manager calls, per plug-in: initialize() -> loadFromConfigFile()
//   (the plug-in's loadParam calls: stored value or a new row with the
//   default) -> setSubscriberCallBack() -> saveParam().
// - The order interface reaches the sets through qlm::ParamsServer by name;
//   the plug-in sees changes through isParamChanged() or a parameter's
//   isChanged(), and reads values with get().
//
// loadParam never fails to its caller: a missing row is a warning and the
// default, a refused value an error line; the plug-in goes on loading.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "core/param.h"
#include "core/param_log.h"
#include "core/params.h"

namespace qlm {
namespace core {

class PluginParams {
 public:
  PluginParams();
  virtual ~PluginParams();
  PluginParams(const PluginParams&) = delete;
  PluginParams& operator=(const PluginParams&) = delete;

  // Binds the set to the table `originalName` and registers it with the
  // server. `instanceName` is the name the load log lines show.
  void initialize(const std::string& originalName, const std::string& instanceName);

  // Numeric mutable parameter with a closed range [minValue, maxValue].
  template <typename T, std::enable_if_t<param_detail::isNumeric<T>, int> = 0>
  void loadParam(MutableParam<T>& param, const std::string& key, std::common_type_t<T> defaultValue,
                 std::common_type_t<T> minValue, std::common_type_t<T> maxValue, const std::string& group,
                 const std::string& desc, bool advanced) {
    T value{};
    const bool stored = params_.findParam<T>(key, value, defaultValue, true);
    if (!stored) {
      QLM_PARAM_LOG_TEXT(warning, LOAD_FUNCTION, useDefaultText(true, key, defaultText(defaultValue)));
      value = defaultValue;
    }
    std::string error;
    if (!param.init(key, value, &params_, defaultValue, minValue, maxValue, group, desc, advanced, error)) {
      QLM_PARAM_LOG_TEXT(error, LOAD_FUNCTION, loadFailedText(true, key, error));
    }
  }

  void loadParam(MutableParam<std::string>& param, const std::string& key, const std::string& defaultValue,
                 const std::string& group, const std::string& desc, bool advanced);
  void loadParam(MutableParam<bool>& param, const std::string& key, bool defaultValue, const std::string& group,
                 const std::string& desc, bool advanced);
  void loadParam(Param<std::string>& param, const std::string& key, const std::string& defaultValue,
                 const std::string& group, const std::string& desc, bool advanced);
  void loadParam(Param<bool>& param, const std::string& key, bool defaultValue, const std::string& group,
                 const std::string& desc, bool advanced);
  // Plain values: read or inserted, never registered in the set.
  void loadParam(std::string& value, const std::string& key, const std::string& defaultValue,
                 const std::string& group, const std::string& desc);
  void loadParam(bool& value, const std::string& key, bool defaultValue, const std::string& group,
                 const std::string& desc);

  // Writes every registered mutable parameter to the table (one transaction).
  void saveParam();
  // Restores every mutable parameter to its recorded default.
  void reloadParam();
  // True when a registered mutable parameter has an unread change.
  bool isParamChanged() const;

  // Function attribute of the load log lines.
  static const char* const LOAD_FUNCTION;

  Params& params() { return params_; }
  const Params& params() const { return params_; }

 private:
  // The default as the standard stream writes it (1.5, 0.001, 100; bool 1/0).
  template <typename T>
  static std::string defaultText(const T& v) {
    std::ostringstream os;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      os << +v;
    } else {
      os << v;
    }
    return os.str();
  }

  // "loadParam: <name> failed to load [mutable ]param "<key>", ..." texts.
  std::string useDefaultText(bool isMutable, const std::string& key, const std::string& defaultValue) const;
  std::string loadFailedText(bool isMutable, const std::string& key, const std::string& error) const;
  template <typename P, typename T>
  void loadUnranged(P& param, const std::string& key, const T& defaultValue, const std::string& group,
                    const std::string& desc, bool advanced, bool isMutable);

  Params params_;
  std::string instanceName_;  // set by initialize, read by the load log lines
};

}  // namespace core
}  // namespace qlm
