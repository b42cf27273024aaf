// The order port of the JSON commands: a second door into the dispatcher's
// command queue. A request naming a command is handed on, compact and
// otherwise as it came, to the dispatcher's "setOrderList"; it must
// therefore be a dispatcher command itself ({"body":order,"command":
// "setOrder"}, or the command's own object). Handed-on requests get no
// reply; only refused ones are answered (one the dispatcher could not store
// with 500 and its reason).
#include <exception>
#include <string>

#include "core/param_log.h"
#include "core/service_registry.h"
#include "json_ports/json_command.h"
#include "robots_status.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;

const char* const kFunction = "VyrOrderAdapter::TCP_API_Order";
const char* const kDispatcher = "VyrDispatcher";
const char* const kSetOrderList = "setOrderList";
// Accepted and dropped: clients send it to test the line.
const char* const kIgnoredCommand = "ttttt";

bool dispatcherListens() {
  qlm::core::BaseService* service = nullptr;
  return qlm::core::ServiceRegistry::instance().find(kDispatcher, kSetOrderList, service) ==
         qlm::core::ServiceLookup::Found;
}

}  // namespace

void VyrOrderAdapter::TCP_API_Order(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                    std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server) {
  vyr::TcpRequest reply(kFunction, "order", body, std::move(connection), std::move(header), std::move(server));
  try {
    const json request = vyr::parseCommandJson(body.data(), body.size());
    std::string command;
    if (!vyr::readCommand(request, reply, command) || command == kIgnoredCommand) return;
    if (!dispatcherListens()) {
      QLM_PARAM_LOG(warning, kFunction, command + " refused: " + vyr::kDispatcherMissingText);
      reply.error(vyr::kDispatcherMissingCode, vyr::kDispatcherMissingText);
      return;
    }
    const std::string refused = callService<std::string>(kDispatcher, kSetOrderList, vyr::compactJson(request));
    if (!refused.empty()) {
      QLM_PARAM_LOG(error, kFunction, command + " refused: " + refused);
      reply.error(vyr::kStoreFailedCode, refused);
    }
  } catch (const std::exception& e) {
    QLM_PARAM_LOG(error, kFunction, std::string("request refused: ") + e.what());
    reply.error(vyr::kNotJsonCode, e.what());
  }
}
