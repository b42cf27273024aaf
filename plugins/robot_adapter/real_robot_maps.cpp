// Map synchronisation of a real robot: the robot keeps its own copies of the
// site's map files and reports in its status which maps it holds (name and
// MD5, the status parameter "maps") and which one it uses (`current_map`).
// updateScene uploads every file of the robot's folder in the scene archive
// that the robot lacks or holds in another version; when the map in use was
// among them it makes the robot load it again and waits until the robot has
// loaded it and found its position, confirming the position when asked.
// switchMap makes the robot load a named map and waits the same way.
//
// Requests:  upload map file   19207  4010  the entry's bytes, unchanged
//            switch map        19205  2022  {"map_name":...}
//            map load status   19204  1022  empty
//            reloc status      19204  1021  empty
//            confirm reloc     19205  2003  empty
//
// Whether to go on after a request is decided on that request's own result:
// error 53201 is process-wide and any other robot's request raises or clears
// it at any moment. Each status poll loop is bounded (LinkTimings::mapWait)
// and ends at once when the record is retired. The map bytes travel only as
// the request body: they are never converted to JSON or written to a log.
// ("comfirm" is the robots' own spelling in these lines; kept as operators
// know it.)
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "real_robot.h"
#include "scene/zip_reader.h"
#include "utils/code.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace vyr {

namespace {
using Clock = std::chrono::steady_clock;

constexpr const char* kSyncTag = "real robot";
constexpr const char* kSwitchTag = "real robot switchMap";
constexpr const char* kMapExtension = "smap";

constexpr uint16_t kStatusPort = 19204;
constexpr uint16_t kControlPort = 19205;
constexpr uint16_t kConfigPort = 19207;
constexpr uint32_t kRelocStatus = 1021;
constexpr uint32_t kLoadMapStatus = 1022;
constexpr uint32_t kConfirmReloc = 2003;
constexpr uint32_t kSwitchMap = 2022;
constexpr uint32_t kUploadMap = 4010;

// Status values the robots report for a map load and a relocalisation.
constexpr int64_t kFailed = 0;
constexpr int64_t kSucceeded = 1;
constexpr int64_t kInProgress = 2;
constexpr int64_t kAwaitingConfirm = 3;

// Compact JSON as the log shows answers: non-ASCII characters as they are,
// bytes that are not UTF-8 replaced.
std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The number under `key` of an answer, a fraction cut off; none when the
// answer has no such key or its value is not a number. A number beyond the
// 64-bit range reads as the largest one, which matches no status.
std::optional<int64_t> numberAt(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(kLargest) ? kLargest : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return kLargest;
  return static_cast<int64_t>(value);
}
}  // namespace

qlm::protocol::vyr::Message_RobotCMD real_robot::mapCommand(uint16_t port, uint32_t code, std::string body) const {
  qlm::protocol::vyr::Message_RobotCMD cmd;
  cmd.set_uuid(vehicleId);
  cmd.set_port(port);
  cmd.set_code(static_cast<int32_t>(code));
  cmd.set_cmd(std::move(body));
  return cmd;
}

