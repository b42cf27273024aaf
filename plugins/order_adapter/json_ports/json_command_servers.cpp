// The servers of the JSON command ports (see json_command_servers.h).
#include "json_ports/json_command_servers.h"

#include <utility>

#include "utils/logger/logger.h"

namespace vyr {

JsonCommandServers::~JsonCommandServers() { close(); }

bool JsonCommandServers::open(const char* name, uint16_t port, uint32_t maxBodyBytes, Handler handler) {
  auto server = std::make_shared<Server>(port, kHandlerThreads);
  server->setKeepAlive(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  server->setMaxBodyLength(maxBodyBytes);
  std::weak_ptr<Server> self = server;
  server->setCallBack([self, handler = std::move(handler)](const std::vector<uint8_t>& body,
                                                           const std::shared_ptr<Session>& connection,
                                                           const std::shared_ptr<qlm::ProtocolHeader>& header) {
    if (auto own = self.lock()) handler(body, connection, header, std::move(own));
  });
  {
    // Kept before it listens, so close() also reaches a server that is
    // still starting.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    servers_.push_back(server);
  }
  if (!server->listen(true)) {
    // The server's own line before this one gives the reason.
    QLM_LOG(error, name, "listen failed", port, "requests on this port are not served");
    return false;
  }
  return true;
}

void JsonCommandServers::close() {
  std::vector<std::shared_ptr<Server>> servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    servers.swap(servers_);
  }
  // Outside the lock: stop() waits for the handlers in progress.
  for (const auto& server : servers) server->stop();
}

}  // namespace vyr
