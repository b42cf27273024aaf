// Requests on the order interface's JSON command ports (status queries,
// orders, scene transfer) as any peer may send them: a port, the header's
// JSON-region length (read by the configuration port) and any body, on one
// connection to the running plug-in with a dispatcher beside it. Every
// request is answered, refused or handed on to the dispatcher, and the
// connection ends once the client has sent its last byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "running_order_interface.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  qlm_fuzz::runningOrderInterface();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& order = qlm_fuzz::runningOrderInterface();
  FuzzedDataProvider in(data, size);
  const uint16_t ports[] = {order.ports.apiStatus, order.ports.apiOrder, order.ports.apiConfig};
  const uint16_t port = ports[in.ConsumeIntegralInRange<size_t>(0, 2)];
  const uint16_t region = in.ConsumeIntegral<uint16_t>();
  const std::string body = in.ConsumeRemainingBytesAsString();
  std::optional<order_test::JsonClient> client;
  qlm_fuzz::connectOrFail("no connection to port " + std::to_string(port), [&] {
    try {
      client.emplace(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  qlm_fuzz::quickSocket(client->raw().fd());
  client->send(body, region);
  ::shutdown(client->raw().fd(), SHUT_WR);
  if (!client->raw().waitClosed()) qlm_fuzz::fail("port " + std::to_string(port) + " left the connection open");
  order.forgetCalls();
  return 0;
}
