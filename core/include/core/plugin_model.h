// The device-model builders of a plug-in: protocol messages of device
// types, devices and their parameters, with Base64 descriptions, which the
// plug-in hands to the robot model store (NPlugin::loadModelDeviceType).
// NPlugin derives from PluginModel, so plug-ins call them as their own.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>

#include "chasis/model_builders.h"
#include "core/export.h"
#include "model/model.pb.h"
#include "utils/code.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

class QLM_CORE_API PluginModel {
 public:
  using Message_Param = qlm::protocol::model::Message_Param;
  using Message_ArrayParam = qlm::protocol::model::Message_ArrayParam;
  using Message_ChildParam = qlm::protocol::model::Message_ChildParam;
  using Message_ComboParam = qlm::protocol::model::Message_ComboParam;
  using Message_DeviceParam = qlm::protocol::model::Message_DeviceParam;
  using Message_Device = qlm::protocol::model::Message_Device;
  using Message_DeviceType = qlm::protocol::model::Message_DeviceType;

  // Text value for the types "string", "ip", "json" and "bytes".
  Message_Param createModelParam(const std::string& key, const std::string& type, std::string value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  Message_Param createModelParam(const std::string& key, const std::string& type, const char* value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  // Bool value for the type "bool".
  Message_Param createModelParam(const std::string& key, const std::string& type, bool value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  // Number with range for "int32" (or "int"), "uint32", "int64", "uint64",
  // "float" and "double".
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Message_Param createModelParam(const std::string& key, const std::string& type, T value, const std::string& desc,
                                 const std::string& unit, T minValue, T maxValue, bool isVector) {
    // Out-of-range values clamp to the target type instead of overflowing.
    Message_Param param;
    if (!chasis::fillModelParam(param, key, type, value, desc, unit, minValue, maxValue, isVector)) {
      QLM_LOG_RAW(error, chasis::createParamErrorText(key, type));
    }
    return param;
  }
  // A device parameter holding a combo ("comboParam") or an array
  // ("arrayParam") parameter.
  template <typename T>
  Message_DeviceParam createModelDeviceParam(const std::string& key, const std::string& desc, const T& param,
                                             bool isVector) {
    Message_DeviceParam deviceParam;
    deviceParam.set_key(key);
    deviceParam.set_desc(utils::code::base64::encode(desc));
    deviceParam.set_is_vector(isVector);
    const std::string& full = T::descriptor()->full_name();
    if (full == Message_ComboParam::descriptor()->full_name()) {
      deviceParam.set_type("comboParam");
      deviceParam.mutable_combo_param()->CopyFrom(param);
    } else if (full == Message_ArrayParam::descriptor()->full_name()) {
      deviceParam.set_type("arrayParam");
      deviceParam.mutable_array_param()->CopyFrom(param);
    }
    return deviceParam;
  }
  Message_ArrayParam createModelArrayParam(std::initializer_list<Message_Param> params);
  Message_ChildParam createModelChildParam(const std::string& key, const std::string& desc,
                                           std::initializer_list<Message_Param> params);
  Message_ComboParam createModelComboParam(const std::string& childKey,
                                           std::initializer_list<Message_ChildParam> children);
  Message_Device createModelDevice(const std::string& name, const std::string& desc, const bool& pluginFlag,
                                   const bool& isEnable, std::initializer_list<Message_DeviceParam> params);
  Message_DeviceType createModelDeviceType(const std::string& name, const std::string& desc,
                                           const unsigned& maxCount, const unsigned& minCount,
                                           std::initializer_list<Message_Device> devices);

 protected:
  PluginModel() = default;
  ~PluginModel() = default;
};

}  // namespace core
}  // namespace qlm
