// The flat parameter map of a model: dotted keys to typed values, the lists
// of enabled devices and valid device types, and the "-vectoR" lists of
// repeatable parameters; the typed conversions of one parameter and of a
// list of values; the per-device map.
#include <set>

#include "chasis/model.h"
#include "key_family.h"

namespace qlm {
namespace chasis {

using qlm::protocol::model::Message_Device;
using qlm::protocol::model::Message_DeviceParam;
using qlm::protocol::model::Message_DeviceType;
using qlm::protocol::model::Message_Model;
using qlm::protocol::model::Message_Param;
using qlm::utils::globaldata::Any;

namespace {

// A repeatable parameter "p" of device "D" and type "T" gets the key "T.D.p-vectoR", which lists
// the keys of its family. The second suffix marks the matching list of values, or of selected
// child keys when the parameter is a combo.
const char kVectorSuffix[] = "-vectoR";
const char kVectorValueSuffix[] = "-vectoR-valuE";
const char kComboParam[] = "comboParam";

// These three type names share the string_value field, so reading, listing and updating treat them
// alike.
bool isTextType(const std::string& type) { return type == "string" || type == "ip" || type == "json"; }

// Builds one typed vector out of single values. A value that holds another C++ type is left out,
// so the list can be shorter than its input.
template <typename T>
Any listOf(const std::vector<Any>& values) {
  std::vector<T> list;
  for (const Any& v : values) {
    if (v.type() == typeid(T)) list.push_back(v.anyCast<T>());
  }
  return Any(std::move(list));
}

// The parameter-list step of the map builder: the entries of one array or
// combo child under prefix.
void addParamList(ParamMap& map, const std::string& prefix,
                  const google::protobuf::RepeatedPtrField<Message_Param>& params) {
  std::map<std::string, std::vector<std::string>> copyKeys;
  std::map<std::string, std::vector<Any>> copyValues;
  std::map<std::string, std::string> copyTypes;
  std::set<std::string> types;
  std::vector<Any> all;
  // Templates are collected in a pass of their own, so a member listed ahead of its template is
  // still found by the second pass. Each family starts with the template's own key and value, and
  // a repeated template key is ignored.
  for (const Message_Param& p : params) {
    if (!p.is_vector() || copyKeys.count(p.key())) continue;
    copyKeys[p.key()] = {p.key()};
    copyValues[p.key()] = {Model::paramValue(p)};
    copyTypes[p.key()] = p.type();
  }
  for (const Message_Param& p : params) {
    const Any value = Model::paramValue(p);
    for (auto& entry : copyKeys) {
      if (keyfamily::isMember(p.key(), entry.first)) {
        // Keys and values are appended together, so both vectors have the same order: the template
        // first, then the members as they are listed.
        entry.second.push_back(p.key());
        copyValues[entry.first].push_back(value);
      }
    }
    map.insert(prefix + "." + p.key(), value);
    types.insert(p.type());
    all.push_back(value);
  }
  // The plain prefix gets a list only if all entries share one type name. With "int32" and
  // "string" mixed, or with no entries, there is no list under the prefix, and the entries are
  // reached by their own keys only.
  if (types.size() == 1) map.insert(prefix, Model::vectValue(*types.begin(), all));
  for (const auto& entry : copyKeys) {
    map.insert(prefix + "." + entry.first + kVectorSuffix, Any(entry.second));
    map.insert(prefix + "." + entry.first + kVectorValueSuffix,
               Model::vectValue(copyTypes[entry.first], copyValues[entry.first]));
  }
}

// The type text alone is enough, so a combo that holds no value yet also counts; its child_key()
// then reads as an empty string.
bool isComboParam(const Message_DeviceParam& p) { return p.has_combo_param() || p.type() == kComboParam; }

// The entries of one device under "<T>.<D>".
void addDevice(ParamMap& map, const std::string& prefix, const Message_Device& device) {
  std::map<std::string, std::vector<std::string>> copies;
  std::map<std::string, std::vector<std::string>> comboCopies;
  for (const Message_DeviceParam& p : device.device_params()) {
    if (!p.is_vector() || copies.count(p.key())) continue;
    copies[p.key()] = {p.key()};
    // Combo families need a second list because their value is the name of the selected child, not
    // a typed parameter value.
    if (isComboParam(p)) comboCopies[p.key()] = {p.combo_param().child_key()};
  }
  for (const Message_DeviceParam& p : device.device_params()) {
    for (auto& entry : copies) {
      if (!keyfamily::isMember(p.key(), entry.first)) continue;
      entry.second.push_back(p.key());
      auto combo = comboCopies.find(entry.first);
      // A family member that is not a combo adds its key but no child key, so positions in the two
      // lists correspond only while each member is a combo.
      if (isComboParam(p) && combo != comboCopies.end()) combo->second.push_back(p.combo_param().child_key());
    }
    const std::string key = prefix + "." + p.key();
    if (p.has_array_param()) {
      addParamList(map, key, p.array_param().params());
    } else if (p.has_combo_param()) {
      // The combo's own key holds the selected child, while the parameters of all children are
      // flattened below it, selected or not. With child "c" selected, "T.D.p" holds "c" and a
      // parameter "k" of that child is found under "T.D.p.c.k".
      map.insert(key, Any(p.combo_param().child_key()));
      for (const auto& child : p.combo_param().child_params()) addParamList(map, key + "." + child.key(), child.params());
    }
  }
  for (const auto& entry : copies) map.insert(prefix + "." + entry.first + kVectorSuffix, Any(entry.second));
  for (const auto& entry : comboCopies) {
    if (!entry.second.empty()) map.insert(prefix + "." + entry.first + kVectorValueSuffix, Any(entry.second));
  }
}

}  // namespace

// Flattens the model from type to device to parameter. Disabled devices are mapped with all their
// parameters; they are only missing from the list of enabled ones. If type "T" has "a" enabled and
// "b" disabled, "T.device_enable_vec" is ["a"] and "T" counts as valid. With both disabled that
// list is still inserted, but empty, and "T" is left out of "validDeviceTypeVec".
void Model::updateModelMap(ParamMap& map, const Message_Model& model) {
  map.insert("model", Any(model.model()));
  std::vector<std::string> validTypes;
  for (const Message_DeviceType& type : model.device_types()) {
    const std::string& t = type.name();
    map.insert(t + ".maxCount", Any(static_cast<unsigned int>(type.max_count())));
    std::vector<std::string> enabled;
    for (const Message_Device& device : type.devices()) {
      const std::string prefix = t + "." + device.name();
      map.insert(prefix + ".name", Any(device.name()));
      map.insert(prefix + ".isEnable", Any(device.is_enable()));
      if (device.is_enable()) enabled.push_back(device.name());
      addDevice(map, prefix, device);
    }
    map.insert(t + ".device_enable_vec", Any(enabled));
    if (!enabled.empty()) validTypes.push_back(t);
  }
  map.insert("validDeviceTypeVec", Any(validTypes));
}

// Picks the value field by the type text and fixes the C++ type held by the Any. The casts matter
// because an Any is later matched by exact typeid: int64_t is plain long on some platforms, which
// is a different type from long long even at equal width. An unknown type text gives an empty Any.
Any Model::paramValue(const Message_Param& param) {
  const std::string& type = param.type();
  if (isTextType(type)) return Any(param.string_value());
  if (type == "bytes") return Any(param.bytes_value());
  if (type == "bool") return Any(param.bool_value());
  if (type == "int32") return Any(static_cast<int>(param.int32_value()));
  if (type == "double") return Any(param.double_value());
  if (type == "uint32") return Any(static_cast<unsigned int>(param.uint32_value()));
  if (type == "int64") return Any(static_cast<long long>(param.int64_value()));
  if (type == "uint64") return Any(static_cast<unsigned long long>(param.uint64_value()));
  if (type == "float") return Any(param.float_value());
  return Any();
}

// The element type in each row must be the one paramValue() produces for the same type text;
// otherwise listOf() drops the values and the list comes out empty. Text types and bytes share
// std::string.
Any Model::vectValue(const std::string& type, std::vector<Any> values) {
  if (isTextType(type) || type == "bytes") return listOf<std::string>(values);
  if (type == "bool") return listOf<bool>(values);
  if (type == "int32") return listOf<int>(values);
  if (type == "double") return listOf<double>(values);
  if (type == "uint32") return listOf<unsigned int>(values);
  if (type == "int64") return listOf<long long>(values);
  if (type == "uint64") return listOf<unsigned long long>(values);
  if (type == "float") return listOf<float>(values);
  return Any();
}

// Produces keys relative to the device, such as "p.k" instead of "T.D.p.k", and no family lists.
// The device's own isEnable and name go in first, so a parameter with one of those keys cannot
// replace them.
std::map<std::string, Any> Model::getDeviceParamMap(const Message_Device& device) {
  std::map<std::string, Any> result;
  // emplace keeps the first value of a key.
  result.emplace("isEnable", Any(device.is_enable()));
  result.emplace("name", Any(device.name()));
  auto addList = [&result](const std::string& key, const google::protobuf::RepeatedPtrField<Message_Param>& params) {
    std::set<std::string> types;
    std::vector<Any> values;
    for (const Message_Param& p : params) {
      const Any value = paramValue(p);
      result.emplace(key + "." + p.key(), value);
      types.insert(p.type());
      values.push_back(value);
    }
    // Unlike the store's map, a list of mixed types still gets an entry here. The set is sorted,
    // so the alphabetically first type name decides: with "string" and "double" present, "double"
    // is chosen and the strings are left out.
    if (!params.empty()) result.emplace(key, vectValue(*types.begin(), values));
  };
  for (const Message_DeviceParam& p : device.device_params()) {
    if (p.has_array_param()) {
      addList(p.key(), p.array_param().params());
    } else if (p.has_combo_param()) {
      result.emplace(p.key(), Any(p.combo_param().child_key()));
      for (const auto& child : p.combo_param().child_params()) addList(p.key() + "." + child.key(), child.params());
    }
  }
  return result;
}

// ---- queries on the store's model and map ------------------------------------

bool Model::getParam(const Message_Model& model, std::initializer_list<std::string> names,
                     Message_Param& param) const {
  // Four names address an array entry as type, device, parameter and key. Five address a combo
  // entry, with the child's key in fourth place. Any other count is refused, which also keeps the
  // indexing below within bounds.
  if (names.size() != 4 && names.size() != 5) return false;
  const std::vector<std::string> n(names);
  for (const Message_DeviceType& type : model.device_types()) {
    if (type.name() != n[0]) continue;
    for (const Message_Device& device : type.devices()) {
      if (device.name() != n[1]) continue;
      for (const Message_DeviceParam& dp : device.device_params()) {
        if (dp.key() != n[2]) continue;
        if (dp.has_array_param()) {
          for (const Message_Param& p : dp.array_param().params()) {
            if (p.key() == n[3]) {
              param = p;
              return true;
            }
          }
        } else if (dp.has_combo_param() && n.size() == 5) {
          for (const auto& child : dp.combo_param().child_params()) {
            // The child is matched by its key alone, so a parameter of a child that is not
            // currently selected can be read too.
            if (child.key() != n[3]) continue;
            for (const Message_Param& p : child.params()) {
              if (p.key() == n[4]) {
                param = p;
                return true;
              }
            }
          }
        }
      }
    }
  }
  return false;
}

// Each call copies the whole model through getModel(), so for many lookups it is cheaper to fetch
// the model once and use the overload that takes it.
bool Model::getParam(std::initializer_list<std::string> names, Message_Param& param) const {
  return getParam(getModel(), names, param);
}

// Gives the enabled devices only. A type that is absent from the map and a type with every device
// disabled both give an empty list.
std::vector<std::string> Model::getModelDevices(const std::string& type) {
  Model* store = Instance();
  const std::string key = type + ".device_enable_vec";
  if (!store->modelParamExist(key)) return {};
  return store->getModelParam<std::vector<std::string>>(key);
}

bool Model::modelDeviceEnable(const std::string& type) { return !getModelDevices(type).empty(); }

bool Model::modelParamExist(const std::string& key) const { return modelMap.exist(key); }

// Returns the keys of the family, not its values. The lookup goes to the singleton's map,
// whichever object the call is made on.
std::vector<std::string> Model::getModelDeviceParamArray(const std::string& type, const std::string& device,
                                                         const std::string& param) const {
  Model* store = Instance();
  const std::string key = type + "." + device + "." + param + kVectorSuffix;
  if (!store->modelParamExist(key)) return {};
  return store->getModelParam<std::vector<std::string>>(key);
}

std::vector<std::string> Model::getModelParamArray(const std::string& type, const std::string& device,
                                                   const std::string& param) const {
  // The parameter is appended to the device without a separator: callers
  // pass the device with its trailing dot.
  Model* store = Instance();
  // With type "T", device "D." and parameter "p" the key is "T.D.p-vectoR", the same one
  // getModelDeviceParamArray() builds from "D".
  const std::string key = type + "." + device + param + kVectorSuffix;
  if (!store->modelParamExist(key)) return {};
  return store->getModelParam<std::vector<std::string>>(key);
}

// The type text and the held C++ type must match exactly, with no conversion: an int offered to a
// "uint32" parameter is refused, and "int64" needs a long long. On a refusal the parameter stays
// unchanged.
bool Model::updateParamValue(Message_Param& param, Any value) {
  const std::string& type = param.type();
  const std::type_info& held = value.type();
  if (isTextType(type) && held == typeid(std::string)) {
    param.set_string_value(value.anyCast<std::string>());
  } else if (type == "bytes" && held == typeid(std::string)) {
    param.set_bytes_value(value.anyCast<std::string>());
  } else if (type == "bool" && held == typeid(bool)) {
    param.set_bool_value(value.anyCast<bool>());
  } else if (type == "int32" && held == typeid(int)) {
    param.set_int32_value(value.anyCast<int>());
  } else if (type == "double" && held == typeid(double)) {
    param.set_double_value(value.anyCast<double>());
  } else if (type == "uint32" && held == typeid(unsigned int)) {
    param.set_uint32_value(value.anyCast<unsigned int>());
  } else if (type == "int64" && held == typeid(long long)) {
    param.set_int64_value(value.anyCast<long long>());
  } else if (type == "uint64" && held == typeid(unsigned long long)) {
    param.set_uint64_value(value.anyCast<unsigned long long>());
  } else if (type == "float" && held == typeid(float)) {
    param.set_float_value(value.anyCast<float>());
  } else {
    return false;
  }
  return true;
}

// Changes the passed message in place, while the path is first looked up in the store's model in
// force, so it has to exist there as well. The result tells whether an entry was reached in the
// passed message; whether the value's type fitted is not part of it.
bool Model::updateModelMsgParam(Message_Model& model, const std::initializer_list<std::string>& names, Any value) {
  if (names.size() != 4 && names.size() != 5) return false;
  Message_Param existing;
  if (!getParam(names, existing)) return false;
  const std::vector<std::string> n(names);
  bool handed = false;
  for (Message_DeviceType& type : *model.mutable_device_types()) {
    if (type.name() != n[0]) continue;
    for (Message_Device& device : *type.mutable_devices()) {
      if (device.name() != n[1]) continue;
      for (Message_DeviceParam& dp : *device.mutable_device_params()) {
        if (dp.key() != n[2]) continue;
        if (n.size() == 4 && dp.has_array_param()) {
          for (Message_Param& p : *dp.mutable_array_param()->mutable_params()) {
            if (p.key() != n[3]) continue;
            // The search goes on after a match, so repeated entries on the same path are all
            // updated, whereas getParam() stops at the first.
            updateParamValue(p, value);
            handed = true;
          }
        } else if (n.size() == 5 && dp.has_combo_param()) {
          for (auto& child : *dp.mutable_combo_param()->mutable_child_params()) {
            if (child.key() != n[3]) continue;
            for (Message_Param& p : *child.mutable_params()) {
              if (p.key() != n[4]) continue;
              updateParamValue(p, value);
              handed = true;
            }
          }
        }
      }
    }
  }
  return handed;
}

}  // namespace chasis
}  // namespace qlm
