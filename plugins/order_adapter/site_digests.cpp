// The order interface's picture of the site and of how far each robot
// differs from it: the digests of the scene archive (the scene file, every
// robot's model, every robot's maps), the robots' groups, the bin
// locations, the robots' current areas, and the change monitor that
// compares what each robot reports about its model and maps with the
// scene's digests.
//
// Each update reads one snapshot of the scene store (the archive's reader,
// its entry MD5s computed once when the scene was loaded, and the scene
// message), so a table never mixes two scenes. A robot's report is outside
// input: a value of the wrong JSON type is logged and skipped, never
// thrown.
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "scene/scene.h"
#include "scene/zip_reader.h"
#include "utils/code.h"
#include "utils/logger/logger.h"
#include "vyr_order_adapter.h"

namespace {

namespace pb = qlm::protocol::vyr;
using nlohmann::json;
using Archive = qlm::scene::Scene::Archive;

const char* const kRobotsFolder = "robots/";
const char* const kModelFile = "/models/robot.model";
const char* const kMapsFolder = "/maps/";
const char* const kModelMd5Param = "model_md5";
const char* const kMapsParam = "maps";

// The digest of a missing entry: the MD5 of empty content.
const std::string& emptyMd5() {
  static const std::string md5 = qlm::utils::code::md5(std::string());
  return md5;
}

// The MD5 of an entry's content as the scene store computed it on load; a
// folder entry or a missing one has empty content.
std::string entryMd5(const Archive* archive, const std::string& name) {
  if (!archive) return emptyMd5();
  auto it = archive->entryMd5.find(name);
  return it == archive->entryMd5.end() ? emptyMd5() : it->second;
}

// The current scene; an empty one (and no archive) before any scene.
std::shared_ptr<const Archive> currentSite() {
  static const auto kNoScene = std::make_shared<const Archive>();
  auto archive = qlm::scene::Scene::Instance()->archive();
  return archive ? archive : kNoScene;
}

// The robot ids of every robot group, in group order then robot order (an
// id listed twice appears twice).
std::vector<std::string> groupRobotIds(const pb::Message_Scene& scene) {
  std::vector<std::string> ids;
  for (const auto& group : scene.robot_group()) {
    for (const auto& robot : group.robot()) ids.push_back(robot.id());
  }
  return ids;
}

std::string mapsPrefix(const std::string& id) { return kRobotsFolder + id + kMapsFolder; }

// A map name up to, not including, its last "." (the whole name without one).
std::string mapBaseName(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void VyrOrderAdapter::updateSceneMD5() {
  const std::string digest = entryMd5(currentSite().get(), qlm::scene::Scene::kSceneEntry);
  std::unique_lock<std::shared_mutex> lock(sceneMd5Mutex_);
  sceneMd5_ = digest;
  QLM_LOG(info, "updateSceneMD5", digest);
}

void VyrOrderAdapter::updateModelsMD5() {
  const auto site = currentSite();
  std::unordered_map<std::string, std::string> digests;
  for (const std::string& id : groupRobotIds(site->scene)) {
    const std::string digest = entryMd5(site.get(), kRobotsFolder + id + kModelFile);
    digests[id] = digest;
    QLM_LOG(info, id, "updateModelsMD5", digest);
  }
  std::lock_guard<std::mutex> lock(modelsMd5Mutex_);
  modelsMd5_.swap(digests);
}

void VyrOrderAdapter::updateMapsMD5() {
  const auto site = currentSite();
  MapDigests digests;
  for (const std::string& id : groupRobotIds(site->scene)) {
    const std::string prefix = mapsPrefix(id);
    std::map<std::string, std::string> maps;
    if (site->zip) {
      for (const qlm::scene::ZipEntry& entry : site->zip->entries()) {
        if (entry.name == prefix || entry.name.find(prefix) == std::string::npos) continue;
        const std::string digest = entryMd5(site.get(), entry.name);
        maps[entry.name] = digest;
        QLM_LOG(info, id, "updateMapsMD5", entry.name, digest);
      }
    }
    digests[id] = std::move(maps);
  }
  std::lock_guard<std::mutex> lock(mapsMd5Mutex_);
  mapsMd5_.swap(digests);
}

void VyrOrderAdapter::updateCurrentGroup() {
  const auto site = currentSite();
  std::unordered_map<std::string, std::string> groups;
  for (const auto& group : site->scene.robot_group()) {
    for (const auto& robot : group.robot()) {
      groups[robot.id()] = group.name();
      QLM_LOG(info, robot.id(), "updateCurrentGroup", group.name());
    }
  }
  std::lock_guard<std::mutex> lock(currentGroupsMutex_);
  currentGroups_.swap(groups);
}

void VyrOrderAdapter::updateBinLocationMap() {
  const auto site = currentSite();
  std::unordered_map<std::string, std::string> locations;
  for (const auto& area : site->scene.areas()) {
    for (const auto& list : area.logical_map().bin_locations_list()) {
      for (const auto& bin : list.bin_location_list()) locations[bin.instance_name()] = bin.point_name();
    }
  }
  std::unique_lock<std::shared_mutex> lock(binLocationsMutex_);
  binLocations_.swap(locations);
}

bool VyrOrderAdapter::robotStatusParamToJson(const pb::Message_RobotStatus& status, const std::string& key,
                                             json& out) {
  for (const auto& param : status.params()) {
    if (param.key() != key) continue;
    json parsed = json::parse(param.string_value(), nullptr, false);
    out[key] = parsed.is_discarded() ? json(param.string_value()) : std::move(parsed);
    return true;
  }
  return false;
}

void VyrOrderAdapter::checkChanges() {
  auto robots = peekSubscriberData<pb::Message_RobotsStatus>();
  const pb::Message_RobotsStatus& fleet = robots ? *robots : pb::Message_RobotsStatus::default_instance();
  std::unordered_map<std::string, json> records;

  for (const pb::Message_RobotStatus& status : fleet.robots_status()) {
    const std::string& id = status.uuid();
    json entry = json::object();
    json params = json::object();

    {
      std::lock_guard<std::mutex> lock(modelsMd5Mutex_);
      auto found = modelsMd5_.find(id);
      const std::string sceneDigest = found == modelsMd5_.end() ? std::string() : found->second;
      if (robotStatusParamToJson(status, kModelMd5Param, params)) {
        const json& reported = params[kModelMd5Param];
        if (reported.is_string()) {
          const bool changed = reported.get_ref<const std::string&>() != sceneDigest;
          entry["model"] = changed;
          QLM_LOG(debug, id, "modelChange", changed);
        } else if (reported.is_null()) {
          // The robot left the field out of its status (the robot link
          // says so once): nothing to compare.
        } else {
          QLM_LOG_RAW(error, "model_md5 is not string");
        }
      }
    }

    {
      std::lock_guard<std::mutex> lock(mapsMd5Mutex_);
      const std::string prefix = mapsPrefix(id);
      static const std::map<std::string, std::string> kNoMaps;
      auto found = mapsMd5_.find(id);
      const std::map<std::string, std::string>& sceneMaps = found == mapsMd5_.end() ? kNoMaps : found->second;
      if (robotStatusParamToJson(status, kMapsParam, params)) {
        const json& reported = params[kMapsParam];
        // A robot that left "maps" out of its status holds none, as the
        // robot link takes it (and says once): no map of its differs.
        if (reported.is_null()) entry["maps"] = json::array();
        if (reported.is_array()) {
          json changedMaps = json::array();
          for (const json& map : reported) {
            if (!map.is_object()) {
              QLM_LOG_RAW(error, "map is not json object");
              continue;
            }
            auto name = map.find("name");
            auto md5 = map.find("md5");
            if (name == map.end() || !name->is_string() || md5 == map.end() || !md5->is_string()) {
              QLM_LOG(error, id, "map name or md5 is not string");
              continue;
            }
            const std::string path = prefix + name->get_ref<const std::string&>();
            const std::string& reportedMd5 = md5->get_ref<const std::string&>();
            auto scene = sceneMaps.find(path);
            if (scene == sceneMaps.end()) {
              changedMaps.push_back(*name);
              QLM_LOG(debug, id, "mapChange", "", reportedMd5, path);
            } else if (scene->second != reportedMd5) {
              changedMaps.push_back(*name);
              QLM_LOG(debug, id, "mapChange", scene->second, reportedMd5, path);
            }
          }
          entry["maps"] = std::move(changedMaps);
        } else if (!reported.is_null()) {
          QLM_LOG_RAW(error, "maps is not json array");
        }
      }
    }

    records[id] = std::move(entry);
  }
  releaseSubscriberData(robots);

  std::unique_lock<std::shared_mutex> lock(changeRecordsMutex_);
  changeRecords_.swap(records);
}

void VyrOrderAdapter::updateCurrentAreaPass() {
  const auto site = currentSite();
  auto robots = peekSubscriberData<pb::Message_RobotsStatus>();
  const pb::Message_RobotsStatus& fleet = robots ? *robots : pb::Message_RobotsStatus::default_instance();
  const auto start = std::chrono::steady_clock::now();

  std::unordered_map<std::string, json> areas;
  for (const pb::Message_RobotStatus& status : fleet.robots_status()) {
    const std::string& id = status.uuid();
    json names = json::array();
    for (const auto& area : site->scene.areas()) {
      for (const auto& map : area.maps()) {
        if (map.robot_id() == id && mapBaseName(map.map_name()) == status.current_map()) {
          names.push_back(area.name());
          break;
        }
      }
    }
    areas[id] = std::move(names);
  }
  releaseSubscriberData(robots);
  QLM_LOG(debug, "UpdateCurrentArea", millisecondsSince(start));

  std::lock_guard<std::mutex> lock(currentAreasMutex_);
  currentAreas_.swap(areas);
}

void VyrOrderAdapter::sceneChangeCallback(pb::Message_Scene_Changes changes) {
  const auto start = std::chrono::steady_clock::now();
  QLM_LOG_RAW(warning, "scene changed: OrderAdapter callback");
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = true;
  options.preserve_proto_field_names = true;
  std::string text;
  google::protobuf::util::MessageToJsonString(changes, &text, options);
  QLM_LOG_RAW(warning, text);

  updateSceneMD5();
  updateCurrentGroup();
  updateBinLocationMap();
  updateModelsMD5();
  updateMapsMD5();
  QLM_LOG(warning, "sceneChangeCallback", millisecondsSince(start));
}
