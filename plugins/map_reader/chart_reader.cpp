// The map reader plug-in's life cycle and services (see chart_reader.h);
// the JSON loading steps are in chart_reader_json.cpp, the text form in
// map_reader.cpp.
#include "chart_reader.h"

#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "chasis/info.h"
#include "chasis/store_path.h"
#include "map_reader.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

namespace fsu = qlm::utils::filesystem;

namespace {

const char* const kStoreName = "map";
// The store's name, this key and the text extension share one spelling but are independent;
// changing one must not change the others.
const char* const kStoreKey = "map";
const char* const kDefaultName = "default";
const char* const kJsonExtension = "smap";
const char* const kTextExtension = "map";
const char* const kMapsFolder = "resources/maps";
// Relative to the working directory of the process, unlike the map folder, which lies under the
// user data directory.
const char* const kDefaultSource = "./assets/default.smap";
const char* const kCurrentMapPointer = "/CURRENT_MAP";

const char* const kUseNewMap = "UseNewMap";
const char* const kServiceSend = "sendMapImmediately";
const char* const kServiceChange = "changeMap";
const char* const kServiceReload = "reloadMap";
const char* const kServiceCurrent = "getCurrentMapName";

const char* const kOpenFailed = "Can not open map: ";
const char* const kNoChange = " has no change, ignore";
const char* const kMd5Part = " success, md5: ";
const char* const kNormalMd5Part = ", normal md5: ";

// The codes that a successful load clears. A fatal code added for a load must be listed here too,
// or it would stay raised after a later load succeeds.
const uint16_t kMapErrors[] = {ChartReader::kParseError,     ChartReader::kOpenError,
                               ChartReader::kUnusedError,    ChartReader::kNoContentError,
                               ChartReader::kNoHeaderError,  ChartReader::kResolutionError};

// Joined without a separator, so qlmUserDataDir() has to end in one.
std::string mapsFolder() { return fsu::FileSystem::instance()->qlmUserDataDir() + kMapsFolder; }

// A load's map errors are cleared later on the thread pool. A load that fails
// in between raises its error after that clear was queued: the clear must
// not wipe it. Each raise counts up; a queued clear that sees a newer raise
// does nothing.
std::mutex mapErrorsMutex;
// Guarded by mapErrorsMutex.
uint64_t mapErrorsRaised = 0;

// Counting and raising happen under one lock, so a queued clear runs either wholly before this
// raise or after it, when it sees the new count.
void raiseMapError(uint16_t code) {
  std::lock_guard<std::mutex> lock(mapErrorsMutex);
  ++mapErrorsRaised;
  qlm::ErrorCodes::Instance()->setFatal(code, std::string());
}

}  // namespace

// Raises a failed load's fatal code and writes its line; a macro so that the
// line carries the function of the service that ran the load.
#define CHART_RAISE_LOAD_FAILURE(load)                                  \
  do {                                                                  \
    raiseMapError((load).fatal);                                        \
    if (!(load).error.empty()) QLM_LOG_TEXT(fatal, (load).error);       \
  } while (0)

// defaultMapTarget_ is built from mapsDir_, so mapsDir_ must be declared before it in the class.
// The name "default" holds until run() reads a stored one.
ChartReader::ChartReader()
    : mapsDir_(mapsFolder()),
      defaultMapTarget_(fsu::constructPath(mapsDir_, kDefaultName, kJsonExtension)),
      store_(kStoreName),
      mapName_(kDefaultName) {}

ChartReader::~ChartReader() = default;

// "hall-2" passes; "a/b", "." and "x..y" do not. The cast matters where char is signed: a UTF-8
// byte such as 0xE6 would be negative, count as below 0x20 and get the name refused.
bool ChartReader::isSafeMapName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Sets `path` in both cases, but after a refusal it only serves the messages and must not be
// opened. The refusal also fills `load`, so a caller can raise it like any other failed load.
bool ChartReader::locateMap(const std::string& name, const std::string& extension, std::string& path,
                            MapLoad& load) const {
  std::string reason;
  if (qlm::chasis::pathInFolder(mapsDir_, name + "." + extension, path, reason)) return true;
  path = fsu::constructPath(mapsDir_, name, extension);
  load.fatal = kOpenError;
  load.error = kOpenFailed + path + " (" + reason + ")";
  return false;
}

