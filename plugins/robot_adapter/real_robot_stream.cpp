// The status stream of a real robot: the record keeps one connection to the
// robot's push port 19301 on its loop, sends the push recipe (which fields,
// how often), reads the pushed messages one by one and rebuilds the
// record's status from each, measures the network delay, watches the
// robot's vehicle id and reconnects after failures. Every step is a
// handler on the record's loop; no thread waits for the robot.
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
// requestStop() cuts short, and `running` is looked at before each step, so
// a record is torn down within one handler.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>

#include "pushed_status.h"
#include "real_robot.h"
#include "utils/json_reader.h"
#include "utils/logger/logger.h"
#include "utils/network/socket.h"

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
PushEndpoint endpointOf(boost::asio::ip::tcp::socket& socket) {
  const auto local = socket.local_endpoint();
  return {static_cast<int32_t>(socket.native_handle()), local.address().to_string(), local.port()};
}

int32_t wholeMillisecondsSince(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

std::string frameOf(uint32_t type, const std::string& body) {
  const std::vector<uint8_t> frame = qlm::encodeFrame(ProtocolHeader::request(type), body);
  return std::string(frame.begin(), frame.end());
}

// TCP keep-alive on the push connection; failures are logged, never raised.
void keepAlive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code code;
  socket.set_option(boost::asio::socket_base::keep_alive(true), code);
  if (code) {
    QLM_LOG_RAW(error, "setKeepAliveParam error: " + code.message());
    return;
  }
  qlm::utils::network::socket::setKeepAliveParam(socket.native_handle(), true, kKeepAliveIdle, kKeepAliveInterval,
                                                 kKeepAliveProbes);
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

void real_robot::streamStep(const std::function<void()>& step) {
  if (!running.load()) {
    endStream();
    return;
  }
  try {
    step();
  } catch (const std::exception& e) {
    // Only the network is expected to fail in a step, and it is handled
    // there. Anything else leaves the connection in an unknown state: it is
    // dropped and tried again after the retry period, like a failure.
    try {
      QLM_LOG_FN(error, "vyr::real_robot::updateRobotStatus", vehicleId, "status stream error", e.what());
    } catch (...) {
    }
    streamIo->connection->close();
    ++stream.failures;
    pauseStream(timings.retry, [this] { connectPushPort(); });
  }
}

void real_robot::pauseStream(milliseconds duration, std::function<void()> next) {
  const auto io = streamIo;
  io->pause.expires_after(duration);
  io->pause.async_wait([this, io, next = std::move(next)](const boost::system::error_code&) { streamStep(next); });
}

void real_robot::endStream() {
  std::lock_guard<std::mutex> lock(endMutex);
  streamEnded = true;
  ended.notify_all();
}

void real_robot::connectPushPort() {
  if (stream.failures >= kFailuresBeforeReset) resetStatus();
  stream.attemptStart = Clock::now();
  const auto io = streamIo;
  io->connection->connect(ip, kPushPort, timings.connect, [this, io](const boost::system::system_error* failure) {
    streamStep([&] {
      if (failure) {
        pushAttemptFailed(*failure);
        return;
      }
      auto& socket = io->connection->socket();
      keepAlive(socket);
      const PushEndpoint local = endpointOf(socket);
      stream.localHandle = local.handle;
      stream.localAddress = local.address;
      stream.localPort = local.port;
      QLM_LOG(warning, vehicleId, "TCPConnection", 1, local.handle, local.address, local.port, ip, kPushPort);
      QLM_LOG_TEXT(warning, "native handler: " + std::to_string(local.handle) + " with " + local.address + ":" +
                                std::to_string(local.port) + " has connected to: " + ip +
                                " with port: " + std::to_string(kPushPort));
      pauseStream(kRecipePause, [this] { sendRecipe(); });
    });
  });
}

void real_robot::pushAttemptFailed(const boost::system::system_error& e) {
  const milliseconds spent(wholeMillisecondsSince(stream.attemptStart));
  const milliseconds rest = spent < timings.retry ? timings.retry - spent : milliseconds(0);
  pauseStream(rest, [this, e] {
    logPushFailure(e);
    ++stream.failures;
    connectPushPort();
  });
}

void real_robot::sendRecipe() {
  // The members sort as the robots expect them: "included_fields", "interval".
  const nlohmann::json recipe = {{"included_fields", includedFields}, {"interval", pushInterval}};
  const std::string text = asciiJson(recipe);
  const auto io = streamIo;
  io->connection->write(frameOf(kRecipeType, text), timings.push, [this, io, text](const boost::system::system_error* failure) {
    streamStep([&] {
      if (failure) {
        pushAttemptFailed(*failure);
        return;
      }
      QLM_LOG(warning, vehicleId, "sendRecipe", "sendJson", text);
      io->connection->readFrame(kMaxFrameBody, timings.push,
                                [this](const boost::system::system_error* failure, const std::string& body) {
                                  streamStep([&] {
                                    if (failure) {
                                      pushAttemptFailed(*failure);
                                      return;
                                    }
                                    try {
                                      const nlohmann::json reply = parseBody(body);
                                      QLM_LOG(warning, vehicleId, "sendRecipe", "receiveJson", asciiJson(reply));
                                    } catch (const BadFrameError& e) {
                                      // The reply is not interpreted: one that is not JSON costs
                                      // nothing but this line, and the frame was read whole.
                                      QLM_LOG(error, vehicleId, "sendRecipe", "receiveJson",
                                              std::string("reply is not JSON: ") + e.what());
                                    }
                                    readPushMessage();
                                  });
                                });
    });
  });
}

void real_robot::readPushMessage() {
  const auto start = Clock::now();
  const auto io = streamIo;
  io->connection->readFrame(kMaxFrameBody, pushReadTimeout(),
                            [this, start](const boost::system::system_error* failure, const std::string& body) {
                              streamStep([&] {
                                if (failure) {
                                  // The failed read has closed the push socket: connect again.
                                  logPushFailure(*failure);
                                  ++stream.failures;
                                  clearConnections();
                                  connectPushPort();
                                  return;
                                }
                                usePushMessage(body, wholeMillisecondsSince(start));
                                readPushMessage();
                              });
                            });
}

void real_robot::usePushMessage(const std::string& body, int32_t delay) {
  nlohmann::json message;
  std::string badReason;  // why a complete message cannot be used
  const size_t depth = qlm::utils::json::nestingDepth(body, kMaxJsonDepth);
  try {
    message = parseBody(body, depth);
  } catch (const BadFrameError& e) {
    badReason = std::string("body is not usable JSON: ") + e.what();
  }
  constexpr const char* kRead = "vyr::real_robot::readPushMessage";
  QLM_LOG_FN(debug, kRead, vehicleId, "networkDelay", delay);
  const PushEndpoint local{stream.localHandle, stream.localAddress, stream.localPort};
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
    QLM_LOG_FN(error, kRead, vehicleId, "receive robot data error", badReason);
    QLM_LOG_FN(warning, kRead, vehicleId, "TCPConnection", 3, local.handle, local.address, local.port, ip, kPushPort);
    return;
  }
  if (internal == nullptr) {
    QLM_LOG_FN(error, kRead, std::string("Text"),
               "robot " + vehicleId + " don't have internal_message data in 19301, please update robot");
    QLM_LOG_FN(warning, kRead, "receive robot data debug", vehicleId, asciiJson(message));
    QLM_LOG_FN(warning, kRead, vehicleId, "TCPConnection", 3, local.handle, local.address, local.port, ip, kPushPort);
    return;
  }
  const auto member = [internal](const char* name) {
    const auto it = internal->find(name);
    return it == internal->end() ? std::string("null") : asciiJson(*it);
  };
  QLM_LOG_FN(debug, kRead, "internal_message debug", vehicleId, member("header"), member("localization"));
  QLM_LOG_FN(debug, kRead, vehicleId, "TCPConnection", 2, local.handle, local.address, local.port, ip, kPushPort);
  rebuildStatus(message, *internal, depth);
}

