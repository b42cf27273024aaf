// The status stream of a real robot: the record's status thread keeps one
// connection to the robot's push port 19301, sends the push recipe (which
// fields, how often), reads the pushed messages one by one and rebuilds the
// record's status from each, measures the network delay, watches the
// robot's vehicle id and reconnects after failures.
//
//   Closed ──connect, keep-alive, 100 ms, recipe──> Streaming
//     ^   \__failure: rest of the retry period, 2 error lines, count + 1
//     |
//   Streaming ──read failure: 2 error lines, count + 1, clearConnections──> Closed
//
// From the fifth consecutive failure on, every connection attempt starts by
// resetting the status, so readers see the robot disconnected. The count is
// cleared only by a pushed message that was read: a robot that takes the
// recipe but never pushes is shown disconnected like any lost robot.
//
// Every wait is bounded (connect, write and read deadlines) or a pause that
// requestStop() cuts short, and `running` is looked at after each of them,
// so a record is torn down within one deadline.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>
#include <google/protobuf/util/json_util.h>

#include "real_robot.h"
#include "utils/logger/logger.h"

namespace vyr {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kPushPort = 19301;
constexpr uint32_t kRecipeType = 9300;
// After connecting, the robot is given a moment before the recipe.
constexpr milliseconds kRecipePause{100};
// Consecutive failures after which every connection attempt resets the status.
constexpr int kFailuresBeforeReset = 5;
// TCP keep-alive of the push connection: on, idle 60 s, probes 6 s apart, 10 probes.
constexpr uint32_t kKeepAliveIdle = 60;
constexpr uint32_t kKeepAliveInterval = 6;
constexpr uint32_t kKeepAliveProbes = 10;

// The fields the recipe asks for, in the order the recipe lists them and the
// status carries them. "internal_message" holds the status itself and is
// converted, never stored as a parameter.
constexpr const char* kInternalMessage = "internal_message";
constexpr const char* kRecipeFields[] = {
    "vehicle_id", "emergency",  "soft_emc", "brake",       "vx",         "vy",
    "w",          "steer",      "odo",      "today_odo",   "time",       "total_time",
    "fork",       "roller",     "jack",     "model",       "version",    "dsp_version",
    "robot_note", "model_md5",  "maps",     "arm_info",    "controller_temp",
    "controller_humi", "controller_voltage", kInternalMessage};

// Compact JSON text with everything beyond ASCII escaped.
std::string asciiJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The push socket as the connection lines name it.
struct PushEndpoint {
  int32_t handle;
  std::string address;
  uint16_t port;
};

// Raises the socket's system error when the local endpoint cannot be had.
PushEndpoint endpointOf(network::asyn_client& client) {
  auto& socket = client.socket();
  const auto local = socket.local_endpoint();
  return {static_cast<int32_t>(socket.native_handle()), local.address().to_string(), local.port()};
}

int32_t wholeMillisecondsSince(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}
}  // namespace

void real_robot::initIncludedFields() {
  for (const char* name : kRecipeFields) includedFields.push_back(name);
}

milliseconds real_robot::pushReadTimeout() const {
  // A robot pushes once per interval: a read waits at least two of them,
  // so a long interval does not make every read time out.
  return std::max(timings.push, milliseconds(2 * static_cast<uint64_t>(pushInterval)));
}

void real_robot::updateRobotStatus() {
  pushClient = boost::make_shared<network::asyn_client>();
  PushStream stream;
  while (running.load()) {
    try {
      if (!pushClient->socket().is_open()) {
        connectPushPort(stream);
        if (!running.load() || !pushClient->socket().is_open()) continue;
      }
      readPushMessage(stream);
    } catch (const std::exception& e) {
      // Only the network is expected to fail above, and it is handled there.
      // Anything else leaves the connection in an unknown state: it is
      // dropped and tried again after the retry period, like a failure.
      QLM_LOG(error, vehicleId, "status stream error", e.what());
      try {
        pushClient->close();
      } catch (const std::exception&) {
        // The socket is closed all the same.
      }
      ++stream.failures;
      pauseWhileRunning(timings.retry);
    }
  }
}

