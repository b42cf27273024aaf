// The operators' routes of the order interface: the robots-status document
// with the latest device status, the dynamic obstacle store
// that outside systems announce obstacles to, the two relays to the
// simulated robots' state-edit services, the profiles served from the
// user-data directory, and the clearing of the process-wide error table.
// None of them hands anything to the dispatcher.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kSimRobot = "VyrSimRobot";
const char* const kNoObstacles = "don't have key dynamic_obstacle or key dynamic_obstacle isn't json object";
const char* const kNoFile = "getProfiles don't have file or file is not a string";
// Set as a notice when a listed profile cannot be opened; the other refusals of the profile route
// set none.
const uint16_t kProfileUnreadable = 57000;

// The elements of an area's value: an array's elements, an object's
// member values, one other value alone; null has none.
std::vector<const json*> elementsOf(const json& value) {
  std::vector<const json*> out;
  if (value.is_null()) return out;
  if (value.is_array() || value.is_object()) {
    for (const json& element : value) out.push_back(&element);
  } else {
    out.push_back(&value);
  }
  return out;
}

// The stored obstacle of `list` named `name`; raises when a stored obstacle
// compared on the way has no text name, or the list is no list.
json::iterator findObstacle(json& list, const std::string& name) {
  if (!list.is_array()) throw std::runtime_error("the area's obstacles are not a list");
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->at("name").get<std::string>() == name) return it;
  }
  return list.end();
}

// A number of the clear request as an error code: the fraction cut off,
// the low 16 bits kept. False for anything else, and for numbers outside
// the signed 32-bit range, which have no such cut.
bool errorCode(const json& element, uint16_t& code) {
  int64_t whole = 0;
  // is_number_integer() is also true for unsigned values, so these are taken first. Comparing
  // before the cast keeps a number above the int64_t range from turning negative and slipping
  // through.
  if (element.is_number_integer() && element.is_number_unsigned()) {
    const uint64_t n = element.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT32_MAX)) return false;
    whole = static_cast<int64_t>(n);
  } else if (element.is_number_integer()) {
    whole = element.get<int64_t>();
  } else if (element.is_number_float()) {
    const double d = std::trunc(element.get<double>());
    // Written as a negated "inside the range" so that NaN, for which both comparisons are false,
    // is refused too; casting it to an integer would be undefined.
    if (!(d >= static_cast<double>(INT32_MIN) && d <= static_cast<double>(INT32_MAX))) return false;
    whole = static_cast<int64_t>(d);
  } else {
    return false;
  }
  // Only the signed branch can still fail here, since the other two have checked their range.
  if (whole < INT32_MIN || whole > INT32_MAX) return false;
  code = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(whole)) & 0xFFFFu);
  return true;
}

}  // namespace

// Device status goes in first and the cached document is merged over it, so the cache wins where
// both hold the same plain member. The reply is sent after the lock is released, so a writer of
// the cache does not wait for the sending.
void VyrOrderAdapter::GetRobotsStatus(Exchange& ex) {
  ex.accessLine();
  json reply = json::object();
  if (ex.request().has_param("devices") &&
      !mergeDeviceStatus(ex, deviceKinds(ex.request().get_param_value("devices")), reply)) {
    return;
  }
  {
    // Null before the first rebuild: the reply is then the envelope alone.
    std::shared_lock<std::shared_mutex> lock(robotsStatusMutex_);
    // By the rules of a merge patch, a null member in the cache removes the reply's member of that
    // name instead of being copied.
    reply.merge_patch(robotsStatusCache_);
  }
  ex.reply(std::move(reply));
  ex.timingLine();
}

void VyrOrderAdapter::GetSimRobotStateTemplate(Exchange& ex) {
  QLM_LOG_FN_RAW(info, ex.function(), "getSimRobotStateTemplate");
  const char* const service = "getUpdateStateCommandTemplate";
  if (!ex.serviceAvailable(kSimRobot, service)) return;
  ex.replyJsonText(callService<std::string>(kSimRobot, service));
}

// The body is relayed as it came, without being parsed here; judging it is left to the service.
void VyrOrderAdapter::PostUpdateSimRobotState(Exchange& ex) {
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  const char* const service = "updateSimRobotState";
  if (!ex.serviceAvailable(kSimRobot, service)) return;
  ex.replyJsonText(callService<std::string>(kSimRobot, service, body));
}

// Shared frame of the add and remove routes: it checks the request and calls `change` once per
// area with the exclusive lock held. `change` may therefore use dynamicObstacles_ directly, but
// must not lock dynamicObstaclesMutex_ again, which is not recursive. An empty dynamic_obstacle
// object changes nothing.
void VyrOrderAdapter::changeObstacles(Exchange& ex,
                                      const std::function<void(const std::string&, const json&)>& change) {
  std::string body;
  if (!ex.readBody(body)) return;
  ex.guarded([&] {
    const json request = vyr::http::parseStrict(body);
    ex.bodyLine(vyr::http::compact(request));
    const auto areas = request.is_object() ? request.find("dynamic_obstacle") : request.end();
    if (!request.is_object() || areas == request.end() || !areas->is_object()) return ex.replyText(400, kNoObstacles);
    // Each area under the lock by itself: a failing area keeps the
    // changes of the areas before it.
    for (const auto& area : areas->items()) {
      std::unique_lock<std::shared_mutex> lock(dynamicObstaclesMutex_);
      change(area.key(), area.value());
    }
  }, true);
}

