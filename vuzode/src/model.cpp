// The robot model store: the model in force, the device types plug-ins
// register, robot.model with its dated backups, the MD5 of the file and the
// change signal.
#include "chasis/model.h"

#include <exception>
#include <mutex>

#include <boost/thread/locks.hpp>

#include "chasis/json_form.h"
#include "store_files.h"
#include "utils/code.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"

namespace qlm {
namespace chasis {

using qlm::protocol::model::Message_DeviceType;
using qlm::protocol::model::Message_Model;

namespace {

const char kMd5Same[] = "robot.model md5 same, do nothing";
const char kUninitialised[] = "model uninitialized.";
const char kNotAModel[] = "robot.model must be a JSON object with a text member \"model\"";
const char kParseError[] = "robot.model google::protobuf::util::JsonStringToMessage error";
const char kPrintError[] = "google::protobuf::util::MessageToJsonString error, save robot.model error";
const char kBackupError[] = "bak robot.model error: ";
const char kSaveError[] = "save robot.model error";
const char kSaveSuccess[] = "Set robot.model success, md5: ";
const char kAddTypeError[] = "Model::addDeviceType error device type name empty or device type data empty .";
const char kModelFolder[] = "resources/models";
const char kBackupFolder[] = "resources/models/bak";
// The value is 10,240,000,000 bytes, or 10.24 GB, which is beyond the range of a 32-bit integer,
// so the type must stay 64 bits wide.
const std::uintmax_t kBackupLimit = 10240000000ULL;  // bytes, decimal on purpose

const uint16_t kErrorUninitialised = 52010;
const uint16_t kFatalNoModelInit1 = 50301;
const uint16_t kFatalNoModelInit2 = 50204;

std::string modelFilePath() {
  return qlm::utils::filesystem::constructPath(storefiles::userDataPath(kModelFolder), "robot", "model");
}

}  // namespace

// Initialising this static member runs the constructor below, which builds the singleton along
// with this unit's other statics instead of at the first outside call. An earlier Instance() call
// from another static initialiser does no harm, because the instance is a function-local static.
Model::object_creator Model::create_object;

Model::object_creator::object_creator() { Model::Instance(); }

Model* Model::Instance() {
  static Model instance;
  return &instance;
}

Model::Model() = default;
Model::~Model() = default;

// A document passes a shape check, an MD5 check, parsing and, once initModel() has run, a merge
// with the registered types; the result is then stored, mapped and signalled. With save true it
// also goes to disk, which is refused until the store is initialised. With save false an
// uninitialised store takes the document unmerged, and initModel() merges it later. document and
// raw must carry the same text, because the shape is checked on the first and the message is
// parsed from the second.
bool Model::set(const nlohmann::json& document, const std::string& md5, const std::vector<char>& raw,
                std::string& error, bool save) {
  if (!initialised_.load() && save) {
    if (!ErrorCodes::Instance()->errorExists(kErrorUninitialised)) {
      ErrorCodes::Instance()->setError(kErrorUninitialised, "");
    }
    error = kUninitialised;
    return false;
  }
  if (!document.is_object() || !document.contains("model") || !document["model"].is_string()) {
    QLM_LOG_TEXT(error, kNotAModel);
    error = kNotAModel;
    return false;
  }
  // This comes before parsing, so content that is already in force costs no merge, write or
  // signal.
  if (md5 == this->md5()) {
    QLM_LOG_RAW(info, kMd5Same);
    return true;
  }
  Message_Model parsed;
  std::string reason;
  if (!jsonform::parse(std::string(raw.begin(), raw.end()), parsed, reason)) {
    QLM_LOG_TEXT(error, kParseError);
    error = std::string(kParseError) + ": " + reason;
    return false;
  }

  std::vector<std::string> changed;
  Message_Model next;
  if (initialised_.load()) {
    next = codeMerge2(getCodeModel(), parsed);
    const Message_Model current = getModel();
    // The merge can undo what the document changed; a device type that no plug-in registered, for
    // instance, is dropped again. If nothing differs afterwards only the MD5 is taken over, so the
    // same document stops at the earlier check next time.
    if (compareMessage(&current, &next)) {
      setMd5(md5);
      QLM_LOG_RAW(info, kMd5Same);
      return true;
    }
    changed = compareModelDevicesType(next, current);
  } else {
    next = parsed;
  }
  // The file is written before the model in force changes, so a failed
  // write leaves memory, MD5 and file as they were.
  if (save) {
    // saveModel() records the MD5 of the text it writes, which can differ from the md5 argument
    // because the merged model is printed anew. The branch without a save keeps the caller's MD5.
    if (!saveModel(next, error)) return false;
  } else {
    setMd5(md5);
  }
  setModel(next);
  // The map update comes before the signal, so a listener that reads parameters by key runs after
  // it.
  updateModelMap();

  std::string keyFinding;
  // A finding is logged and nothing more: the model is already in force and the call still
  // succeeds.
  if (!checkModelKeys(getModel(), keyFinding)) QLM_LOG_RAW(error, keyFinding);
  fireChanged(changed);
  return true;
}

// Brings the model in force into line with what the plug-ins registered. The file's existence only
// picks the branch: the merge works on the model in memory, so the file's content has to be loaded
// through set() with save false beforehand. Without a file the code model itself becomes the model
// and is written out. A repeated call returns at once until addDeviceType() resets initialised_.
void Model::initModel() {
  ErrorCodes* codes = ErrorCodes::Instance();
  if (codes->fatalExists(kFatalNoModelInit1) || codes->fatalExists(kFatalNoModelInit2) || initialised_.load()) {
    return;
  }
  const Message_Model code = buildCodeModel();
  std::vector<std::string> changed;
  std::string saveError;
  if (modelFileExists()) {
    const Message_Model current = getModel();
    const Message_Model merged = codeMerge2(code, current);
    if (!compareMessage(&current, &merged)) {
      changed = compareModelDevicesType(merged, current);
      setModel(merged);
      saveModel(getModel(), saveError);
    }
  } else {
    setModel(code);
    saveModel(getModel(), saveError);
  }
  updateModelMap();
  // set() merges against the stored code model as soon as initialised_ is true, so the code model
  // must be in place before the flag is raised.
  setCodeModel(code);
  // Listeners run while initialised_ is still false, so a saving set() made from one of them is
  // refused. The list is empty when the merge changed nothing or the model came straight from
  // code.
  fireChanged(changed);
  initialised_.exchange(true);
  if (codes->errorExists(kErrorUninitialised)) codes->clearError(kErrorUninitialised);
}

// Types of the same name from several plug-ins are combined into one entry by mergeDeviceType().
// The std::map sorts by name, so the order of types in the code model does not depend on who
// registered first.
Message_Model Model::buildCodeModel() const {
  std::map<std::string, Message_DeviceType> types;
  {
    boost::shared_lock<boost::shared_mutex> guard(registryMutex_);
    for (const auto& plugin : registry_) {
      for (const auto& entry : plugin.second) {
        auto it = types.find(entry.first);
        if (it == types.end()) {
          types.emplace(entry.first, entry.second);
        } else {
          mergeDeviceType(it->second, entry.second);
        }
      }
    }
  }
  Message_Model code;
  for (auto& entry : types) code.add_device_types()->Swap(&entry.second);
  return code;
}

// A second registration of a type by the same plug-in is merged into the first instead of
// replacing it. Resetting initialised_ lets the next initModel() run again; until then set()
// refuses to save.
void Model::addDeviceType(const Message_DeviceType& type, const std::string& plugin) {
  if (type.name().empty()) {
    QLM_LOG_TEXT(error, kAddTypeError);
    return;
  }
  {
    boost::unique_lock<boost::shared_mutex> guard(registryMutex_);
    auto& types = registry_[plugin];
    auto it = types.find(type.name());
    if (it == types.end()) {
      types.emplace(type.name(), type);
    } else {
      mergeDeviceType(it->second, type);
    }
  }
  initialised_.exchange(false);
}

// Only the registry changes here. The model in force and the stored code model keep the plug-in's
// types until initModel() rebuilds them, which it does only after initialised_ has been reset.
void Model::clearDeviceType(const std::string& plugin) {
  boost::unique_lock<boost::shared_mutex> guard(registryMutex_);
  auto it = registry_.find(plugin);
  if (it != registry_.end()) it->second.clear();
}

std::string Model::md5() {
  boost::shared_lock<boost::shared_mutex> guard(md5Mutex_);
  return md5_;
}

void Model::setMd5(const std::string& md5) {
  boost::unique_lock<boost::shared_mutex> guard(md5Mutex_);
  md5_ = md5;
}

// Returns a copy made under the lock, so callers can merge and compare at length without holding
// up writers.
Message_Model Model::getModel() const {
  boost::shared_lock<boost::shared_mutex> guard(modelMutex_);
  return model_;
}

void Model::setModel(const Message_Model& model) {
  boost::unique_lock<boost::shared_mutex> guard(modelMutex_);
  if (!compareMessage(&model_, &model)) model_ = model;
}

Message_Model Model::getCodeModel() const {
  boost::shared_lock<boost::shared_mutex> guard(codeModelMutex_);
  return codeModel_;
}

void Model::setCodeModel(const Message_Model& model) {
  boost::unique_lock<boost::shared_mutex> guard(codeModelMutex_);
  codeModel_ = model;
}

bool Model::getModelMsg(Message_Model& out) {
  boost::shared_lock<boost::shared_mutex> guard(modelMutex_);
  out = model_;
  return true;
}

nlohmann::json Model::getJson() {
  // With exceptions turned off, a text that does not parse gives a discarded JSON value instead of
  // a throw.
  return nlohmann::json::parse(jsonform::compact(getModel()), nullptr, false);
}

std::vector<char> Model::getRawJson() {
  const std::string text = jsonform::compact(getModel());
  return std::vector<char>(text.begin(), text.end());
}

// The order matters: the model is printed first, so a print failure touches nothing on disk; the
// old file is backed up before it is overwritten; and the MD5 is set only after the write has
// succeeded.
bool Model::saveModel(const Message_Model& model, std::string& error) {
  const std::string path = modelFilePath();
  std::string text;
  std::string reason;
  if (!jsonform::print(model, jsonform::Layout::Compact, text, reason)) {
    QLM_LOG_RAW(error, kPrintError);
    error = std::string(kPrintError) + ": " + reason;
    return false;
  }
  std::string failure;
  const storefiles::BackupPlan plan{path, storefiles::userDataPath(kBackupFolder), "model", kBackupLimit,
                                    ".robot.model"};
  // A failed backup is logged but does not stop the save.
  if (!storefiles::backupAndPrune(plan, failure)) QLM_LOG_RAW(error, kBackupError + failure);

  const std::string md5 = qlm::utils::code::md5(text);
  qlm::utils::filesystem::checkAndInitDir(storefiles::userDataPath(kModelFolder));
  if (!storefiles::writeStoreFile(path, text, reason)) {
    QLM_LOG_RAW(error, kSaveError);
    error = std::string(kSaveError) + "(" + path + "): " + reason;
    return false;
  }
  setMd5(md5);
  QLM_LOG_TEXT(info, kSaveSuccess + this->md5());
  return true;
}

void Model::updateModelMap() { updateModelMap(modelMap, getModel()); }

// The path is spelled out here, so it has to keep naming the same file that modelFilePath() builds
// from kModelFolder.
bool Model::modelFileExists() {
  const bool exists = qlm::utils::filesystem::pathExists(storefiles::userDataPath("resources/models/robot.model"));
  fileExists_.store(exists);
  return exists;
}

void Model::print() {
  try {
    QLM_LOG_TEXT(info, "md5: " + md5());
    QLM_LOG_TEXT(info, "name: " + getModelParam<std::string>(modelMap, "model"));
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, std::string("print robot.model error: ") + e.what());
  }
}

bool Model::verify(const nlohmann::json& /*document*/, std::string& /*error*/) { return true; }

boost::signals2::connection Model::connectChangedSignal(const ChangedSignal::slot_type& slot) {
  return changedSignal_.connect(slot);
}

// set() and initModel() hold none of the store's locks at this point, so a listener can call
// getModel() or md5() without blocking on its own thread.
void Model::fireChanged(const std::vector<std::string>& changed) {
  try {
    changedSignal_(changed);
  } catch (const std::exception& e) {
    // A listener's failure must not undo or fail the change itself.
    QLM_LOG_TEXT(error, std::string("robot.model change listener failed: ") + e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "robot.model change listener failed: Unknown exception");
  }
}

}  // namespace chasis
}  // namespace qlm
