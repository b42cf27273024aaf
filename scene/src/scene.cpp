// The scene store: checks and loads scene archives, keeps the current one
// as an immutable snapshot that readers share, and signals every change.
#include "scene/scene.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "scene/zip_reader.h"
#include "utils/code.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace scene {

namespace {

using qlm::protocol::Message_Map;
using qlm::protocol::vyr::Message_Scene;
using qlm::protocol::vyr::Message_Scene_Changes;

const char* const kTag = "Scene";
const char* const kRobotsFolder = "robots/";
const char* const kMapsFolder = "/maps/";
const char* const kModelEntry = "/models/robot.model";
const char* const kMapExtension = ".smap";
const char* const kNestedMapEntry = "0.smap";

// Every reader of the scene opens it with the zip reader's default bounds.
static_assert(Scene::kMaxEntries == ZipLimits::kDefaultMaxEntries &&
                  Scene::kMaxEntryBytes == ZipLimits::kDefaultMaxEntryBytes &&
                  Scene::kMaxUnpackedBytes == ZipLimits::kDefaultMaxTotalBytes,
              "the scene's bounds and the zip reader's defaults differ");

ZipLimits sceneLimits() {
  ZipLimits limits;
  limits.maxEntries = Scene::kMaxEntries;
  limits.maxEntryBytes = Scene::kMaxEntryBytes;
  limits.maxTotalBytes = Scene::kMaxUnpackedBytes;
  return limits;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool parseJson(google::protobuf::StringPiece json, google::protobuf::Message& message, std::string& error) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
  if (!status.ok()) {
    error = std::string(status.message());
    return false;
  }
  return true;
}

// Every robot the scene names, in its groups or in its areas' maps.
std::set<std::string> robotIds(const Message_Scene& scene) {
  std::set<std::string> ids;
  for (const auto& group : scene.robot_group()) {
    for (const auto& robot : group.robot()) ids.insert(robot.id());
  }
  for (const auto& area : scene.areas()) {
    for (const auto& map : area.maps()) ids.insert(map.robot_id());
  }
  return ids;
}

// What tells entries that may read alike: checksum, packed and unpacked
// sizes, compression method.
using PackedKey = std::tuple<uint32_t, uint64_t, uint64_t, uint16_t>;

// An entry read while loading: its packed data in the archive and the MD5
// of its content.
struct PackedRead {
  const char* data = nullptr;
  uint64_t size = 0;
  uint16_t method = 0;
  std::string md5;
};

// The archive entries of one robot with their MD5s.
std::map<std::string, std::string> robotEntries(const std::map<std::string, std::string>& entries,
                                                const std::string& id) {
  std::string prefix = kRobotsFolder + id + "/";
  std::map<std::string, std::string> out;
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.insert(*it);
  }
  return out;
}

}  // namespace

Scene* Scene::Instance() {
  // Never destroyed: plug-in threads may still read the scene while the
  // process ends.
  static Scene* instance = new Scene();
  return instance;
}

std::shared_ptr<const Scene::State> Scene::state() const {
  std::shared_lock<std::shared_mutex> lock(stateMutex_);
  return state_;
}

