// The scene routes: the site's scene read as JSON with its MD5, the scene
// archive downloaded and uploaded, and one robot's map of the scene read as
// JSON. The scene store checks an uploaded archive whole and keeps the
// current scene when it refuses it.
#include <google/protobuf/util/json_util.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "scene/scene.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kNoVehicle = "don't have vehicle or vehicle is not a string";
const char* const kNoMap = "don't have map or map is not a string";

// The protobuf JSON form of a message; `defaults` prints fields that hold
// their default value too.
std::string messageText(const google::protobuf::Message& message, bool defaults) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = defaults;
  std::string text;
  google::protobuf::util::MessageToJsonString(message, &text, options);
  return text;
}

}  // namespace

void VyrOrderAdapter::GetScene(Exchange& ex) {
  ex.accessLine();
  QLM_LOG_FN_RAW(info, ex.function(), "scene: get scene");
  json data = json::object();
  data["scene"] = json::parse(messageText(qlm::scene::Scene::Instance()->getSceneMessage(), true));
  {
    std::shared_lock<std::shared_mutex> lock(robotsStatusMutex_);
    const auto md5 = robotsStatusCache_.is_object() ? robotsStatusCache_.find("scene_md5") : robotsStatusCache_.end();
    data["scene_md5"] = md5 != robotsStatusCache_.end() ? *md5 : json();
  }
  ex.reply(std::move(data));
}

void VyrOrderAdapter::GetDownloadScene(Exchange& ex) {
  ex.accessLine();
  std::vector<char> archive;
  std::string error;
  if (!qlm::scene::Scene::Instance()->get(archive, error)) {
    QLM_LOG_FN_RAW(error, ex.function(), "downloadScene error: " + error);
    ex.replyError(404, Exchange::kNotFound, "scene not exist");
  } else {
    ex.response().set_content(archive.data(), archive.size(), "application/octet-stream");
    QLM_LOG_FN_RAW(info, ex.function(), "downloadScene size: " + std::to_string(archive.size()));
  }
  QLM_LOG_FN(info, ex.function(), "GetDownloadScene", ex.elapsedMs());
}

void VyrOrderAdapter::PostUploadScene(Exchange& ex) {
  // The archive is never logged, only its size.
  ex.accessLine();
  // Read straight into the archive that the scene store takes over: the
  // upload is held once, and the store keeps those very bytes.
  std::vector<char> archive;
  if (!ex.readBody(archive)) return;
  QLM_LOG_FN_RAW(info, ex.function(), "uploadScene total size: " + std::to_string(archive.size()));
  std::string error;
  bool set = false;
  try {
    set = qlm::scene::Scene::Instance()->set(std::move(archive), error, true);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (set) {
    json data = json::object();
    addUnsynchronisedRobots(data);
    ex.reply(std::move(data));
  } else {
    QLM_LOG_FN_RAW(error, ex.function(), "upload scene error: " + error);
    ex.replyError(406, Exchange::kRefused, "scene data wrong");
  }
  QLM_LOG_FN(info, ex.function(), "PostUploadScene", ex.elapsedMs());
}

void VyrOrderAdapter::PostRobotSmap(Exchange& ex) {
  ex.postJson([&](json& request) {
    const auto vehicle = request.is_object() ? request.find("vehicle") : request.end();
    if (!request.is_object() || vehicle == request.end() || !vehicle->is_string()) {
      QLM_LOG_FN_RAW(error, ex.function(), std::string("robotSmap: ") + kNoVehicle);
      return ex.replyError(400, Exchange::kBadMember, kNoVehicle);
    }
    const auto map = request.find("map");
    if (map == request.end() || !map->is_string()) {
      QLM_LOG_FN_RAW(error, ex.function(), std::string("robotSmap: ") + kNoMap);
      return ex.replyError(400, Exchange::kBadMember, kNoMap);
    }
    const std::string robot = vehicle->get<std::string>();
    const std::string name = map->get<std::string>();
    const qlm::protocol::Message_Map found = qlm::scene::Scene::Instance()->getRobotMap(robot, name);
    if (!found.has_header()) {
      QLM_LOG_FN_RAW(error, ex.function(), "robotSmap: " + name + " not exist in vehicle " + robot);
      return ex.replyError(404, Exchange::kNotFound, name + " not exist");
    }
    ex.replyJsonText(messageText(found, false));
  });
}
