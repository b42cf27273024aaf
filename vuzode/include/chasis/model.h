// The robot model store: the process-wide keeper of robot.model.
//
// Model holds the model read from robot.model (the user-data directory's
// "/resources/models/robot.model"), collects the device types that plug-ins
// declare in code, merges the two into the model in force, writes the file
// back with a dated backup, keeps a flat parameter map of the model under
// dotted keys ("chassis.chassis.shape.rectangle.width") and tells connected
// listeners which device types changed. An optional axis translation shifts
// the coordinates of shape and "basic" parameters on typed reads.
//
// Lock order: each of the four reader/writer locks guards one member and is
// held only while that member is copied in or out; no operation holds two of
// them, and none is held while the changed signal fires. Slots run on the
// thread that made the change and may call back into the store.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/signals2.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <nlohmann/json.hpp>

#include "model/model.pb.h"
#include "utils/any.h"
#include "utils/hash_map.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

class Calibration;
class Object;

using ParamMap = qlm::utils::hashmap::HashMap<std::string, qlm::utils::globaldata::Any>;
using TranslationMap = qlm::utils::hashmap::HashMap<std::string, std::tuple<double, double, double>>;

// A translated coordinate key holds a value of another kind than the
// translation reads (double, or a list of doubles for a vertex list).
struct TranslationTypeError : std::bad_cast {
  explicit TranslationTypeError(std::string wantedType) : wanted(std::move(wantedType)) {}
  std::string wanted;  // readable name of the kind the translation reads
};

class Model {
 public:
  using ChangedSignal = boost::signals2::signal<void(std::vector<std::string>)>;

  static Model* Instance();

  // ---- the model in force -------------------------------------------------

  // Replaces the model with document (the parsed JSON of raw; md5 is the
  // caller's MD5 of raw). save true (a client sending a new model) needs an
  // initialised store and writes robot.model. False with the reason in error
  // when the document is refused or the file cannot be written; the model,
  // its MD5 and the file are then unchanged.
  bool set(const nlohmann::json& document, const std::string& md5, const std::vector<char>& raw,
           std::string& error, bool save);
  // Merges the registered device types into the model once (again after a
  // new registration); writes robot.model when it changed or is missing.
  void initModel();
  // Registers a device type declared by a plug-in (merged with an earlier
  // registration of the same name by that plug-in).
  void addDeviceType(const qlm::protocol::model::Message_DeviceType& type, const std::string& plugin);
  // Forgets what the plug-in registered.
  void clearDeviceType(const std::string& plugin);

  std::string md5();
  bool getModelMsg(qlm::protocol::model::Message_Model& out);
  // The model in force as a JSON value and as the bytes of its compact text.
  nlohmann::json getJson();
  std::vector<char> getRawJson();
  bool modelFileExists();
  void print();
  bool verify(const nlohmann::json& document, std::string& error);
  bool initialised() const { return initialised_.load(); }
  boost::signals2::connection connectChangedSignal(const ChangedSignal::slot_type& slot);

  // ---- merging and comparison (pure functions on messages) ----------------
  // The code side is what plug-ins registered (the source), the file side
  // what the file holds (the destination, changed in place).

  static qlm::protocol::model::Message_Model codeMerge2(const qlm::protocol::model::Message_Model& code,
                                                        const qlm::protocol::model::Message_Model& file);
  static void mergeDeviceType(qlm::protocol::model::Message_DeviceType& destination,
                              const qlm::protocol::model::Message_DeviceType& source);
  static void mergeDevice(qlm::protocol::model::Message_Device& destination,
                          const qlm::protocol::model::Message_Device& source, bool prune);
  static void mergeDeviceParams(
      google::protobuf::RepeatedPtrField<qlm::protocol::model::Message_DeviceParam>* destination,
      const google::protobuf::RepeatedPtrField<qlm::protocol::model::Message_DeviceParam>& source, bool prune);
  static void mergeDeviceParam(qlm::protocol::model::Message_DeviceParam* destination,
                               const qlm::protocol::model::Message_DeviceParam& source, bool prune);
  static void mergeParams(google::protobuf::RepeatedPtrField<qlm::protocol::model::Message_Param>* destination,
                          const google::protobuf::RepeatedPtrField<qlm::protocol::model::Message_Param>& source,
                          bool prune);
  static void mergeParam(qlm::protocol::model::Message_Param* destination,
                         const qlm::protocol::model::Message_Param& source);
  static void mergeMaxMinParams(qlm::protocol::model::Message_Param* destination,
                                const qlm::protocol::model::Message_Param& source);
  // Equal when both are of one message type and their compact JSON texts
  // have the same MD5.
  static bool compareMessage(const google::protobuf::Message* a, const google::protobuf::Message* b);
  // Names of the device types that differ between the two models: changed
  // ones, then new ones, then removed ones.
  static std::vector<std::string> compareModelDevicesType(const qlm::protocol::model::Message_Model& newModel,
                                                          const qlm::protocol::model::Message_Model& oldModel);
  // Key rules (unique keys per level, combo child key present); the last
  // finding is left in error. True when error is empty afterwards.
  static bool checkModelKeys(const qlm::protocol::model::Message_Model& model, std::string& error);

  // ---- parameter map ----------------------------------------------------------

  // Writes the model's entries into map (not emptied first).
  static void updateModelMap(ParamMap& map, const qlm::protocol::model::Message_Model& model);
  static std::map<std::string, qlm::utils::globaldata::Any> getDeviceParamMap(
      const qlm::protocol::model::Message_Device& device);
  static qlm::utils::globaldata::Any paramValue(const qlm::protocol::model::Message_Param& param);
  static qlm::utils::globaldata::Any vectValue(const std::string& type,
                                               std::vector<qlm::utils::globaldata::Any> values);