void ChartReader::loadFromConfigFile() {
  // run, changeMap and reloadMap each read this parameter once, so a single load keeps to one
  // format.
  loadParam(useNewMap_, kUseNewMap, true, qlm::param_group::UNGROUPED, "", false);
}

void ChartReader::setSubscriberCallBack() {
  setServiceCallBack(kServiceSend, &ChartReader::sendMapImmediately);
  setServiceCallBack(kServiceChange, &ChartReader::changeMap);
  setServiceCallBack(kServiceReload, &ChartReader::reloadMap);
  setServiceCallBack(kServiceCurrent, &ChartReader::getCurrentMapName);
  createPublisher<Message_Map>();
  // Set last, once the services and the publisher exist.
  setInitialized(true);
}

// Settles the map name, then loads and publishes that map, holding the mutex throughout so that
// service calls wait for the first load. Each failure returns with its fatal code raised and no
// map installed.
void ChartReader::run() {
  std::lock_guard<std::mutex> lock(mapMutex_);
  // With a closed store the name stays "default".
  if (store_.isOpen()) {
    if (store_.exists(kStoreKey)) {
      if (!store_.get(kStoreKey, mapName_)) {
        QLM_LOG_TEXT(fatal, "read map name error");
        raiseMapError(kOpenError);
        return;
      }
    } else {
      // On a first start the default name is stored, so that later starts find an entry.
      store_.add(kStoreKey, mapName_);
    }
  }
  // The stored name becomes a file path: a name that is not a bare file
  // name is not followed.
  if (!isSafeMapName(mapName_)) {
    QLM_LOG_TEXT(error, "stored map name '" + mapName_ + "' is not a bare file name, use " + kDefaultName);
    mapName_ = kDefaultName;
  }
  QLM_LOG_RAW(info, "map name = " + mapName_);

  MapLoad load;
  // Text maps have no fallback to the default map: a missing one is a failed load.
  if (!useNewMap_.get()) {
    if (!readTextMap(mapName_, load)) {
      CHART_RAISE_LOAD_FAILURE(load);
      return;
    }
    installMap(std::move(load.map));
    publishCurrentMap();
    return;
  }

  std::string path;
  // False while the path may not be opened. Providing the default map sets it to true again, since
  // the path is then replaced by the default's.
  bool confined = locateMap(mapName_, kJsonExtension, path, load);
  if (!confined) QLM_LOG_TEXT(error, load.error);
  const bool exists = confined && fsu::pathExists(path);
  // If the stored name is "hall" and hall.smap is gone, the default map is provided, the name
  // becomes "default", and that name is stored after the load. If providing it fails too, name and
  // path stay and the load below reports the failure.
  if (!exists) {
    QLM_LOG_TEXT(warning, "can't load map " + path + ", copy default.smap");
    std::string copyError;
    if (provideDefaultMap(copyError)) {
      QLM_LOG_RAW(info, "load default");
      mapName_ = kDefaultName;
      path = defaultMapTarget_;
      confined = true;
    } else {
      QLM_LOG_TEXT(error, "copy default.smap error: " + copyError);
    }
  }
  // The last figure tells whether the wanted map was there, so it is 0 even when the default has
  // taken its place.
  QLM_LOG_RAW(info, "path: " + path + " " + (exists ? "1" : "0"));

  // The steps run in this order and stop at the first failure, whose code and text are then in
  // `load`. The conversion works on what the reading step left there.
  if (!confined || !readMapFile(path, load) || !convertJsonMap(mapName_, load)) {
    CHART_RAISE_LOAD_FAILURE(load);
    return;
  }
  mapMd5_ = load.fileMd5;
  normalMd5_ = load.normalMd5;
  installMap(std::move(load.map));
  QLM_LOG_TEXT(info, "Parse map " + mapName_ + kMd5Part + mapMd5_ + kNormalMd5Part + normalMd5_);
  QLM_LOG_RAW(info, "map name: " + mapName_);
  store_.set(kStoreKey, mapName_);
  QLM_LOG_RAW(info, "External device size: " + std::to_string(map_->external_device_list_size()));
  publishCurrentMap();
}

