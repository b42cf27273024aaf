// The robot protocol's configuration requests on the order interface's
// configuration port: set (4100), save (4101) and reload (4102) the
// parameters of every plug-in of the process, and replace the robot model
// (4200), the way a client configures a robot on its own configuration port.
//
// Work done before a failure within one request stays done: there is no
// rollback. Anyone who reaches the port can change every plug-in's
// parameters and the robot model: it is meant for a trusted network.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "chasis/model.h"
#include "core/param.h"
#include "core/param_log.h"
#include "core/params.h"
#include "core/params_server.h"
#include "tcp/tcp_request.h"
#include "utils/code.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;

const char* const kFunction = "VyrOrderAdapter::TCP_Adapter_Config";

enum ConfigType : uint16_t { kSetParams = 4100, kSaveParams = 4101, kReloadParams = 4102, kSetModel = 4200 };

// The model store takes a moment to pass a new model on to its listeners.
constexpr std::chrono::milliseconds kModelSettleTime{500};

const char* const kNotArrayText = "error data region, data is not JSON array";

// What differs between setting and saving parameters.
struct ParamOperation {
  uint16_t badRequestCode;  // a plug-in's value is not an object; type mismatch
  uint16_t notFoundCode;    // no such plug-in or key
  uint16_t failedCode;      // the parameter set refused
  const char* words;        // "set param error" or "save param error"
  const char* logWord;      // last value of the info line
  bool save;
};
const ParamOperation kSet{40300, 40301, 40302, "set param error", "set", false};
const ParamOperation kSave{40310, 40311, 40312, "save param error", "save", true};

constexpr uint16_t kReloadBadRequestCode = 40320;
constexpr uint16_t kReloadNotFoundCode = 40321;
constexpr uint16_t kReloadFailedCode = 40322;
constexpr uint16_t kModelRefusedCode = 40069;
constexpr uint16_t kModelExceptionCode = 40070;

template <typename T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>, name) for the value type whose identifier is `type`;
// false for a type the configuration port cannot set.
template <typename F>
bool visitValueType(uint64_t type, F&& f) {
  if (type == qlm::paramTypeId<bool>()) return f(Tag<bool>{}, "bool"), true;
  if (type == qlm::paramTypeId<int>()) return f(Tag<int>{}, "int"), true;
  if (type == qlm::paramTypeId<unsigned int>()) return f(Tag<unsigned int>{}, "unsigned"), true;
  if (type == qlm::paramTypeId<long long>()) return f(Tag<long long>{}, "int64_t"), true;
  if (type == qlm::paramTypeId<unsigned long long>()) return f(Tag<unsigned long long>{}, "uint64_t"), true;
  if (type == qlm::paramTypeId<float>()) return f(Tag<float>{}, "float"), true;
  if (type == qlm::paramTypeId<double>()) return f(Tag<double>{}, "double"), true;
  if (type == qlm::paramTypeId<std::string>()) return f(Tag<std::string>{}, "string"), true;
  return false;
}

// Whether an integer of the JSON value fits T.
template <typename T>
bool integerFits(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  }
  const int64_t v = value.get<int64_t>();
  return v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
         (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
}

// The JSON value as a T, when its kind is one T accepts and it lies in T's
// range (an integer that would wrap, or a number beyond a float's range, is
// refused rather than converted).
template <typename T>
bool convert(const json& value, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return false;
    if (std::fabs(value.get<double>()) > static_cast<double>(std::numeric_limits<T>::max())) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!value.is_number_unsigned() || !integerFits<T>(value)) return false;
  } else {
    if (!value.is_number_integer() || !integerFits<T>(value)) return false;
  }
  out = value.get<T>();
  return true;
}

// A failure of 4100, 4101 or 4102: the warning line, then the answer.
void refuse(vyr::TcpRequest& request, uint16_t code, const std::string& text) {
  QLM_PARAM_LOG(warning, kFunction, qlm::formatLogArgs("Text", text));
  request.error(code, text);
}

void refuseNotArray(vyr::TcpRequest& request) {
  request.error(vyr::kDataRegionCode, kNotArrayText);
  QLM_PARAM_LOG(error, kFunction,
                qlm::formatLogArgs("Text", std::string("Parse JSON error in config api, data is not JSON array")));
}

// One parameter of one plug-in set (or set and saved) from the JSON value;
// false once the request has been answered with a failure.
bool applyParam(vyr::TcpRequest& request, qlm::Params& params, const std::string& plugin, const std::string& key,
                const json& value, const ParamOperation& op) {
  qlm::BaseParam* param = params.find(key);
  if (!param) {
    refuse(request, op.notFoundCode, std::string(op.words) + ", can't find this param: " + plugin + " -> " + key);
    return false;
  }
  bool applied = false;
  bool matched = false;
  visitValueType(param->type(), [&](auto tag, const char* typeName) {
    using T = typename decltype(tag)::type;
    T converted{};
    if (!convert(value, converted)) return;
    matched = true;
    std::string error;
    const bool done =
        op.save ? params.saveValue<T>(key, converted, false, error) : params.setValue<T>(key, converted, error);
    if (!done) {
      refuse(request, op.failedCode, error);
      return;
    }
    QLM_PARAM_LOG(info, kFunction, qlm::formatLogArgs("Param", key, typeName, plugin, converted, op.logWord));
    applied = true;
  });
  if (!matched) {
    refuse(request, op.badRequestCode,
           std::string(op.words) + ", param type mismatch: " + plugin + " -> " + key + " # " +
               std::to_string(param->type()));
  }
  return applied;
}

