// The threads that open the order interface's JSON command ports, one per
// port; each ends once its server listens, and the server then serves on
// its own threads until the plug-in object goes.
#include "scene/scene.h"
#include "tcp/tcp_ports.h"
#include "vyr_order_adapter.h"

namespace {

// Queries and orders: 16 MiB per request. Scene uploads: the largest
// archive the scene store takes, behind a command region of at most 65535
// bytes (its length is a 16-bit header field).
constexpr uint32_t kMaxCommandBytes = 16u << 20;
constexpr uint32_t kMaxSceneRequestBytes = static_cast<uint32_t>(qlm::scene::Scene::kMaxArchiveBytes) + 0xFFFFu;
static_assert(qlm::scene::Scene::kMaxArchiveBytes + 0xFFFFu <= 0xFFFFFFFFu, "a scene upload must fit a frame");

uint32_t maxBodyOf(VyrOrderAdapter::ApiHandler handler) {
  return handler == &VyrOrderAdapter::TCP_API_Config ? kMaxSceneRequestBytes : kMaxCommandBytes;
}

const char* nameOf(VyrOrderAdapter::ApiHandler handler) {
  if (handler == &VyrOrderAdapter::TCP_API_Status) return "VyrOrderAdapter::TCP_API_Status";
  if (handler == &VyrOrderAdapter::TCP_API_Order) return "VyrOrderAdapter::TCP_API_Order";
  return "VyrOrderAdapter::TCP_API_Config";
}

}  // namespace

void VyrOrderAdapter::tcpServerThread(VyrOrderAdapter* plugin, uint16_t port, ApiHandler handler) {
  plugin->jsonServers_.open(nameOf(handler), port, maxBodyOf(handler),
                            [plugin, handler](const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                              std::shared_ptr<qlm::ProtocolHeader> header,
                                              std::shared_ptr<TcpServer> server) {
                              (plugin->*handler)(body, std::move(connection), std::move(header), std::move(server));
                            });
}

void VyrOrderAdapter::startJsonPorts() {
  const vyr::TcpPorts ports = vyr::tcpPorts();
  threads_.start([this, port = ports.apiStatus] { tcpServerThread(this, port, &VyrOrderAdapter::TCP_API_Status); });
  threads_.start([this, port = ports.apiOrder] { tcpServerThread(this, port, &VyrOrderAdapter::TCP_API_Order); });
  threads_.start([this, port = ports.apiConfig] { tcpServerThread(this, port, &VyrOrderAdapter::TCP_API_Config); });
}