bool Scene::load(const std::vector<char>& archive, std::vector<char>* owned, State& out, std::string& error) const {
  if (archive.size() > kMaxArchiveBytes) {
    error = "the scene archive has " + std::to_string(archive.size()) + " bytes, more than the " +
            std::to_string(kMaxArchiveBytes) + " allowed";
    return false;
  }
  auto bytes = owned ? std::make_shared<const std::vector<char>>(std::move(*owned))
                     : std::make_shared<const std::vector<char>>(archive);
  std::string zipError;
  std::shared_ptr<const ZipReader> zip = ZipReader::open(bytes, zipError, sceneLimits());
  if (!zip) {
    error = "the scene archive cannot be opened: " + zipError;
    return false;
  }

  // Read every entry once: damaged or protected entries refuse the archive
  // now rather than surprise a reader later; the MD5s describe the scene.
  // The robots' copies of one file are alike: an entry whose packed data
  // equal those of an entry read before reads alike, so it takes that
  // entry's MD5 without being unpacked again.
  std::map<PackedKey, std::vector<PackedRead>> readBefore;
  bool hasScene = false;
  for (const ZipEntry& entry : zip->entries()) {
    if (entry.directory) continue;
    const ZipEntry* stored = nullptr;
    PackedRead packed;
    const bool located = zip->packedData(entry.name, stored, packed.data, packed.method, zipError);
    std::vector<PackedRead>* alike = nullptr;
    if (located && entry.name != kSceneEntry) {
      packed.size = stored->compressedSize;
      alike = &readBefore[PackedKey{stored->crc, stored->compressedSize, stored->uncompressedSize, packed.method}];
      auto same = std::find_if(alike->begin(), alike->end(), [&](const PackedRead& before) {
        return std::memcmp(before.data, packed.data, static_cast<size_t>(packed.size)) == 0;
      });
      if (same != alike->end()) {
        out.entryMd5[entry.name] = same->md5;
        continue;
      }
    }
    // One entry's bytes at a time beside what is loaded.
    std::string content;
    if (!zip->read(entry.name, content, zipError)) {
      error = "the scene archive is unusable: " + zipError;
      return false;
    }
    std::string& md5 = out.entryMd5[entry.name];
    md5 = qlm::utils::code::md5(content);
    if (alike) {
      packed.md5 = md5;
      alike->push_back(std::move(packed));
    }
    if (entry.name == kSceneEntry && !hasScene) {
      hasScene = true;
      std::string parseError;
      if (!parseJson(content, out.scene, parseError)) {
        error = std::string(kSceneEntry) + " is not a valid scene: " + parseError;
        return false;
      }
    }
  }
  if (!hasScene) {
    error = std::string("the scene archive holds no ") + kSceneEntry;
    return false;
  }
  out.md5 = out.entryMd5[kSceneEntry];
  out.archive = std::move(bytes);
  out.zip = std::move(zip);

  // Missing robot files are the readers' concern, but worth a line each.
  for (const auto& area : out.scene.areas()) {
    for (const auto& map : area.maps()) {
      std::string entry = kRobotsFolder + map.robot_id() + kMapsFolder + map.map_name();
      if (!out.zip->contains(entry)) {
        QLM_LOG(warning, kTag, "map missing from archive", area.name(), entry);
      }
    }
  }
  for (const std::string& id : robotIds(out.scene)) {
    std::string entry = kRobotsFolder + id + kModelEntry;
    if (!out.zip->contains(entry)) QLM_LOG(warning, kTag, "model missing from archive", entry);
  }
  return true;
}

bool Scene::storeArchive(const std::vector<char>& archive, std::string& error) const {
  namespace fs = qlm::utils::filesystem;
  std::string dir = fs::FileSystem::instance()->qlmUserDataDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string path = dir + kStoredArchive;
  std::string folder = path.substr(0, path.find_last_of('/'));
  if (!fs::checkAndInitDir(folder)) {
    error = "the scene folder " + folder + " cannot be created";
    return false;
  }
  std::string writeError;
  if (!fs::writeFileAtomic(path, std::string_view(archive.data(), archive.size()), writeError)) {
    error = "the scene archive cannot be stored in " + path + ": " + writeError;
    return false;
  }
  QLM_LOG(info, kTag, "stored", path, archive.size());
  return true;
}

bool Scene::set(const std::vector<char>& archive, std::string& error, bool store) {
  return setArchive(archive, nullptr, error, store);
}

bool Scene::set(std::vector<char>&& archive, std::string& error, bool store) {
  return setArchive(archive, &archive, error, store);
}

