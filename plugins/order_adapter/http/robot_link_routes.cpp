// The robot link routes: parameters set, saved and reloaded on one robot,
// one robot switched to another map, and every robot's maps brought in
// line with the scene. None of them waits for the robot: each checks the
// request, posts one task to the process-wide thread pool and answers at
// once; the task calls the robot link's service, whose outcome shows only
// in the robot link's log.
#include <string>
#include <utility>

#include "core/service_registry.h"
#include "http/api_reply.h"
#include "http/exchange.h"
#include "utils/json_reader.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kRobotLink = "VyrRobotAdapter";
const char* const kNoVehicle = "don't have vehicle or vehicle is not a string";
const char* const kUnsynchronisedService = "unsynchronisedRobots";
const char* const kUnsynchronisedMember = "unsynchronised_robots";

}  // namespace

void VyrOrderAdapter::postRobotServiceTask(const std::string& service, const std::string& robot,
                                           const std::string& argument) {
  poolTasks_.post([this, service, robot, argument] { callService(kRobotLink, service, robot, argument); });
}

void VyrOrderAdapter::robotParams(Exchange& ex, const char* service, bool arrayBody) {
  const std::string prefix = ex.name() + ": ";
  ex.postJson([&](json& request) {
    const auto vehicle = request.is_object() ? request.find("vehicle") : request.end();
    if (!request.is_object() || vehicle == request.end() || !vehicle->is_string()) {
      QLM_LOG_FN_RAW(error, ex.function(), prefix + kNoVehicle);
      return ex.replyError(400, Exchange::kBadMember, kNoVehicle);
    }
    const std::string robot = vehicle->get<std::string>();
    if (lockCheck(robot) != 0) {
      QLM_LOG_FN_RAW(error, ex.function(), ex.name() + " vehicle " + robot + " not locked");
      return ex.replyError(406, Exchange::kRefused, robot + " not locked");
    }
    const auto body = request.find("body");
    if (body == request.end() || (arrayBody ? !body->is_array() : !body->is_object())) {
      const std::string refusal = std::string("don't have body or body is not ") + (arrayBody ? "an array" : "an object");
      QLM_LOG_FN_RAW(error, ex.function(), prefix + refusal);
      return ex.replyError(400, Exchange::kBadMember, refusal);
    }
    if (!ex.serviceAvailable(kRobotLink, service)) return;
    postRobotServiceTask(service, robot, vyr::http::compact(*body));
    ex.reply();
  });
}

void VyrOrderAdapter::PostSetParams(Exchange& ex) { robotParams(ex, "setParams", false); }

void VyrOrderAdapter::PostSaveParams(Exchange& ex) { robotParams(ex, "saveParams", false); }

void VyrOrderAdapter::PostReloadParams(Exchange& ex) { robotParams(ex, "reloadParams", true); }

void VyrOrderAdapter::PostSwitchMap(Exchange& ex) {
  // No access line; refusals in plain text; a posted task is answered with
  // the server's default, 200 and an empty body.
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  ex.guarded([&] {
    const json request = vyr::http::parseStrict(body);
    const auto refuse = [&](int status, const std::string& log, const std::string& text) {
      QLM_LOG_FN_RAW(error, ex.function(), "switchMap error: " + log);
      ex.replyText(status, text);
    };
    const auto vehicle = request.is_object() ? request.find("vehicle") : request.end();
    if (!request.is_object() || vehicle == request.end()) {
      return refuse(400, "don't have key named vehicle", "switchMap error: don't have key named vehicle");
    }
    if (!vehicle->is_string()) return refuse(400, "vehicle is not string", "switchMap error: vehicle is not string");
    const std::string robot = vehicle->get<std::string>();
    if (lockCheck(robot) != 0) return refuse(406, robot + " not locked", "vehicle " + robot + " not locked");
    const auto map = request.find("map");
    if (map == request.end()) return refuse(400, "don't have key named map", "switchMap error: don't have key named map");
    if (!map->is_string()) return refuse(400, "map is not string", "switchMap error: map is not string");
    if (!ex.serviceAvailable(kRobotLink, "switchMap", true)) return;
    postRobotServiceTask("switchMap", robot, map->get<std::string>());
  }, true);
}

void VyrOrderAdapter::PostSyncScene(Exchange& ex) {
  // The body is logged only; every robot of the latest robot status is
  // synchronised, one after another, on one pool thread.
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  ex.guarded([&] {
    if (!ex.serviceAvailable(kRobotLink, "syncScene", true)) return;
    poolTasks_.post([this] { syncSceneAll(); });
  }, true);
}

void VyrOrderAdapter::syncSceneAll() {
  qlm::protocol::vyr::Message_RobotsStatus robots;
  getSubscriberData(robots);
  for (const auto& robot : robots.robots_status()) callService(kRobotLink, "syncScene", robot.uuid());
}

void VyrOrderAdapter::addUnsynchronisedRobots(json& reply) {
  qlm::core::BaseService* found = nullptr;
  if (qlm::core::ServiceRegistry::instance().find(kRobotLink, kUnsynchronisedService, found) !=
      qlm::core::ServiceLookup::Found)
    return;
  const std::string text = callService<std::string>(kRobotLink, kUnsynchronisedService);
  json names;
  std::string error;
  if (!qlm::utils::json::read(text, names, error) || !names.is_array()) {
    QLM_LOG(warning, kUnsynchronisedService, qlm::utils::json::logPrefix(text), error);
    return;
  }
  if (!names.empty()) reply[kUnsynchronisedMember] = std::move(names);
}
