// The calibration store: robot.cp, its document, message form, MD5 and
// parameter map, the calibrated flag and the change signals.
#include "chasis/calibration.h"

#include <exception>

#include <boost/thread/locks.hpp>

#include "chasis/json_form.h"
#include "store_files.h"
#include "utils/code.h"
#include "utils/filesystem.h"

namespace qlm {
namespace chasis {

using qlm::protocol::model::Message_DeviceType;
using qlm::protocol::model::Message_Model;
using qlm::protocol::model::Message_Param;
using qlm::utils::globaldata::Any;

namespace {

const char kMd5Same[] = "robot.cp md5 same, do nothing";
const char kNotACalibration[] = "robot.cp is not a calibration: ";
const char kBackupError[] = "bak robot.cp error: ";
const char kSaveError[] = "save robot.cp error(";
const char kSaveSuccess[] = "Set robot.cp success, md5: ";
const char kModelFolder[] = "resources/models";
const char kBackupFolder[] = "resources/models/bak/cp";
const char kCalibratedMember[] = "calibrated";
const std::uintmax_t kBackupLimit = 3072000000ULL;  // bytes, decimal on purpose

std::string calibFilePath() {
  return qlm::utils::filesystem::constructPath(storefiles::userDataPath(kModelFolder), "robot", "cp");
}

}  // namespace

// Constructing this static object calls Instance() during static initialization, so the store is
// normally built at program start and not on the first request for it.
Calibration::object_creator Calibration::create_object;

Calibration::object_creator::object_creator() { Calibration::Instance(); }

// The function-local static is built once, on the first call, and C++ makes concurrent first calls
// wait for that construction.
Calibration* Calibration::Instance() {
  static Calibration instance;
  return &instance;
}

Calibration::Calibration() = default;
Calibration::~Calibration() = default;

// Document and raw must describe the same calibration: raw is parsed into the message, document is
// kept as it is, and the two are not compared. With save the stored MD5 is that of the text
// saveCalib prints; md5 then serves just for the early exit. Without save, md5 itself is stored. A
// parse or write failure returns false with the reason in error.
bool Calibration::set(const nlohmann::json& document, const std::string& md5, const std::vector<char>& raw,
                      std::string& error, bool save, bool /*flag2*/, bool /*flag3*/) {
  // The parameter hides the method of the same name, so this-> is needed to reach the stored MD5.
  // A match returns before any parsing, file access or signal.
  if (this->md5() == md5) {
    QLM_LOG_RAW(info, kMd5Same);
    return true;
  }
  const Message_Model old = getCalib();
  Message_Model next;
  std::string reason;
  if (!jsonform::parse(std::string(raw.begin(), raw.end()), next, reason)) {
    error = kNotACalibration + reason;
    return false;
  }
  // Compared while old still holds the previous calibration; the result decides further down
  // whether listeners are called at all.
  const std::vector<std::string> changed = Model::compareModelDevicesType(next, old);
  // The file is written before anything in memory changes, so a failed
  // write leaves document, message, MD5 and file consistent.
  if (save && !saveCalib(next, error)) return false;
  {
    // The lock ends with this block. The listeners called below may therefore use getJson, which
    // takes a shared lock on the same mutex, without blocking themselves.
    boost::unique_lock<boost::shared_mutex> guard(jsonMutex);
    calibJson = document;
    calibRaw = raw;
  }
  // With save, saveCalib has already stored the message and the MD5 of the written text, or found
  // the message equal to the current one. Setting md5 here as well would replace the file's MD5
  // with that of the caller's text.
  if (!save) {
    setMd5(md5);
    setCalib(next);
  }
  updateCalibMap();
  if (!changed.empty()) {
    // By now the new calibration is in place, so an exception from a listener is logged and the
    // call still counts as a success.
    try {
      changedSignal(changed);
    } catch (const std::exception& e) {
      QLM_LOG_TEXT(error, std::string("robot.cp change listener failed: ") + e.what());
    }
  }
  return true;
}

// Prints the message, backs up the old file, writes the new one and then updates memory. A message
// equal to the current one returns true without touching the file or the stored MD5.
bool Calibration::saveCalib(const Message_Model& message, std::string& error) {
  const Message_Model current = getCalib();
  if (Model::compareMessage(&message, &current)) {
    QLM_LOG_RAW(info, kMd5Same);
    updateCalibMap();
    return true;
  }
  std::string text;
  std::string reason;
  if (!jsonform::print(message, jsonform::Layout::IndentedSparse, text, reason)) {
    error = "robot.cp cannot be printed: " + reason;
    return false;
  }
  // Taken over the exact text written below, so the stored MD5 describes the bytes of robot.cp.
  const std::string md5 = qlm::utils::code::md5(text);
  const std::string path = calibFilePath();

  std::string failure;
  const storefiles::BackupPlan plan{path, storefiles::userDataPath(kBackupFolder), "cp", kBackupLimit, ".robot.cp"};
  // A failed backup is logged but does not stop the save, and its reason does not reach the
  // caller's error.
  if (!storefiles::backupAndPrune(plan, failure)) QLM_LOG_RAW(error, kBackupError + failure);

  qlm::utils::filesystem::checkAndInitDir(storefiles::userDataPath(kModelFolder));
  if (!storefiles::writeStoreFile(path, text, reason)) {
    error = kSaveError + path + "): " + reason;
    // The first argument is the log level, the second the caller's string of the same name.
    QLM_LOG_RAW(error, error);
    return false;
  }
  // Memory follows the file: the early returns above leave the MD5, the message and the parameter
  // map as they were.
  setMd5(md5);
  setCalib(message);
  QLM_LOG_TEXT(info, kSaveSuccess + this->md5());
  updateCalibMap();
  return true;
}

// Writes the message held in memory without comparing it or making a backup. The stored MD5 is
// left alone, and failures are reported by the return value without a log line.
bool Calibration::saveCalib() {
  std::string text;
  std::string reason;
  if (!jsonform::print(getCalib(), jsonform::Layout::IndentedSparse, text, reason)) return false;
  if (!storefiles::writeStoreFile(calibFilePath(), text, reason)) return false;
  updateCalibMap();
  return true;
}

// Derives the document, raw bytes and MD5 from one printed text, so the three forms given to set
// agree. The layout is the one saveCalib writes, so after a successful write a second call with
// the same message ends at set's MD5 check.
bool Calibration::saveCalib2File(const Message_Model& message) {
  std::string text;
  std::string reason;
  if (!jsonform::print(message, jsonform::Layout::IndentedSparse, text, reason)) {
    QLM_LOG_TEXT(error, "robot.cp cannot be printed: " + reason);
    return false;
  }
  // With the last argument false, a syntax error would give a discarded value, not an exception;
  // the text comes straight from jsonform::print.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  std::string error;
  if (!set(document, qlm::utils::code::md5(text), std::vector<char>(text.begin(), text.end()), error, true, false,
           true)) {
    QLM_LOG_TEXT(error, error);
    return false;
  }
  return true;
}

// Returns a copy. setFlag and clearWith edit such a copy and hand it to set, so a rejected edit
// never shows in the store.
nlohmann::json Calibration::getJson() {
  boost::shared_lock<boost::shared_mutex> guard(jsonMutex);
  return calibJson;
}

// Reprinted from the message, not copied from calibRaw: members that the message type does not
// know are absent, and the layout is that of the saved file. A print failure is not reported.
std::vector<char> Calibration::getRawJson() {
  std::string text;
  std::string reason;
  jsonform::print(getCalib(), jsonform::Layout::IndentedSparse, text, reason);
  return std::vector<char>(text.begin(), text.end());
}

Message_Model Calibration::getCalib() const {
  boost::shared_lock<boost::shared_mutex> guard(calibMutex);
  return calib;
}

bool Calibration::getCalibMsg(Message_Model& out) const {
  boost::shared_lock<boost::shared_mutex> guard(calibMutex);
  out = calib;
  return true;
}

void Calibration::setCalib(const Message_Model& message) {
  boost::unique_lock<boost::shared_mutex> guard(calibMutex);
  calib = message;
}

std::string Calibration::md5() {
  boost::shared_lock<boost::shared_mutex> guard(md5Mutex);
  return calibMd5;
}

std::string Calibration::md5() const {
  boost::shared_lock<boost::shared_mutex> guard(md5Mutex);
  return calibMd5;
}

void Calibration::setMd5(const std::string& md5) {
  boost::unique_lock<boost::shared_mutex> guard(md5Mutex);
  calibMd5 = md5;
}

bool Calibration::verify(const nlohmann::json& /*document*/, std::string& /*error*/) { return true; }

// Reads the flag from the document, not the message. A missing or null member means false without
// a log line; a value such as 1 is logged and also gives false.
bool Calibration::calibrated() {
  const nlohmann::json document = getJson();
  if (!document.is_object()) return false;
  const auto it = document.find(kCalibratedMember);
  if (it == document.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    QLM_LOG_TEXT(error, std::string("robot.cp member \"calibrated\" is not a boolean: ") + it->dump());
    return false;
  }
  return it->get<bool>();
}

bool Calibration::set_calibrated(std::string& error) { return setFlag(true, error); }

bool Calibration::set_uncalibrated(std::string& error) { return setFlag(false, error); }

bool Calibration::setFlag(bool calibratedValue, std::string& error) {
  nlohmann::json document = getJson();
  std::string text;
  try {
    // A null document turns into an object here, giving {"calibrated": true} for instance. A
    // document that is an array or a plain value throws, which the catch turns into error.
    document[kCalibratedMember] = calibratedValue;
    text = document.dump(4, ' ', false);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return set(document, qlm::utils::code::md5(text), std::vector<char>(text.begin(), text.end()), error, true, false,
             false);
}

bool Calibration::calibParamExist(const std::string& key) const { return calibMap.exist(key); }

// For "laser" the key is "laser.device_enable_vec". The check comes first so that an unknown
// device type yields an empty list.
std::vector<std::string> Calibration::getCalibDevices(const std::string& deviceType) {
  const std::string key = deviceType + ".device_enable_vec";
  if (!calibParamExist(key)) return {};
  return getCalibParam<std::vector<std::string>>(key);
}

bool Calibration::getParam(const Message_Model& model, std::initializer_list<std::string> keys,
                           Message_Param& out) const {
  return Model::Instance()->getParam(model, keys, out);
}

bool Calibration::getParam(std::initializer_list<std::string> keys, Message_Param& out) const {
  return Model::Instance()->getParam(getCalib(), keys, out);
}

// Starts from the calibration, combines same-named device types with the model's and appends those
// that only the model has. Calibration {laser, chassis} with model {laser, gyro} gives laser,
// chassis, gyro. The result reaches out at the very end, after model has been read.
bool Calibration::getMergedCalib(Message_Model& out, const Message_Model& model) {
  Message_Model merged = getCalib();
  for (const Message_DeviceType& t : model.device_types()) {
    bool found = false;
    // There is no break, so each entry with this name is combined. Types appended earlier are
    // searched too: a name repeated in the model is merged into its first copy.
    for (Message_DeviceType& d : *merged.mutable_device_types()) {
      if (d.name() != t.name()) continue;
      found = true;
      Message_DeviceType combined = t;
      Model::mergeDeviceType(combined, d);
      d.Swap(&combined);
    }
    if (!found) *merged.add_device_types() = t;
  }
  out.Swap(&merged);
  return true;
}

// Must run after setCalib, since it reads the stored message. Clearing first drops keys that the
// new calibration no longer has, and working on a copy keeps calibMutex free while the map is
// filled.
void Calibration::updateCalibMap() {
  const Message_Model copy = getCalib();
  calibMap.clear();
  Model::updateModelMap(calibMap, copy);
}

// The type name and the C++ type held must match exactly; nothing is converted. "double" with an
// int 3 returns false and leaves param unchanged. "int64" needs a long long, so a value held as
// long is refused even where both have 64 bits.
bool Calibration::updateCalibParamValue(Message_Param& param, std::string type, Any value) {
  const std::type_info& held = value.type();
  if (type == "int32" && held == typeid(int)) {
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
  } else if (type == "string" && held == typeid(std::string)) {
    // "string" and "bytes" both hold a std::string, so here the type name alone picks the field.
    param.set_string_value(value.anyCast<std::string>());
  } else if (type == "bytes" && held == typeid(std::string)) {
    param.set_bytes_value(value.anyCast<std::string>());
  } else {
    return false;
  }
  param.set_type(type);
  return true;
}

// Logs the MD5 only; the document is fetched for verify and not printed.
void Calibration::print() {
  try {
    const nlohmann::json document = getJson();
    std::string scratch;
    verify(document, scratch);
    QLM_LOG_TEXT(info, "robot.cp md5: " + md5());
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, std::string("Can't print calibration: ") + e.what());
  }
}

// Listeners run on the thread that called set, after document, message and map are updated, and
// receive the names of the changed device types. The returned connection is the caller's means to
// disconnect.
boost::signals2::connection Calibration::connectChangedSignal(const ChangedSignal::slot_type& slot) {
  return changedSignal.connect(slot);
}

boost::signals2::connection Calibration::connectExternalRefChangedSignal(
    const ExternalRefChangedSignal::slot_type& slot) {
  return externalRefChangedSignal.connect(slot);
}

}  // namespace chasis
}  // namespace qlm
