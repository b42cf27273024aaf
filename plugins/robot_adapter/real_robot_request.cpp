// Command requests to a real robot: one kept-open connection per request
// port, checked without waiting before every request, and the parameter
// requests built on it. A request is a chain of handlers on the record's
// loop; the port carries one request at a time and the others wait in its
// line, in the order they came.
//
// A port's connection moves through these states, always under the port's
// mutex:
//   empty      -> a request connects (on failure the slot stays as it was)
//   usable     -> the probe would block: the request reuses the connection;
//                 the probe finds a byte or an error: the slot is emptied
//                 and the same request connects anew
//   closed     -> (a failed write or read closed the connection) the next
//                 request connects without probing
//   any        -> clearConnections empties it when the port is not busy
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "link_io.h"
#include "real_robot.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"

namespace vyr {

namespace {
using boost::asio::ip::tcp;

// Every line of a request carries the name of the call that asked for it,
// whichever step writes it.
constexpr const char* kSend = "vyr::real_robot::sendRobotCMD";

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
}  // namespace

struct real_robot::Request {
  qlm::protocol::vyr::Message_RobotCMD cmd;
  PortSlot* slot = nullptr;
  std::string portText;
  Answered done;
  bool finished = false;
};

bool real_robot::sendRobotCMD(qlm::protocol::vyr::Message_RobotCMD cmd, nlohmann::json& answer) {
  try {
    if (LinkIo::instance().onLoopThread()) {
      // A loop thread waiting for its own loop would wait for ever.
      QLM_LOG(error, vehicleId, "sendRobotCMD", "called on a link loop");
      answer = nlohmann::json::object();
      return false;
    }
    struct Result {
      bool sent = false;
      bool touched = false;
      nlohmann::json answer;
    };
    std::promise<Result> promise;
    auto result = promise.get_future();
    sendRobotCMDAsync(std::move(cmd), [&promise](bool sent, const nlohmann::json* given) {
      Result r;
      r.sent = sent;
      if (given) {
        r.touched = true;
        r.answer = *given;
      }
      promise.set_value(std::move(r));
    });
    Result r = result.get();
    if (r.touched) answer = std::move(r.answer);
    return r.sent;
  } catch (const std::exception& e) {
    try {
      answer = nlohmann::json::object();
      QLM_LOG(error, vehicleId, "sendRobotCMD", e.what());
    } catch (...) {
    }
    return false;
  }
}

void real_robot::sendRobotCMDAsync(qlm::protocol::vyr::Message_RobotCMD cmd, Answered done) {
  const nlohmann::json empty = nlohmann::json::object();
  try {
    auto* errors = qlm::ErrorCodes::Instance();
    if (errors->errorExists(kRequestFailedError)) errors->clearError(kRequestFailedError);

    // The schema carries port and code as signed 32-bit values: both are
    // taken as unsigned, their low 16 bits used, the full port logged.
    const uint32_t port = static_cast<uint32_t>(cmd.port());
    const std::string portText = std::to_string(port);
    PortSlot* slot = slotOf(static_cast<uint16_t>(port));
    if (slot == nullptr) {
      QLM_LOG_FN_RAW(error, kSend, vehicleId + " unknown port " + portText);
      done(false, nullptr);
      return;
    }
    auto request = std::make_shared<Request>();
    request->cmd = std::move(cmd);
    request->slot = slot;
    request->portText = portText;
    std::function<void()> start = [this, request] {
      boost::asio::post(loop, [this, request] { requestStep(request, [this, request] { startExchange(request); }); });
    };
    request->done = std::move(done);
    {
      std::lock_guard<std::mutex> lock(endMutex);
      ++requestsInFlight;
    }
    try {
      acquirePort(*slot, std::move(start));
    } catch (const std::exception& e) {
      QLM_LOG_FN(error, kSend, vehicleId, "sendRobotCMD", e.what());
      request->done(false, &empty);
      endRequest();
    }
  } catch (const std::exception& e) {
    // Anything else (out of memory, say) is reported like a failed request
    // but leaves the error table alone: it is no network failure.
    try {
      QLM_LOG_FN(error, kSend, vehicleId, "sendRobotCMD", e.what());
    } catch (...) {
    }
    if (done) done(false, &empty);
  }
}

void real_robot::acquirePort(PortSlot& slot, std::function<void()> start) {
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.busy) {
      slot.waiting.push_back(std::move(start));
      return;
    }
    slot.busy = true;
  }
  start();
}

