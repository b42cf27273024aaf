// Test support of the order interface's JSON command ports: the plug-in run
// as the host runs it (its WebSocket port moved to a free one), its three
// command ports at hand, and a client that keeps one connection so that a
// request left unanswered shows as the next reply belonging to a later
// request.
//
//   class MyTest : public order_test::JsonPortsTest {};
//   TEST_F(MyTest, ...) {
//     order_test::JsonClient client(ports_.apiStatus);
//     EXPECT_EQ(client.ask("{\"command\":\"robotsStatus\"}").json()["report"], json::array());
//   }
#pragma once

#include <cstdint>
#include <string>

#include "robot_protocol.h"

namespace order_test {

// One connection to a JSON command port.
class JsonClient {
 public:
  explicit JsonClient(uint16_t port) : client_(port) {}

  // Sends one request; `region` is the header's JSON-region length (bytes
  // 12-13), which only the configuration port reads.
  bool send(const std::string& body, uint16_t region = 0) {
    qlm::ProtocolHeader header = qlm::ProtocolHeader::request(1);
    header.reserved = region;
    return client_.sendFrame(header, body);
  }
  // The next reply on the connection.
  Answer read() {
    Answer answer;
    answer.received = client_.readFrame(answer.header, answer.body);
    return answer;
  }
  Answer ask(const std::string& body, uint16_t region = 0) {
    if (!send(body, region)) return Answer();
    return read();
  }
  qlm_test::FrameClient& raw() { return client_; }

 private:
  qlm_test::FrameClient client_;
};

// The error reply of the JSON command ports.
inline nlohmann::json errorReply(int code, const std::string& text) {
  return {{"err_msg", text}, {"ret_code", code}};
}

// Runs the plug-in as the host does; the fixture's settings put its HTTP
// API and WebSocket on ports the system picks, and its TCP ports are those
// of the port table (moved by the fixture).
inline void runOnFreePorts(VyrOrderAdapter& adapter) { adapter.run(); }

// The order interface after run(), with its command ports listening.
class JsonPortsTest : public OrderAdapterTest {
 protected:
  void SetUp() override {
    OrderAdapterTest::SetUp();
    ports_ = vyr::tcpPorts();
    ASSERT_NO_FATAL_FAILURE(runOnFreePorts(*adapter_));
    for (uint16_t port : {ports_.apiStatus, ports_.apiOrder, ports_.apiConfig}) {
      ASSERT_TRUE(waitListening(port, std::chrono::seconds(10))) << port;
    }
  }

  vyr::TcpPorts ports_;
};

}  // namespace order_test
