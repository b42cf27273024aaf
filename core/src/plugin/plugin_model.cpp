// The plug-in's device-model builders: protocol messages of device types,
// devices and their parameters, with Base64 descriptions.
#include "core/plugin_model.h"

#include "utils/code.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {
// Builds protocol messages bottom-up for a device model: parameters go into array or child lists,
// children into a combo, and device parameters into devices, which go into a device type. Each
// builder returns its message by value and copies in the messages it is given, so the arguments
// can be temporaries. Descriptions are Base64-encoded, while keys, names and units stay plain
// text. The type text decides which value field a parameter gets, and a type that does not fit the
// C++ argument is logged, not thrown.
PluginModel::Message_Param baseParam(const std::string& key, const std::string& type, const std::string& desc,
                                 const std::string& unit, bool isVector) {
  PluginModel::Message_Param param;
  param.set_key(key);
  param.set_desc(utils::code::base64::encode(desc));
  param.set_unit(unit);
  param.set_type(type);
  param.set_is_vector(isVector);
  return param;
}

void logTypeError(const std::string& key, const std::string& type) {
  QLM_LOG_RAW(error, "createModelParam '" + key + "' value type " + type + " error .");
}
}  // namespace

// Both groups of types take the same C++ text but fill different fields. Any other type, such as
// "int" with the value "5", is logged and the parameter comes back with its key and type but no
// value.
PluginModel::Message_Param PluginModel::createModelParam(const std::string& key, const std::string& type, std::string value,
                                                 const std::string& desc, const std::string& unit, bool isVector) {
  Message_Param param = baseParam(key, type, desc, unit, isVector);
  if (type == "string" || type == "ip" || type == "json") {
    param.set_string_value(std::move(value));
  } else if (type == "bytes") {
    param.set_bytes_value(std::move(value));
  } else {
    logTypeError(key, type);
  }
  return param;
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// standard conversion and beats the conversion to std::string. A null pointer counts as empty
// text.
PluginModel::Message_Param PluginModel::createModelParam(const std::string& key, const std::string& type, const char* value,
                                                 const std::string& desc, const std::string& unit, bool isVector) {
  return createModelParam(key, type, std::string(value ? value : ""), desc, unit, isVector);
}

// Only the type "bool" stores the value; with "string", for example, the error is logged and the
// value field stays unset.
PluginModel::Message_Param PluginModel::createModelParam(const std::string& key, const std::string& type, bool value,
                                                 const std::string& desc, const std::string& unit, bool isVector) {
  Message_Param param = baseParam(key, type, desc, unit, isVector);
  if (type == "bool") {
    param.set_bool_value(value);
  } else {
    logTypeError(key, type);
  }
  return param;
}

PluginModel::Message_ArrayParam PluginModel::createModelArrayParam(std::initializer_list<Message_Param> params) {
  Message_ArrayParam array;
  // Elements of an initializer list are const, so each one is copied, in list order.
  for (const Message_Param& param : params) *array.add_params() = param;
  return array;
}

PluginModel::Message_ChildParam PluginModel::createModelChildParam(const std::string& key, const std::string& desc,
                                                           std::initializer_list<Message_Param> params) {
  Message_ChildParam child;
  child.set_key(key);
  child.set_desc(utils::code::base64::encode(desc));
  for (const Message_Param& param : params) *child.add_params() = param;
  return child;
}

PluginModel::Message_ComboParam PluginModel::createModelComboParam(const std::string& childKey,
                                                           std::initializer_list<Message_ChildParam> children) {
  Message_ComboParam combo;
  combo.set_child_key(childKey);
  for (const Message_ChildParam& child : children) *combo.add_child_params() = child;
  return combo;
}

PluginModel::Message_Device PluginModel::createModelDevice(const std::string& name, const std::string& desc,
                                                   const bool& pluginFlag, const bool& isEnable,
                                                   std::initializer_list<Message_DeviceParam> params) {
  Message_Device device;
  device.set_name(name);
  device.set_desc(utils::code::base64::encode(desc));
  device.set_plugin_flag(pluginFlag);
  device.set_is_enable(isEnable);
  for (const Message_DeviceParam& param : params) *device.add_device_params() = param;
  return device;
}

// The maximum comes before the minimum in the argument list.
PluginModel::Message_DeviceType PluginModel::createModelDeviceType(const std::string& name, const std::string& desc,
                                                           const unsigned& maxCount, const unsigned& minCount,
                                                           std::initializer_list<Message_Device> devices) {
  Message_DeviceType type;
  type.set_name(name);
  type.set_desc(utils::code::base64::encode(desc));
  type.set_min_count(minCount);
  // A maximum of 0 leaves the field unset, whereas a minimum of 0 is written. Arguments 0, 1 give
  // a minimum of 1 and no maximum; 3, 1 give 1 and 3.
  if (maxCount != 0) type.set_max_count(maxCount);
  for (const Message_Device& device : devices) *type.add_devices() = device;
  return type;
}

}  // namespace core
}  // namespace qlm