// An unknown area is stored whole. For a known one, elements are merged by name, one after the
// other, so those before an element that raises stay merged.
void VyrOrderAdapter::PostAddDynamicObstacle(Exchange& ex) {
  changeObstacles(ex, [&](const std::string& area, const json& value) {
    auto stored = dynamicObstacles_.find(area);
    if (stored == dynamicObstacles_.end()) {
      QLM_LOG_FN(info, ex.function(), "add area", area);
      dynamicObstacles_.emplace(area, value);
      return;
    }
    for (const json* element : elementsOf(value)) {
      const std::string name = element->at("name").get<std::string>();
      json& list = stored->second;
      // Searched anew for each element, because push_back may invalidate earlier iterators. It
      // also lets the later of two elements with one name replace the earlier. The replacement is
      // complete: members missing from the new element are gone.
      const auto found = findObstacle(list, name);
      if (found != list.end()) {
        QLM_LOG_FN(info, ex.function(), "update obstacle", area, name);
        *found = *element;
      } else {
        QLM_LOG_FN(info, ex.function(), "add obstacle", area, name);
        list.push_back(*element);
      }
    }
  });
}

// An element needs only its name, as in [{"name":"box"}]. Unknown areas and names are logged and
// passed over, and the rest of the request is still carried out.
void VyrOrderAdapter::PostRemoveDynamicObstacle(Exchange& ex) {
  changeObstacles(ex, [&](const std::string& area, const json& value) {
    auto stored = dynamicObstacles_.find(area);
    if (stored == dynamicObstacles_.end()) {
      QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, error,
                 ::qlm::formatLogArgs(std::string("Text"), "remove area error: don't have area named: " + area));
      return;
    }
    for (const json* element : elementsOf(value)) {
      const std::string name = element->at("name").get<std::string>();
      json& list = stored->second;
      const auto found = findObstacle(list, name);
      if (found == list.end()) {
        QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, warning,
                   ::qlm::formatLogArgs(std::string("Text"), "remove obstacle error: don't have obstacle named: " + name));
        continue;
      }
      QLM_LOG_FN(info, ex.function(), "remove obstacle", area, name);
      // An area whose last obstacle goes stays in the store with an empty list, so a later add to
      // it takes the merging path.
      list.erase(found);
    }
  });
}

// The wanted name must equal an entry of the directory listing before it becomes part of a path,
// so a request cannot name an arbitrary file. The listing is read anew for each request, and a
// profile added later is found without a restart.
void VyrOrderAdapter::PostGetProfiles(Exchange& ex) {
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  ex.guarded([&] {
    const json request = vyr::http::parseStrict(body);
    const auto file = request.is_object() ? request.find("file") : request.end();
    if (!request.is_object() || file == request.end() || !file->is_string()) {
      QLM_LOG_FN_RAW(warning, ex.function(), kNoFile);
      return ex.replyText(400, kNoFile);
    }
    const std::string wanted = file->get<std::string>();
    const std::string folder = profilesDirectory();
    std::vector<std::string> names;
    std::error_code ec;
    qlm::utils::filesystem::listFilesInDirectory(names, folder, "json", false, true, ec);
    if (ec) {
      QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, error,
                 ::qlm::formatLogArgs(std::string("Text"), "listFilesInDirectory error: " + ec.message()));
      return ex.replyText(400, "internal error: " + ec.message());
    }
    bool listed = false;
    for (const std::string& name : names) listed = listed || name == wanted;
    if (!listed) {
      QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, warning,
                 ::qlm::formatLogArgs(std::string("Text"), "profile: " + wanted + " doesn't exist."));
      return ex.replyText(400, "profile doesn't exist.");
    }
    const std::string path = folder + "/" + wanted;
    // Binary mode keeps the bytes as stored, without line-end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // Copied at once, because setting the notice and logging may overwrite errno before its text
      // is built.
      const int error = errno;
      qlm::ErrorCodes::Instance()->setNotice(kProfileUnreadable, "");
      QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, error,
                 ::qlm::formatLogArgs(std::string("Text"),
                                      "read profiles error(" + path + "): " + std::strerror(error)));
      return ex.replyText(400, "read file error");
    }
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function. The stream-buffer iterators also keep white space, which formatted
    // reading would skip.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ex.replyJsonText(bytes);
    QLM_LOG_AS(ex.function(), QLM_PLUGIN_NAME, info, ::qlm::formatLogArgs(std::string("Text"), "get profile " + path));
  }, true);
}

// Only a body of no bytes clears everything. {"error_codes":[]} clears nothing and still gets the
// normal reply.
void VyrOrderAdapter::PostClearAllErrors(Exchange& ex) {
  ex.accessLine();
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body.empty() ? std::string("clear all") : body);
  ex.guarded([&] {
    if (body.empty()) {
      qlm::ErrorCodes::Instance()->clearAllErrorForce();
      return ex.reply();
    }
    const json request = vyr::http::parseStrict(body);
    const auto codes = request.is_object() ? request.find("error_codes") : request.end();
    if (!request.is_object() || codes == request.end() || !codes->is_array()) {
      QLM_LOG_FN_RAW(error, ex.function(), "clearAllErrors: error_codes not exist");
      return ex.replyError(400, Exchange::kBadMember, "error_codes must be array");
    }
    for (const json& element : *codes) {
      uint16_t code = 0;
      if (!errorCode(element, code)) {
        QLM_LOG_FN_RAW(error, ex.function(), "clearAllErrors: error_codes must be number array");
        return ex.replyError(400, Exchange::kBadMember, "error_codes array invalid");
      }
      // Codes are cleared as they are read, so [57000,"x"] clears 57000 and is then answered with
      // 400.
      qlm::ErrorCodes::Instance()->clearErrorForce(code);
    }
    ex.reply();
  });
}
