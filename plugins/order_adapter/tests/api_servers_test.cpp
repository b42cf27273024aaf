// The threads that open the JSON command ports: a port that is taken is
// logged and leaves the other ports serving, and the ports close with the
// plug-in object, so no request reaches an object that is gone.
#include <gtest/gtest.h>

#include "support/json_ports.h"

namespace {

using order_test::JsonClient;

class ApiServersTest : public order_test::OrderAdapterTest {};

TEST_F(ApiServersTest, ATakenPortIsLoggedAndTheOthersServe) {
  const vyr::TcpPorts ports = vyr::tcpPorts();
  qlm::utils::network::tcp::NoltTCPServer squatter(ports.apiOrder, 1);
  ASSERT_TRUE(squatter.listen(true));
  ASSERT_NO_FATAL_FAILURE(order_test::runOnFreePorts(*adapter_));
  const std::string line = "[VyrOrderAdapter::TCP_API_Order][listen failed|" + std::to_string(ports.apiOrder) +
                           "|requests on this port are not served]";
  ASSERT_TRUE(order_test::waitUntil([&] { return !log_.containing(line).empty(); })) << log_.text();
  EXPECT_FALSE(log_.containing("[TCPServer][listen failed|" + std::to_string(ports.apiOrder)).empty());
  for (uint16_t port : {ports.apiStatus, ports.apiConfig}) {
    ASSERT_TRUE(order_test::waitListening(port, std::chrono::seconds(10))) << port;
  }
  JsonClient client(ports.apiStatus);
  EXPECT_EQ(client.ask(R"({"command":"robotsStatus"})").json()["report"], nlohmann::json::array());
}

TEST_F(ApiServersTest, PortsCloseWithThePlugin) {
  const vyr::TcpPorts ports = vyr::tcpPorts();
  ASSERT_NO_FATAL_FAILURE(order_test::runOnFreePorts(*adapter_));
  ASSERT_TRUE(order_test::waitListening(ports.apiStatus, std::chrono::seconds(10)));
  JsonClient client(ports.apiStatus);
  adapter_.reset();
  EXPECT_TRUE(client.raw().waitClosed());
  for (uint16_t port : {ports.apiStatus, ports.apiOrder, ports.apiConfig}) {
    EXPECT_THROW(qlm_test::FrameClient{port}, std::runtime_error) << port;
  }
}

}  // namespace