bool real_robot::updateScene(std::shared_ptr<const qlm::scene::Scene::Archive> scene) {
  try {
    const qlm::protocol::vyr::Message_RobotStatus status = getRobotStatus();
    if (!scene || !scene->zip) {
      QLM_LOG_RAW(error, std::string("Error loading zip in memory! ") + vehicleId + ": no scene archive is loaded");
      return false;
    }
    const qlm::scene::ZipReader& zip = *scene->zip;
    const std::string folder = "robots/" + vehicleId + "/maps/";
    const std::map<std::string, std::string> robotMaps = reportedMaps(status, folder);
    const std::string currentEntry = qlm::utils::filesystem::constructPath(folder, status.current_map(), kMapExtension);
    bool synced = true;

    for (const qlm::scene::ZipEntry& entry : zip.entries()) {
      const std::string& name = entry.name;
      // Folder entries hold no map, whichever folder they name.
      if (name.find(folder) == std::string::npos || entry.directory) continue;

      std::string bytes;
      bool read = false;
      auto readEntry = [&]() {
        std::string error;
        if (!zip.read(name, bytes, error)) {
          QLM_LOG_RAW(error, "Error opening internal file '" + name + "' in zip: " + error);
          return false;
        }
        read = true;
        return true;
      };
      // The store computed every entry's MD5 when it loaded the archive;
      // an archive from elsewhere is digested here.
      std::string md5;
      const auto known = scene->entryMd5.find(name);
      if (known != scene->entryMd5.end()) {
        md5 = known->second;
      } else {
        if (!readEntry()) return false;
        md5 = qlm::utils::code::md5(bytes);
      }
      QLM_LOG(debug, "scene", vehicleId, name, md5);

      const auto reported = robotMaps.find(name);
      if (reported != robotMaps.end() && reported->second == md5) {
        QLM_LOG_TEXT(debug, vehicleId + " don't need to upload map " + name);
        continue;
      }
      if (!read && !readEntry()) return false;

      nlohmann::json answer;
      if (reported == robotMaps.end()) {
        QLM_LOG(info, "upload new map", "info", vehicleId, name, "no previous md5", md5);
        if (!sendRobotCMD(mapCommand(kConfigPort, kUploadMap, std::move(bytes)), answer)) synced = false;
        QLM_LOG(warning, "upload new map", "receive", vehicleId, compactJson(answer));
        continue;
      }
      QLM_LOG(info, "upload exist map", "info", vehicleId, name, reported->second, md5);
      const bool uploaded = sendRobotCMD(mapCommand(kConfigPort, kUploadMap, std::move(bytes)), answer);
      QLM_LOG(warning, "upload exist map", "receive", vehicleId, compactJson(answer));
      if (!uploaded) return false;

      if (name != currentEntry) {
        QLM_LOG_TEXT(warning, vehicleId + " current map " + currentEntry + " remain!");
        continue;
      }
      QLM_LOG_TEXT(warning, vehicleId + " current map " + name + " changed, switch map!");
      // A switch the robot refuses is still followed by the wait: the robot
      // reports the load status of whatever it does instead.
      if (requestMapSwitch(status.current_map(), kSyncTag) == MapSwitch::NotSent) return false;
      QLM_LOG_TEXT(warning, vehicleId + " wait for loading map status...");
      // A robot that never finished is left to its next synchronisation, as
      // one that reported a failure; the other files still go.
      const MapWait waited = waitForMapLoad(kSyncTag, false);
      if (waited == MapWait::ConfirmNotSent || waited == MapWait::Removed) return false;
      if (waited != MapWait::Finished) synced = false;
    }
    return synced;
  } catch (const std::exception& e) {
    QLM_LOG(error, kSyncTag, vehicleId, "updateScene ended", e.what());
  } catch (...) {
    QLM_LOG(error, kSyncTag, vehicleId, "updateScene ended", "unknown exception");
  }
  return false;
}

void real_robot::switchMap(std::string mapName) {
  try {
    // A failed request is no refusal: the robot may have switched all the
    // same, and the wait finds out.
    if (requestMapSwitch(mapName, kSwitchTag) == MapSwitch::Refused) return;
    waitForMapLoad(kSwitchTag, true);
  } catch (const std::exception& e) {
    QLM_LOG(error, kSwitchTag, vehicleId, "switchMap ended", e.what());
  } catch (...) {
    QLM_LOG(error, kSwitchTag, vehicleId, "switchMap ended", "unknown exception");
  }
}

std::map<std::string, std::string> real_robot::reportedMaps(const qlm::protocol::vyr::Message_RobotStatus& status,
                                                            const std::string& folder) const {
  std::map<std::string, std::string> maps;
  nlohmann::json params = nlohmann::json::object();
  // A robot that reports no maps (no parameter, or the stream's "null" for
  // a field the robot left out) holds none.
  if (!statusParamToJson(status, "maps", params) || params["maps"].is_null()) return maps;
  const nlohmann::json& reported = params["maps"];
  if (!reported.is_array()) {
    QLM_LOG_RAW(error, "maps is not json array");
    return maps;
  }
  for (const nlohmann::json& map : reported) {
    if (!map.is_object()) {
      QLM_LOG_RAW(error, "map is not json object");
      continue;
    }
    const auto name = map.find("name");
    const auto md5 = map.find("md5");
    if (name == map.end() || md5 == map.end() || !name->is_string() || !md5->is_string()) {
      QLM_LOG(error, kSyncTag, vehicleId, "map name or md5 is not string", compactJson(map));
      continue;
    }
    const std::string key = folder + name->get_ref<const std::string&>();
    const std::string& digest = md5->get_ref<const std::string&>();
    maps.emplace(key, digest);
    QLM_LOG(debug, kSyncTag, vehicleId, key, digest);
  }
  return maps;
}

