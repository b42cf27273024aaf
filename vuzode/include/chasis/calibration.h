// The calibration store: the process-wide keeper of robot.cp.
//
// Calibration holds the calibration four ways: the JSON document last handed
// to set (which may carry members beyond the model form, such as
// "calibrated", "laser" or "capability"), its raw text, the MD5 of the file
// content and the calibration in model message form; beside them a
// parameter map built like the model's, and two signals. robot.cp (the
// user-data directory's "resources/models/robot.cp") holds the message form
// only, written indented with default fields left out; each save first backs
// up the old file under "resources/models/bak/cp".
//
// Locks: jsonMutex guards calibJson and calibRaw, calibMutex guards calib,
// md5Mutex guards calibMd5; each is held only for a copy in or out, no
// operation holds two, and none is held while a signal fires.
#pragma once

#include <string>
#include <vector>

#include <boost/signals2.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "model/model.pb.h"
#include "utils/any.h"
#include "utils/hash_map.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

class Calibration {
 public:
  using ChangedSignal = boost::signals2::signal<void(const std::vector<std::string>&)>;
  using ExternalRefChangedSignal = boost::signals2::signal<void()>;

  static Calibration* Instance();

  // Replaces the calibration with document (the parsed JSON of raw; md5 the
  // caller's MD5 of raw). save writes robot.cp (with a backup) when the
  // message form changed. False when raw is not a calibration, or (save)
  // when robot.cp cannot be written: error says why and nothing changed.
  // flag2 and flag3 have no effect; callers pass them for compatibility.
  bool set(const nlohmann::json& document, const std::string& md5, const std::vector<char>& raw,
           std::string& error, bool save, bool flag2, bool flag3);
  // Stores message as the calibration (through set with save); false with
  // the reason when it could not be stored.
  bool saveCalib2File(const qlm::protocol::model::Message_Model& message);

  nlohmann::json getJson();
  // The text robot.cp holds after a save of the current calibration.
  std::vector<char> getRawJson();
  bool getCalibMsg(qlm::protocol::model::Message_Model& out) const;
  std::string md5();
  std::string md5() const;
  bool verify(const nlohmann::json& document, std::string& error);

  // The document's member "calibrated" (absent or null: false).
  bool calibrated();
  bool set_calibrated(std::string& error);
  bool set_uncalibrated(std::string& error);

  bool calibParamExist(const std::string& key) const;
  template <typename T>
  T getCalibParam(const std::string& key);
  std::vector<std::string> getCalibDevices(const std::string& deviceType);
  bool getParam(const qlm::protocol::model::Message_Model& model, std::initializer_list<std::string> keys,
                qlm::protocol::model::Message_Param& out) const;
  bool getParam(std::initializer_list<std::string> keys, qlm::protocol::model::Message_Param& out) const;
  // The calibration with each of model's device types merged in (types the
  // calibration lacks appended in model order).
  bool getMergedCalib(qlm::protocol::model::Message_Model& out, const qlm::protocol::model::Message_Model& model);
  static bool updateCalibParamValue(qlm::protocol::model::Message_Param& param, std::string type,
                                    qlm::utils::globaldata::Any value);
  void print();

  boost::signals2::connection connectChangedSignal(const ChangedSignal::slot_type& slot);
  boost::signals2::connection connectExternalRefChangedSignal(const ExternalRefChangedSignal::slot_type& slot);

  // Reset groups of calibration values in the document (through set with
  // save). False with the reason when a group has the wrong shape; the
  // store is then unchanged.
  bool clearLaser(std::string& error);
  bool clearChassis(std::string& error);
  bool clearGyro(std::string& error);
  bool clearCapabilityUpper(std::string& error);
  bool clearCapabilityLower(std::string& error);
  bool clearCapabilityMinSteerStep(std::string& error);
  bool clearCapabilityDeadTime(std::string& error);
  bool clearCapability(std::string& error);
  bool clearExternalRef(std::string& error);
  bool clearAll(std::string& error);

 private:
  struct object_creator {
    object_creator();
  };
  static object_creator create_object;

  Calibration();
  ~Calibration();
  Calibration(const Calibration&) = delete;
  Calibration& operator=(const Calibration&) = delete;

  bool saveCalib(const qlm::protocol::model::Message_Model& message, std::string& error);
  bool saveCalib();
  qlm::protocol::model::Message_Model getCalib() const;
  void setCalib(const qlm::protocol::model::Message_Model& message);
  void setMd5(const std::string& md5);
  void updateCalibMap();
  // Common frame of the clear operations: edit a copy of the document, then
  // hand it to set with save.
  template <typename Edit>
  bool clearWith(std::string& error, bool flag2, Edit edit);
  bool setFlag(bool calibratedValue, std::string& error);

  nlohmann::json calibJson;                     // guarded by jsonMutex
  std::vector<char> calibRaw;                   // guarded by jsonMutex
  std::string calibMd5;                         // guarded by md5Mutex
  mutable boost::shared_mutex jsonMutex;        // guards calibJson, calibRaw
  ExternalRefChangedSignal externalRefChangedSignal;
  ChangedSignal changedSignal;
  mutable boost::shared_mutex calibMutex;       // guards calib
  qlm::protocol::model::Message_Model calib;    // guarded by calibMutex
  mutable boost::shared_mutex md5Mutex;         // guards calibMd5
  ParamMap calibMap;
};

template <typename T>
T Calibration::getCalibParam(const std::string& key) {
  qlm::utils::globaldata::Any value;
  if (!calibMap.find(key, value)) {
    QLM_LOG_RAW(warning, "getCalibParam not find '" + key + "'");
    return T();
  }
  if (value.type() != typeid(T)) {
    QLM_LOG_RAW(error, "getCalibParam '" + key + "' value type is '" + value.value_type() + "' not  '" +
                           qlm::utils::globaldata::typeName(typeid(T)) + "'");
    return T();
  }
  return value.anyCast<T>();
}

}  // namespace chasis
}  // namespace qlm