// True when a default map is in place, whether it was there before or has just been copied. A
// failure is handed back as text only; run() decides which fatal code to raise.
bool ChartReader::provideDefaultMap(std::string& error) {
  MapLoad refused;
  std::string target;
  // Asked only whether the default's path is allowed; the copy itself goes to defaultMapTarget_.
  if (!locateMap(kDefaultName, kJsonExtension, target, refused)) {
    error = refused.error;
    return false;
  }
  // An operator's own default.smap is kept; the asset only fills a gap.
  if (fsu::pathExists(defaultMapTarget_)) return true;
  if (!fsu::checkAndInitDir(mapsDir_)) {
    error = "can not create " + mapsDir_;
    return false;
  }
  std::error_code ec;
  if (!fsu::copyFile(kDefaultSource, defaultMapTarget_, true, ec)) {
    error = ec.message();
    return false;
  }
  return true;
}

// Reads into a map of its own and hands it over only on success, so a failed read leaves the
// current map untouched.
bool ChartReader::readTextMap(const std::string& name, MapLoad& load) const {
  auto map = std::make_unique<Message_Map>();
  std::string path;
  if (!locateMap(name, kTextExtension, path, load)) return false;
  if (!MapReader().ReadIn(path, *map)) {
    load.fatal = kOpenError;
    load.error = kOpenFailed + mapsDir_;
    return false;
  }
  load.map = std::move(map);
  return true;
}

// Nothing of the current map changes until the new one is completely loaded, so after
// kChangeFailed the old map, name and MD5s still hold. The mutex is held to the end, so loads run
// one after another.
int32_t ChartReader::changeMap(const std::string& name) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  QLM_LOG_TEXT(info, "Change map " + name);
  // Unlike a failed load, a refused name raises no fatal code: it says nothing about the state of
  // the maps.
  if (!isSafeMapName(name)) {
    QLM_LOG_TEXT(error, "Refuse to change map to '" + name + "': a map name must be a bare file name");
    return kChangeFailed;
  }

  MapLoad load;
  // There is no MD5 to compare for text maps, so each call loads and publishes again, even for the
  // current name.
  if (!useNewMap_.get()) {
    if (!readTextMap(name, load)) {
      CHART_RAISE_LOAD_FAILURE(load);
      return kChangeFailed;
    }
    // The named text map is now the current one: keep its name (text maps
    // have no MD5s).
    mapName_ = name;
    // Left in place, they would be published with the text map, and a later change to the JSON map
    // of the same name could be taken for unchanged.
    mapMd5_.clear();
    normalMd5_.clear();
    installMap(std::move(load.map));
    store_.set(kStoreKey, mapName_);
    queueClearMapErrors();
    publishCurrentMap();
    return kChangeLoaded;
  }

  std::string path;
  if (!locateMap(name, kJsonExtension, path, load) || !readMapFile(path, load)) {
    CHART_RAISE_LOAD_FAILURE(load);
    return kChangeFailed;
  }
  // Both must match: the same file content under another name still has to change the current
  // name. Comparing before the conversion spares that work, and nothing is published.
  if (name == mapName_ && load.fileMd5 == mapMd5_) {
    QLM_LOG_TEXT(info, "map " + name + kNoChange);
    return kChangeUnchanged;
  }
  if (!convertJsonMap(name, load)) {
    CHART_RAISE_LOAD_FAILURE(load);
    return kChangeFailed;
  }
  // Has to be worked out before the members are overwritten, or both comparisons would always
  // hold. If the file's MD5 goes from A to B while the normal MD5 stays N, the result is
  // kChangeSameNormalMap, yet the new map is installed and published all the same.
  const int32_t result = (name == mapName_ && load.normalMd5 == normalMd5_) ? kChangeSameNormalMap : kChangeLoaded;
  mapName_ = name;
  mapMd5_ = load.fileMd5;
  normalMd5_ = load.normalMd5;
  installMap(std::move(load.map));
  QLM_LOG_TEXT(info, "Change map " + mapName_ + kMd5Part + mapMd5_ + kNormalMd5Part + normalMd5_);
  store_.set(kStoreKey, mapName_);
  publishCurrentMap();
  queueClearMapErrors();
  return result;
}