real_robot::MapSwitch real_robot::requestMapSwitch(const std::string& mapName, const std::string& tag) {
  // Non-ASCII characters go as UTF-8; a name that is not UTF-8 raises here.
  const std::string body = nlohmann::json{{"map_name", mapName}}.dump();
  QLM_LOG(warning, tag, vehicleId, "switch map data", body);
  nlohmann::json answer;
  if (!sendRobotCMD(mapCommand(kControlPort, kSwitchMap, body), answer)) return MapSwitch::NotSent;
  // An answer without "ret_code" is a success; one that is not a number is
  // no success.
  if (answer.is_object() && answer.contains("ret_code")) {
    const std::optional<int64_t> code = numberAt(answer, "ret_code");
    if (!code || *code != 0) {
      QLM_LOG(error, tag, vehicleId, "switch map fail", compactJson(answer));
      return MapSwitch::Refused;
    }
  }
  return MapSwitch::Accepted;
}

bool real_robot::pollStatus(uint32_t code, nlohmann::json& answer) {
  answer = nlohmann::json::object();
  if (!pauseWhileRunning(timings.poll)) return false;
  // A failed request leaves an empty answer, which holds no status; the
  // request logs its failure itself.
  sendRobotCMD(mapCommand(kStatusPort, code, std::string()), answer);
  return true;
}

real_robot::MapWait real_robot::waitForMapLoad(const std::string& tag, bool logConfirmAnswer) {
  nlohmann::json answer;
  std::optional<int64_t> status;
  auto removed = [&]() {
    QLM_LOG(warning, tag, vehicleId, "robot removed, stop waiting");
    return MapWait::Removed;
  };

  int64_t loaded = -1;
  for (const Clock::time_point deadline = Clock::now() + timings.mapWait;;) {
    if (!pollStatus(kLoadMapStatus, answer)) return removed();
    status = numberAt(answer, "loadmap_status");
    if (status == kFailed || status == kSucceeded) {
      loaded = *status;
      break;
    }
    if (status == kInProgress) QLM_LOG(warning, tag, vehicleId, "map is loading");
    if (Clock::now() >= deadline) {
      QLM_LOG(warning, tag, vehicleId, "load map timeout");
      return MapWait::TimedOut;
    }
  }
  if (loaded == kFailed) {
    QLM_LOG(warning, tag, vehicleId, "load map fail", compactJson(answer));
  } else {
    QLM_LOG(warning, tag, vehicleId, "load map success");
  }
  QLM_LOG_RAW(warning, "wait for reloc status");
  if (loaded != kSucceeded) return MapWait::Finished;

  for (const Clock::time_point deadline = Clock::now() + timings.mapWait;;) {
    if (!pollStatus(kRelocStatus, answer)) return removed();
    status = numberAt(answer, "reloc_status");
    if (status == kFailed) {
      QLM_LOG(warning, tag, vehicleId, "reloc fail", compactJson(answer));
      return MapWait::Finished;
    }
    if (status == kSucceeded) {
      QLM_LOG(warning, tag, vehicleId, "reloc success");
      return MapWait::Finished;
    }
    if (status == kInProgress) QLM_LOG(warning, tag, vehicleId, "relocing");
    if (status == kAwaitingConfirm) {
      QLM_LOG(warning, tag, vehicleId, "reloc complete, wait for comfirm");
      QLM_LOG_RAW(warning, "comfirm reloc");
      const bool sent = sendRobotCMD(mapCommand(kControlPort, kConfirmReloc, std::string()), answer);
      if (logConfirmAnswer) QLM_LOG(warning, tag, vehicleId, "comfirm reloc", compactJson(answer));
      return sent ? MapWait::Finished : MapWait::ConfirmNotSent;
    }
    if (Clock::now() >= deadline) {
      QLM_LOG(warning, tag, vehicleId, "reloc timeout");
      return MapWait::TimedOut;
    }
  }
}

}  // namespace vyr