void real_robot::rebuildStatus(const nlohmann::json& message, const nlohmann::json& internal, size_t depth) {
  // Built aside and swapped in, so readers see the old status or the whole
  // new one. The message is one the stream built before and no reader holds
  // any more, when there is one: cleared, it keeps its strings and
  // parameters, so a push costs few new allocations.
  std::shared_ptr<qlm::protocol::vyr::Message_RobotStatus> fresh = std::move(stream.spare);
  if (fresh && fresh.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // the last reader's use is over
    fresh->Clear();
  } else {
    fresh = std::make_shared<qlm::protocol::vyr::Message_RobotStatus>();
  }
  (void)readPushedStatus(internal, depth, *fresh);
  fresh->set_uuid(vehicleId);
  fresh->set_connection_status(1);
  auto* ipParam = fresh->add_params();
  ipParam->set_key("ip");
  ipParam->set_string_value(ip);
  for (const auto& field : includedFields) {
    const std::string& name = field.get_ref<const std::string&>();
    if (name == kInternalMessage) continue;
    const auto it = message.find(name);
    auto* param = fresh->add_params();
    param->set_key(name);
    std::string* value = param->mutable_string_value();
    value->clear();
    if (it == message.end()) {
      value->assign("null");
    } else {
      appendAsciiJson(*it, *value);  // straight into the parameter's own text
    }
  }

  checkMapFields(message);
  {
    boost::unique_lock<boost::shared_mutex> lock(statusMutex);
    robotStatus = fresh;
    ++statusVersion;
    checkVehicleId(message);
  }
  stream.spare = std::move(stream.shown);
  stream.shown = std::move(fresh);
}

void real_robot::checkVehicleId(const nlohmann::json& message) {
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

void real_robot::checkMapFields(const nlohmann::json& message) {
  std::string missing;
  for (const char* name : {"maps", "model_md5"}) {
    const auto it = message.find(name);
    if (it == message.end() || it->is_null()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (missing == stream.missingSaid) return;
  stream.missingSaid = missing;
  if (!missing.empty())
    QLM_LOG_TEXT(warning, "robot " + vehicleId + " reports no " + missing + " in its status: taken as none");
}

void real_robot::logPushFailure(const std::exception& e) {
  QLM_LOG(error, vehicleId, "TCPConnection", 0, 0, 0, 0, ip, kPushPort);
  QLM_LOG_RAW(error, std::string(e.what()) + " (" + ip + ":" + std::to_string(kPushPort) + ")");
}

}  // namespace vyr