bool Scene::setArchive(const std::vector<char>& archive, std::vector<char>* owned, std::string& error, bool store) {
  auto next = std::make_shared<State>();
  bool loaded = false;
  try {
    loaded = load(archive, owned, *next, error);
  } catch (const std::exception& e) {  // out of memory while unpacking
    error = std::string("the scene archive cannot be loaded: ") + e.what();
  }
  if (!loaded) {
    QLM_LOG(error, kTag, "scene refused", error);
    return false;
  }

  // Storing and switching happen under one lock, so two uploads at once
  // cannot leave the stored archive of one beside the running scene of the
  // other. The change signal runs after it is released.
  std::shared_ptr<const State> previous;
  {
    std::lock_guard<std::mutex> setLock(setMutex_);
    // From the loaded bytes: `archive` may have been taken over.
    if (store && !storeArchive(*next->archive, error)) {
      QLM_LOG(error, kTag, "scene refused", error);
      return false;
    }
    std::unique_lock<std::shared_mutex> lock(stateMutex_);
    previous = state_;
    state_ = next;
  }

  Message_Scene_Changes changes;
  changes.set_md5(next->md5);
  std::set<std::string> before;
  if (previous) {
    changes.set_last_md5(previous->md5);
    before = robotIds(previous->scene);
  }
  std::set<std::string> after = robotIds(next->scene);
  for (const std::string& id : after) {
    if (!before.count(id)) {
      changes.add_added_robots(id);
    } else if (robotEntries(previous->entryMd5, id) != robotEntries(next->entryMd5, id)) {
      changes.add_changed_robots(id);
    }
  }
  for (const std::string& id : before) {
    if (!after.count(id)) changes.add_removed_robots(id);
  }
  QLM_LOG(info, kTag, "scene loaded", next->md5, next->archive->size(), next->zip->entries().size(),
          after.size(), changes.added_robots_size(), changes.removed_robots_size(),
          changes.changed_robots_size());

  changed_(changes);
  return true;
}

bool Scene::get(std::vector<char>& archive, std::string& error) const {
  auto current = state();
  if (!current) {
    archive.clear();
    error = "no scene has been loaded";
    return false;
  }
  archive = *current->archive;
  return true;
}

qlm::protocol::vyr::Message_Scene Scene::getSceneMessage() const {
  auto current = state();
  return current ? current->scene : Message_Scene();
}

std::string Scene::md5() const {
  auto current = state();
  return current ? current->md5 : qlm::utils::code::md5(std::string());
}

std::shared_ptr<const Scene::Archive> Scene::archive() const { return state(); }

qlm::protocol::Message_Map Scene::getRobotMap(const std::string& robotId,
                                              const std::string& mapName) const {
  Message_Map map;
  auto current = state();
  if (!current || robotId.empty() || mapName.empty()) return map;
  std::string entry = kRobotsFolder + robotId + kMapsFolder + mapName;
  if (!current->zip->contains(entry) && !endsWith(mapName, kMapExtension)) {
    entry += kMapExtension;
  }
  if (!current->zip->contains(entry)) {
    QLM_LOG(warning, kTag, "no such map", robotId, mapName);
    return map;
  }
  std::vector<char> content;
  std::string error;
  try {
    if (!current->zip->read(entry, content, error)) {
      QLM_LOG(error, kTag, "map unreadable", entry, error);
      return map;
    }
    // A nested archive takes the entry's buffer over: one buffer besides
    // the inner map's.
    if (ZipReader::looksLikeZip(content.data(), content.size())) {
      auto nested = ZipReader::open(std::move(content), error, sceneLimits());
      content = std::vector<char>();
      if (!nested || !nested->read(kNestedMapEntry, content, error)) {
        QLM_LOG(error, kTag, "map unreadable", entry, error);
        return map;
      }
    }
    if (!parseJson(google::protobuf::StringPiece(content.data(), content.size()), map, error)) {
      QLM_LOG(error, kTag, "map is not a valid map", entry, error);
      map.Clear();
    }
  } catch (const std::exception& e) {  // out of memory while unpacking
    QLM_LOG(error, kTag, "map unreadable", entry, e.what());
    map.Clear();
  }
  return map;
}

boost::signals2::connection Scene::connectChangedSignal(const ChangedSlot& slot) {
  return changed_.connect([slot](Message_Scene_Changes changes) {
    try {
      slot(std::move(changes));
    } catch (const std::exception& e) {
      QLM_LOG(error, kTag, "change slot failed", e.what());
    } catch (...) {
      QLM_LOG(error, kTag, "change slot failed", "unknown exception");
    }
  });
}

}  // namespace scene
}  // namespace qlm