void real_robot::requestStep(const RequestPtr& request, const std::function<void()>& step) {
  try {
    try {
      step();
    } catch (const boost::system::system_error& e) {
      failRequest(request, e);
    }
  } catch (const std::exception& e) {
    // Any other failure may have struck between a request and its answer,
    // which would then be taken for the next request's answer (the probe
    // cannot see an answer still on its way): the connection is dropped.
    std::shared_ptr<network::link_connection> dropped;
    {
      std::lock_guard<std::mutex> lock(request->slot->mutex);
      dropped.swap(request->slot->connection);
    }
    if (dropped) dropped->abort();
    try {
      QLM_LOG_FN(error, kSend, vehicleId, "sendRobotCMD", e.what());
    } catch (...) {
    }
    const nlohmann::json empty = nlohmann::json::object();
    finishRequest(request, false, &empty);
  }
}

void real_robot::startExchange(const RequestPtr& request) {
  if (!running.load()) {
    // The record is being torn down: what waited for the port goes unsent.
    QLM_LOG_FN(warning, kSend, vehicleId, "sendRobotCMD", "robot removed, request not sent");
    const nlohmann::json empty = nlohmann::json::object();
    finishRequest(request, false, &empty);
    return;
  }
  const auto connection = probe(request);
  if (connection) {
    exchange(request, connection);
  } else {
    reconnect(request);
  }
}

// Alive probe: the stored socket is non-blocking, so a one-byte read tells
// at once whether the connection is idle and in step.
std::shared_ptr<network::link_connection> real_robot::probe(const RequestPtr& request) {
  PortSlot& slot = *request->slot;
  std::shared_ptr<network::link_connection> stored;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    stored = slot.connection;
  }
  if (!stored || !stored->socket().is_open()) return nullptr;
  char byte = 0;
  boost::system::error_code code;
  stored->socket().read_some(boost::asio::buffer(&byte, 1), code);
  if (code == boost::asio::error::would_block) {
    QLM_LOG_FN(debug, kSend, vehicleId, "CMDClient", slot.logNumber + 3);
    return stored;
  }
  // A byte is something unread from an earlier exchange (a late answer):
  // the connection is out of step and replaced, never read on.
  if (!code) {
    QLM_LOG_FN(error, kSend, vehicleId, "CMDClient", slot.logNumber + 1, "no error");
  } else {
    QLM_LOG_FN(error, kSend, vehicleId, "CMDClient", slot.logNumber + 2, code.message());
  }
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.connection.reset();
  }
  stored->close();
  return nullptr;
}

// A new connection, stored only once it is ready for probing.
void real_robot::reconnect(const RequestPtr& request) {
  auto connection = std::make_shared<network::link_connection>(loop);
  connection->connect(ip, request->slot->port, timings.connect,
                      [this, request, connection](const boost::system::system_error* failure) {
                        requestStep(request, [&] {
                          if (failure) {
                            failRequest(request, *failure);
                            return;
                          }
                          connection->socket().non_blocking(true);
                          const tcp::endpoint local = connection->socket().local_endpoint();
                          const auto handle = connection->socket().native_handle();
                          QLM_LOG_FN(debug, kSend, std::string("Text"),
                                     "native handler: " + std::to_string(handle) + " with " +
                                         local.address().to_string() + ":" + std::to_string(local.port()) +
                                         " has connected to: " + ip + " with port: " + request->portText);
                          {
                            std::lock_guard<std::mutex> lock(request->slot->mutex);
                            request->slot->connection = connection;
                          }
                          exchange(request, connection);
                        });
                      });
}