  // Typed read of a caller's map (no axis translation). A missing key or a
  // value of another type is logged and gives T's default value.
  template <typename T>
  static T getModelParam(const ParamMap& map, const std::string& key);
  // Typed read of the store's own map, with the axis translation applied.
  template <typename T>
  T getModelParam(const std::string& key);

  // ---- queries -------------------------------------------------------------

  bool getParam(const qlm::protocol::model::Message_Model& model, std::initializer_list<std::string> names,
                qlm::protocol::model::Message_Param& param) const;
  bool getParam(std::initializer_list<std::string> names, qlm::protocol::model::Message_Param& param) const;
  std::vector<std::string> getModelDevices(const std::string& type);
  bool modelDeviceEnable(const std::string& type);
  bool modelParamExist(const std::string& key) const;
  std::vector<std::string> getModelDeviceParamArray(const std::string& type, const std::string& device,
                                                    const std::string& param) const;
  std::vector<std::string> getModelParamArray(const std::string& type, const std::string& device,
                                              const std::string& param) const;
  static bool updateParamValue(qlm::protocol::model::Message_Param& param, qlm::utils::globaldata::Any value);
  bool updateModelMsgParam(qlm::protocol::model::Message_Model& model,
                           const std::initializer_list<std::string>& names, qlm::utils::globaldata::Any value);

  // ---- axis translation ---------------------------------------------------

  void translateAxis(double x, double y, double z);
  std::tuple<double, double, double> axisTranslation() const;
  bool isAxisTranslated() const;

 private:
  friend class Calibration;
  friend class Object;

  // Builds the store while the library loads.
  struct object_creator {
    object_creator();
  };
  static object_creator create_object;

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  void setMd5(const std::string& md5);
  qlm::protocol::model::Message_Model getModel() const;
  void setModel(const qlm::protocol::model::Message_Model& model);
  qlm::protocol::model::Message_Model getCodeModel() const;
  void setCodeModel(const qlm::protocol::model::Message_Model& model);
  qlm::protocol::model::Message_Model buildCodeModel() const;
  // Writes robot.model after a backup; false with the reason in error.
  bool saveModel(const qlm::protocol::model::Message_Model& model, std::string& error);
  void updateModelMap();
  void fireChanged(const std::vector<std::string>& changed);

  const std::string& TRANSLATION() const;
  // A translated value for key when a translation is set and the key names a
  // shape or "basic" coordinate. Throws TranslationTypeError when such a key
  // holds a value of a kind the translation cannot read.
  bool needTanslation(const std::string& key, const qlm::utils::globaldata::Any& value,
                      qlm::utils::globaldata::Any& translated) const;
  static std::string paramNotFoundText(const std::string& key);
  static std::string paramTypeMismatchText(const std::string& key, const std::string& held,
                                           const std::string& wanted);

  std::string md5_;                            // guarded by md5Mutex_
  mutable boost::shared_mutex md5Mutex_;       // guards md5_
  mutable boost::shared_mutex modelMutex_;     // guards model_
  mutable boost::shared_mutex codeModelMutex_; // guards codeModel_
  mutable boost::shared_mutex registryMutex_;  // guards registry_
  std::atomic<bool> initialised_{false};
  ChangedSignal changedSignal_;  // own mutex; fired with no store lock held
  qlm::protocol::model::Message_Model model_;
  qlm::protocol::model::Message_Model codeModel_;
  // plug-in name -> device-type name -> what that plug-in registered
  std::map<std::string, std::map<std::string, qlm::protocol::model::Message_DeviceType>> registry_;
  std::atomic<bool> fileExists_{false};
  ParamMap modelMap;
  TranslationMap translationMap;
};

// ---- header templates -------------------------------------------------------
// They log from the compiling module, so a plug-in's lines carry its own name.

inline std::string Model::paramNotFoundText(const std::string& key) {
  return "getModelParam not find '" + key + "'";
}

inline std::string Model::paramTypeMismatchText(const std::string& key, const std::string& held,
                                                const std::string& wanted) {
  return "getModelParam '" + key + "' value type is '" + held + "' not  '" + wanted + "'";
}

template <typename T>
T Model::getModelParam(const ParamMap& map, const std::string& key) {
  qlm::utils::globaldata::Any value;
  if (!map.find(key, value)) {
    QLM_LOG_RAW(warning, paramNotFoundText(key));
    return T();
  }
  if (value.type() != typeid(T)) {
    QLM_LOG_RAW(error, paramTypeMismatchText(key, value.value_type(), qlm::utils::globaldata::typeName(typeid(T))));
    return T();
  }
  return value.anyCast<T>();
}

template <typename T>
T Model::getModelParam(const std::string& key) {
  qlm::utils::globaldata::Any value;
  if (!modelMap.find(key, value)) {
    QLM_LOG_RAW(warning, paramNotFoundText(key));
    return T();
  }
  if (value.type() != typeid(T)) {
    QLM_LOG_RAW(error, paramTypeMismatchText(key, value.value_type(), qlm::utils::globaldata::typeName(typeid(T))));
    return T();
  }
  qlm::utils::globaldata::Any translated;
  try {
    if (needTanslation(key, value, translated)) return translated.anyCast<T>();
  } catch (const TranslationTypeError& e) {
    // A coordinate key that holds another kind than the translation reads.
    QLM_LOG_RAW(error, paramTypeMismatchText(key, value.value_type(), e.wanted));
    return T();
  }
  return value.anyCast<T>();
}

}  // namespace chasis
}  // namespace qlm
