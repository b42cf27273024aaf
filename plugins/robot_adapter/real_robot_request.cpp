// Command requests to a real robot: one kept-open connection per request
// port, checked without waiting before every request, and the parameter
// requests built on it.
//
// A port's slot moves through these states, always under the port's mutex:
//   empty      -> a request connects (on failure the slot stays as it was)
//   usable     -> the probe would block: the request reuses the connection;
//                 the probe finds a byte or an error: the slot is emptied
//                 and the same request connects anew
//   closed     -> (a failed write or read closed the client) the next
//                 request connects without probing
//   any        -> clearConnections empties it when the port is not busy
#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>

#include "real_robot.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"

namespace vyr {

namespace {
using boost::asio::ip::tcp;

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
}  // namespace

bool real_robot::sendRobotCMD(qlm::protocol::vyr::Message_RobotCMD cmd, nlohmann::json& answer) {
  try {
    auto* errors = qlm::ErrorCodes::Instance();
    if (errors->errorExists(kRequestFailedError)) errors->clearError(kRequestFailedError);

    // The schema carries port and code as signed 32-bit values: both are
    // taken as unsigned, their low 16 bits used, the full port logged.
    const uint32_t port = static_cast<uint32_t>(cmd.port());
    const std::string portText = std::to_string(port);
    PortSlot* slot = slotOf(static_cast<uint16_t>(port));
    if (slot == nullptr) {
      QLM_LOG_RAW(error, vehicleId + " unknown port " + portText);
      return false;
    }
    boost::lock_guard<boost::mutex> lock(*slot->mutex);
    boost::shared_ptr<network::asyn_client>& stored = *slot->client;

    // A network failure: 53201 with an empty text, the failed line, {}.
    auto fail = [&](const boost::system::system_error& e) {
      errors->setError(kRequestFailedError, "");
      QLM_LOG_RAW(error, std::string(e.what()) + " (" + ip + ":" + portText + ")");
      answer = nlohmann::json::object();
      return false;
    };

    // Alive probe: the stored socket is non-blocking, so a one-byte read
    // tells at once whether the connection is idle and in step.
    auto probe = [&]() -> boost::shared_ptr<network::asyn_client> {
      if (!stored || !stored->socket().is_open()) return nullptr;
      char byte = 0;
      boost::system::error_code code;
      stored->socket().read_some(boost::asio::buffer(&byte, 1), code);
      if (code == boost::asio::error::would_block) {
        QLM_LOG(debug, vehicleId, "CMDClient", slot->logNumber + 3);
        return stored;
      }
      // A byte is something unread from an earlier exchange (a late answer):
      // the connection is out of step and replaced, never read on.
      if (!code) {
        QLM_LOG(error, vehicleId, "CMDClient", slot->logNumber + 1, "no error");
      } else {
        QLM_LOG(error, vehicleId, "CMDClient", slot->logNumber + 2, code.message());
      }
      stored.reset();
      return nullptr;
    };

    // A new connection, stored only once it is ready for probing.
    auto reconnect = [&]() -> boost::shared_ptr<network::asyn_client> {
      auto client = boost::make_shared<network::asyn_client>();
      client->connect(ip.c_str(), slot->port, timings.connect);
      client->socket().non_blocking(true);
      const tcp::endpoint local = client->socket().local_endpoint();
      const auto handle = client->socket().native_handle();
      QLM_LOG_TEXT(debug, "native handler: " + std::to_string(handle) + " with " + local.address().to_string() +
                              ":" + std::to_string(local.port()) + " has connected to: " + ip +
                              " with port: " + portText);
      stored = client;
      return client;
    };

    // One request and its answer. The robot has a request whose answer is
    // not JSON: it counts as delivered (resending a move list would repeat
    // it), the frame was read whole and the connection stays in step.
    auto exchange = [&](const boost::shared_ptr<network::asyn_client>& client) {
      ProtocolHeader header = ProtocolHeader::request(static_cast<uint32_t>(cmd.code()));
      sendJson(client, header, cmd.cmd(), timings.request);
      const std::string local = endpointText(client->socket().local_endpoint());
      const std::string remote = endpointText(client->socket().remote_endpoint());
      QLM_LOG(debug, vehicleId, "sendRobotCMD", local, remote);
      try {
        answer = receiveJson(client, timings.request);
      } catch (const BadFrameError& e) {
        answer = nlohmann::json::object();
        QLM_LOG(error, vehicleId, "receiveJson", local, remote, std::string("answer is not JSON: ") + e.what());
        return true;
      }
      QLM_LOG(info, vehicleId, "receiveJson", local, remote,
              answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return true;
    };

    try {
      boost::shared_ptr<network::asyn_client> client = probe();
      if (!client) {
        try {
          client = reconnect();
        } catch (const boost::system::system_error& e) {
          return fail(e);
        }
      }
      try {
        return exchange(client);
      } catch (const boost::system::system_error& e) {
        return fail(e);
      }
    } catch (...) {
      // Any other failure may have struck between a request and its
      // answer, which would then be taken for the next request's answer
      // (the probe cannot see an answer still on its way): the connection
      // is dropped.
      stored.reset();
      throw;
    }
  } catch (const std::exception& e) {
    // Anything else (out of memory, say) is reported like a failed request
    // but leaves the error table alone: it is no network failure.
    try {
      answer = nlohmann::json::object();
      QLM_LOG(error, vehicleId, "sendRobotCMD", e.what());
    } catch (...) {
    }
    return false;
  } catch (...) {
    try {
      answer = nlohmann::json::object();
      QLM_LOG(error, vehicleId, "sendRobotCMD", "unknown exception");
    } catch (...) {
    }
    return false;
  }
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