// One request and its answer. The robot has a request whose answer is not
// JSON: it counts as delivered (resending a move list would repeat it), the
// frame was read whole and the connection stays in step.
void real_robot::exchange(const RequestPtr& request, const std::shared_ptr<network::link_connection>& connection) {
  const ProtocolHeader header = ProtocolHeader::request(static_cast<uint32_t>(request->cmd.code()));
  const std::vector<uint8_t> frame = qlm::encodeFrame(header, request->cmd.cmd());
  connection->write(
      std::string(frame.begin(), frame.end()), timings.request,
      [this, request, connection](const boost::system::system_error* failure) {
        requestStep(request, [&] {
          if (failure) {
            failRequest(request, *failure);
            return;
          }
          const std::string local = endpointText(connection->socket().local_endpoint());
          const std::string remote = endpointText(connection->socket().remote_endpoint());
          QLM_LOG_FN(debug, kSend, vehicleId, "sendRobotCMD", local, remote);
          connection->readFrame(
              kMaxFrameBody, timings.request,
              [this, request, local, remote](const boost::system::system_error* failure, const std::string& body) {
                requestStep(request, [&] {
                  if (failure) {
                    failRequest(request, *failure);
                    return;
                  }
                  nlohmann::json answer;
                  try {
                    answer = parseBody(body);
                  } catch (const BadFrameError& e) {
                    answer = nlohmann::json::object();
                    QLM_LOG_FN(error, kSend, vehicleId, "receiveJson", local, remote,
                               std::string("answer is not JSON: ") + e.what());
                    finishRequest(request, true, &answer);
                    return;
                  }
                  QLM_LOG_FN(info, kSend, vehicleId, "receiveJson", local, remote,
                             answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                  finishRequest(request, true, &answer);
                });
              });
        });
      });
}

// A network failure: 53201 with an empty text, the failed line, {}.
void real_robot::failRequest(const RequestPtr& request, const boost::system::system_error& e) {
  qlm::ErrorCodes::Instance()->setError(kRequestFailedError, "");
  QLM_LOG_FN_RAW(error, kSend, std::string(e.what()) + " (" + ip + ":" + request->portText + ")");
  const nlohmann::json empty = nlohmann::json::object();
  finishRequest(request, false, &empty);
}

void real_robot::finishRequest(const RequestPtr& request, bool sent, const nlohmann::json* answer) {
  if (request->finished) return;
  request->finished = true;
  // The port goes to the next request in its line, or is free.
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(request->slot->mutex);
    if (request->slot->waiting.empty()) {
      request->slot->busy = false;
    } else {
      next = std::move(request->slot->waiting.front());
      request->slot->waiting.pop_front();
    }
  }
  if (next) next();
  try {
    request->done(sent, answer);
  } catch (const std::exception& e) {
    try {
      QLM_LOG_FN(error, kSend, vehicleId, "sendRobotCMD", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  endRequest();
}

void real_robot::endRequest() {
  // Notified under the lock: a destructor waiting for this may free the
  // record as soon as the lock is released, and nothing of it is touched
  // after.
  std::lock_guard<std::mutex> lock(endMutex);
  --requestsInFlight;
  ended.notify_all();
}

void real_robot::requestParams(uint32_t code, std::string json) {
  qlm::protocol::vyr::Message_RobotCMD cmd;
  cmd.set_uuid(vehicleId);
  cmd.set_port(19207);
  cmd.set_code(static_cast<int32_t>(code));
  cmd.set_cmd(std::move(json));
  nlohmann::json answer;
  sendRobotCMD(std::move(cmd), answer);
}

void real_robot::setParams(std::string json) { requestParams(4100, std::move(json)); }
void real_robot::saveParams(std::string json) { requestParams(4101, std::move(json)); }
void real_robot::reloadParams(std::string json) { requestParams(4102, std::move(json)); }

bool real_robot::statusParamToJson(const qlm::protocol::vyr::Message_RobotStatus& status, const std::string& key,
                                   nlohmann::json& target) {
  for (const auto& param : status.params()) {
    if (param.key() != key) continue;
    nlohmann::json value = nlohmann::json::parse(param.string_value(), nullptr, false);
    target[key] = value.is_discarded() ? nlohmann::json(param.string_value()) : std::move(value);
    return true;
  }
  return false;
}

}  // namespace vyr