// 4100 and 4101: {plug-in: {key: value}}, in name order.
void applyParams(vyr::TcpRequest& request, const json& document, const ParamOperation& op) {
  if (!document.is_object()) {
    request.refuseNotObject();
    return;
  }
  for (const auto& plugin : document.items()) {
    qlm::Params* params = qlm::ParamsServer::Instance()->find(plugin.key());
    if (!params) {
      refuse(request, op.notFoundCode, std::string(op.words) + ", can't find this plugin: " + plugin.key());
      return;
    }
    if (!plugin.value().is_object()) {
      refuse(request, op.badRequestCode, std::string(op.words) + ", request type error");
      return;
    }
    for (const auto& entry : plugin.value().items()) {
      if (!applyParam(request, *params, plugin.key(), entry.key(), entry.value(), op)) return;
    }
  }
  request.ok();
}

void logReloaded(const std::string& key, const std::string& plugin) {
  QLM_PARAM_LOG(info, kFunction, qlm::formatLogArgs("Param", key, "", plugin, "", "reload"));
}

// 4102: [] reloads every plug-in; else [{"plugin": name, "params": [keys]}].
void reloadParams(vyr::TcpRequest& request, const json& document) {
  if (!document.is_array()) {
    refuseNotArray(request);
    return;
  }
  std::string error;
  if (document.empty()) {
    if (!qlm::ParamsServer::Instance()->reload(error)) {
      refuse(request, kReloadFailedCode, error);
      return;
    }
    logReloaded("", "");
    request.ok();
    return;
  }
  for (const json& element : document) {
    if (!element.is_object()) {
      refuse(request, kReloadBadRequestCode, "reload param error, request type error");
      return;
    }
    const auto plugin = element.find("plugin");
    if (plugin == element.end() || !plugin->is_string()) continue;
    const std::string name = plugin->get<std::string>();
    qlm::Params* params = qlm::ParamsServer::Instance()->find(name);
    if (!params) {
      refuse(request, kReloadNotFoundCode, "reload param error, can't find this plugin: " + name);
      return;
    }
    const auto keys = element.find("params");
    if (keys == element.end() || !keys->is_array() || keys->empty()) {
      if (!params->reload(error)) {
        refuse(request, kReloadFailedCode, error);
        return;
      }
      logReloaded("", name);
      continue;
    }
    for (const json& key : *keys) {
      if (!key.is_string()) continue;
      if (!params->reload(key.get<std::string>(), error)) {
        refuse(request, kReloadFailedCode, error);
        return;
      }
      logReloaded(key.get<std::string>(), name);
    }
  }
  request.ok();
}

// 4200: the body is the new robot.model. The same model as the one in force
// changes nothing.
void setModel(vyr::TcpRequest& request, const json& document, const std::vector<uint8_t>& body) {
  if (!document.is_object()) {
    request.refuseNotObject();
    return;
  }
  try {
    const std::string text(body.begin(), body.end());
    const std::string md5 = qlm::utils::code::md5(text);
    qlm::chasis::Model* model = qlm::chasis::Model::Instance();
    if (md5 == model->md5()) {
      QLM_PARAM_LOG(info, kFunction,
                    qlm::formatLogArgs("Text", "robot.model's md5 is same as previous robot.model, do nothing"));
      request.ok();
      return;
    }
    std::string reason;
    // The body was read already (within its depth limit); an empty one has
    // no model and fails as text that is not JSON.
    const json& parsed = text.empty() ? json::parse(text) : document;
    if (!model->set(parsed, md5, std::vector<char>(text.begin(), text.end()), reason, true)) {
      QLM_PARAM_LOG(error, kFunction, qlm::formatLogArgs("Text", "Set robot.model error: " + reason));
      request.error(kModelRefusedCode, reason);
      return;
    }
    std::this_thread::sleep_for(kModelSettleTime);
    request.ok();
  } catch (const std::exception& e) {
    QLM_PARAM_LOG(error, kFunction, qlm::formatLogArgs("Text", std::string("Set robot.model error: ") + e.what()));
    request.error(kModelExceptionCode, e.what());
  }
}

}  // namespace

void VyrOrderAdapter::TCP_Adapter_Config(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                         std::shared_ptr<qlm::ProtocolHeader> header,
                                         std::shared_ptr<TcpServer> server) {
  if (!header || !server) return;
  vyr::TcpRequest request(kFunction, "config", body, std::move(connection), std::move(header), std::move(server));
  json document;
  if (!request.read(document)) return;
  try {
    switch (request.type()) {
      case kSetParams:
        applyParams(request, document, kSet);
        break;
      case kSaveParams:
        applyParams(request, document, kSave);
        break;
      case kReloadParams:
        reloadParams(request, document);
        break;
      case kSetModel:
        setModel(request, document, body);
        break;
      default:
        request.refuseUnknownType();
        break;
    }
  } catch (const std::exception& e) {
    request.refuseException(e.what(), document, json());
  } catch (...) {
    request.refuseException("unknown exception", document, json());
  }
}