// True also when the file has not changed, so the result alone does not tell whether a map was
// published. On false the previous map stays in use.
bool ChartReader::reloadMap() {
  std::lock_guard<std::mutex> lock(mapMutex_);
  QLM_LOG_TEXT(info, "Reload current map: " + mapName_);

  MapLoad load;
  if (!useNewMap_.get()) {
    if (!readTextMap(mapName_, load)) {
      CHART_RAISE_LOAD_FAILURE(load);
      return false;
    }
    installMap(std::move(load.map));
    queueClearMapErrors();
    publishCurrentMap();
    return true;
  }

  std::string path;
  if (!locateMap(mapName_, kJsonExtension, path, load) || !readMapFile(path, load)) {
    CHART_RAISE_LOAD_FAILURE(load);
    return false;
  }
  // The name cannot differ here, so the file's MD5 alone decides. An unchanged file is neither
  // converted nor published.
  if (load.fileMd5 == mapMd5_) {
    QLM_LOG_TEXT(info, "map " + mapName_ + kNoChange);
    return true;
  }
  if (!convertJsonMap(mapName_, load)) {
    CHART_RAISE_LOAD_FAILURE(load);
    return false;
  }
  mapMd5_ = load.fileMd5;
  normalMd5_ = load.normalMd5;
  installMap(std::move(load.map));
  QLM_LOG_TEXT(info, "Reload map " + mapName_ + kMd5Part + mapMd5_ + kNormalMd5Part + normalMd5_);
  publishCurrentMap();
  queueClearMapErrors();
  return true;
}

void ChartReader::sendMapImmediately() {
  // Tested before the lock, so that a call made before any map is installed returns at once
  // instead of waiting for a load in progress.
  if (!loaded_.load()) {
    QLM_LOG_TEXT(warning, "Can not publish map, map parsing error");
    return;
  }
  QLM_LOG_TEXT(info, "publish map");
  std::lock_guard<std::mutex> lock(mapMutex_);
  publishCurrentMap();
}

// Also writes the name into the chassis info, so calling it has an effect beyond the answer. The
// order is name, file MD5, normal MD5; both MD5s are empty for a text map.
std::vector<std::string> ChartReader::getCurrentMapName() {
  std::lock_guard<std::mutex> lock(mapMutex_);
  std::string error;
  qlm::chasis::Info::Instance()->setValue(kCurrentMapPointer, mapName_, error);
  return {mapName_, mapMd5_, normalMd5_};
}

// Call with mapMutex_ held: the previous map is freed here while publishCurrentMap may want to
// read it. The flag is set after the pointer, so it is never true without a map.
void ChartReader::installMap(std::unique_ptr<Message_Map> map) {
  map_ = std::move(map);
  loaded_.exchange(true);
}

// Call with mapMutex_ held. Subscribers get the file's MD5 in the map_directory field, so it is
// written anew before each publish.
void ChartReader::publishCurrentMap() {
  if (!map_) return;
  map_->set_map_directory(mapMd5_);
  publishTopic(*map_);
}

// Call with mapErrorsMutex held, as the queued task does.
void ChartReader::clearMapErrors() {
  for (const uint16_t code : kMapErrors) qlm::ErrorCodes::Instance()->clearFatal(code);
}

// If the count is 4 when the clear is queued and a failing load raises it to 5 before the task
// runs, the task finds 5 and leaves the errors alone; if it is still 4, it clears them.
void ChartReader::queueClearMapErrors() {
  uint64_t raisedBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mapErrorsMutex);
    raisedBefore = mapErrorsRaised;
  }
  // Captures the count but not `this`, so the task does not depend on the reader's lifetime. The
  // lock covers comparison and clear together, so no raise can slip in between.
  qlm::utils::ThreadPool::Instance()->enqueue([raisedBefore] {
    std::lock_guard<std::mutex> lock(mapErrorsMutex);
    if (mapErrorsRaised == raisedBefore) clearMapErrors();
  });
}