void real_robot::connectPushPort(PushStream& stream) {
  if (stream.failures >= kFailuresBeforeReset) resetStatus();
  const auto start = Clock::now();
  try {
    pushClient->connect(ip.c_str(), kPushPort, timings.connect);
    if (!running.load()) return;
    pushClient->setKeepAliveParam(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
    const PushEndpoint local = endpointOf(*pushClient);
    QLM_LOG(warning, vehicleId, "TCPConnection", 1, local.handle, local.address, local.port, ip, kPushPort);
    QLM_LOG_TEXT(warning, "native handler: " + std::to_string(local.handle) + " with " + local.address + ":" +
                              std::to_string(local.port) + " has connected to: " + ip +
                              " with port: " + std::to_string(kPushPort));
    if (!pauseWhileRunning(kRecipePause)) return;
    sendRecipe(pushClient, pushInterval);
  } catch (const boost::system::system_error& e) {
    const milliseconds spent(wholeMillisecondsSince(start));
    if (spent < timings.retry) pauseWhileRunning(timings.retry - spent);
    logPushFailure(e);
    ++stream.failures;
  }
}

void real_robot::sendRecipe(boost::shared_ptr<network::asyn_client> client, uint32_t interval) {
  // The members sort as the robots expect them: "included_fields", "interval".
  const nlohmann::json recipe = {{"included_fields", includedFields}, {"interval", interval}};
  const std::string text = asciiJson(recipe);
  sendJson(client, ProtocolHeader::request(kRecipeType), text, timings.push);
  QLM_LOG(warning, vehicleId, "sendRecipe", "sendJson", text);
  // A record being torn down does not wait for the reply.
  if (!running.load()) return;
  try {
    const nlohmann::json reply = receiveJson(client, timings.push);
    QLM_LOG(warning, vehicleId, "sendRecipe", "receiveJson", asciiJson(reply));
  } catch (const BadFrameError& e) {
    // The reply is not interpreted: one that is not JSON costs nothing but
    // this line, and the frame was read whole.
    QLM_LOG(error, vehicleId, "sendRecipe", "receiveJson", std::string("reply is not JSON: ") + e.what());
  }
}

void real_robot::readPushMessage(PushStream& stream) {
  try {
    const auto start = Clock::now();
    nlohmann::json message;
    std::string badReason;  // why a complete message cannot be used
    try {
      message = receiveJson(pushClient, pushReadTimeout());
    } catch (const BadFrameError& e) {
      badReason = std::string("body is not usable JSON: ") + e.what();
    }
    const int32_t delay = wholeMillisecondsSince(start);
    QLM_LOG(debug, vehicleId, "networkDelay", delay);
    const PushEndpoint local = endpointOf(*pushClient);
    stream.failures = 0;
    {
      boost::unique_lock<boost::shared_mutex> lock(delayMutex);
      networkDelay = delay;
    }

    const nlohmann::json* internal = nullptr;
    if (badReason.empty()) {
      if (!message.is_object()) {
        badReason = "body is not a JSON object: " + asciiJson(message);
      } else {
        const auto it = message.find(kInternalMessage);
        if (it != message.end() && !it->is_null()) {
          if (it->is_object())
            internal = &*it;
          else
            badReason = "internal_message is not a JSON object: " + asciiJson(*it);
        }
      }
    }
    if (!badReason.empty()) {
      // A message the stream cannot use leaves the status as it is; the
      // frame was read whole, so the next one reads.
      QLM_LOG(error, vehicleId, "receive robot data error", badReason);
      QLM_LOG(warning, vehicleId, "TCPConnection", 3, local.handle, local.address, local.port, ip, kPushPort);
      return;
    }
    if (internal == nullptr) {
      QLM_LOG_TEXT(error, "robot " + vehicleId + " don't have internal_message data in 19301, please update robot");
      QLM_LOG(warning, "receive robot data debug", vehicleId, asciiJson(message));
      QLM_LOG(warning, vehicleId, "TCPConnection", 3, local.handle, local.address, local.port, ip, kPushPort);
      return;
    }
    const auto member = [internal](const char* name) {
      const auto it = internal->find(name);
      return it == internal->end() ? std::string("null") : asciiJson(*it);
    };
    QLM_LOG(debug, "internal_message debug", vehicleId, member("header"), member("localization"));
    QLM_LOG(debug, vehicleId, "TCPConnection", 2, local.handle, local.address, local.port, ip, kPushPort);
    rebuildStatus(message, *internal, stream);
  } catch (const boost::system::system_error& e) {
    // The failed read has closed the push socket: the next pass connects.
    logPushFailure(e);
    ++stream.failures;
    clearConnections();
  }
}

void real_robot::rebuildStatus(const nlohmann::json& message, const nlohmann::json& internal, PushStream& stream) {
  // Built aside and swapped in, so readers see the old status or the whole
  // new one.
  qlm::protocol::vyr::Message_RobotStatus fresh;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // A conversion that fails part way keeps what it filled in; the record's
  // own fields below are set all the same.
  (void)google::protobuf::util::JsonStringToMessage(asciiJson(internal), &fresh, options);
  fresh.set_uuid(vehicleId);
  fresh.set_connection_status(1);
  auto* ipParam = fresh.add_params();
  ipParam->set_key("ip");
  ipParam->set_string_value(ip);
  for (const auto& field : includedFields) {
    const std::string& name = field.get_ref<const std::string&>();
    if (name == kInternalMessage) continue;
    const auto it = message.find(name);
    auto* param = fresh.add_params();
    param->set_key(name);
    param->set_string_value(it == message.end() ? std::string("null") : asciiJson(*it));
  }

  boost::unique_lock<boost::shared_mutex> lock(statusMutex);
  robotStatus.Swap(&fresh);
  checkVehicleId(message, stream);
}

void real_robot::checkVehicleId(const nlohmann::json& message, PushStream& stream) {
  const auto it = message.find("vehicle_id");
  // A vehicle id that is missing or not a text says nothing either way.
  if (it == message.end() || !it->is_string()) return;
  const std::string& pushed = it->get_ref<const std::string&>();
  boost::lock_guard<boost::mutex> lock(errorMutex);
  if (pushed != vehicleId) {
    if (stream.mismatch) return;
    errorMsg = "old: " + vehicleId + ", now: " + pushed + ", please change back!";
    stream.mismatch = true;
  } else if (stream.mismatch) {
    errorMsg.clear();
    stream.mismatch = false;
  }
}

void real_robot::logPushFailure(const std::exception& e) {
  QLM_LOG(error, vehicleId, "TCPConnection", 0, 0, 0, 0, ip, kPushPort);
  QLM_LOG_RAW(error, std::string(e.what()) + " (" + ip + ":" + std::to_string(kPushPort) + ")");
}

}  // namespace vyr
