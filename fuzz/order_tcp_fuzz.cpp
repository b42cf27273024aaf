// Requests on the order interface's robot-protocol ports, the status port
// (19204) and the configuration port (19207), as a client written for a
// robot sends them: any request type with any body, on free ports of
// 127.0.0.1, to the plug-in object set up as the host sets it up with the
// demo site. Every request is answered or refused and the connection ends
// once the client has sent its last byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "support/frame_client.h"
#include "support/robot_protocol.h"
#include "tcp/tcp_ports.h"
#include "vyr_order_adapter.h"

namespace {

struct OrderInterface {
  order_test::UserData userData;
  core_test::LuaState lua;
  std::unique_ptr<VyrOrderAdapter> adapter;
  vyr::TcpPorts ports;

  OrderInterface() {
    if (!userData.ready()) qlm_fuzz::fail(userData.error());
    order_test::useFreeTcpPorts();
    adapter = std::make_unique<VyrOrderAdapter>();
    order_test::setUpLikeTheHost(*adapter, "VyrOrderAdapter", lua.get());
    std::string error;
    if (!order_test::loadRobotFiles(order_test::modelText("fuzz"), R"({"deviceTypes":[]})", error)) {
      qlm_fuzz::fail("robot files not loaded: " + error);
    }
    ports = vyr::tcpPorts();
  }
};

OrderInterface& orderInterface();

// The plug-in's servers stop when the program ends, before the logging core
// goes: a server thread that logs after it ends the program.
void stopOrderInterfaceAtExit() { orderInterface().adapter.reset(); }

OrderInterface& orderInterface() {
  // Kept to the end of the process; only its servers are stopped at exit.
  static OrderInterface* o = [] {
    auto* made = new OrderInterface;
    std::atexit(stopOrderInterfaceAtExit);
    return made;
  }();
  return *o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  orderInterface();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool config = in.ConsumeBool();
  const uint16_t type = in.ConsumeIntegral<uint16_t>();
  const std::string body = in.ConsumeRemainingBytesAsString();
  const auto& ports = orderInterface().ports;
  qlm_test::FrameClient client(config ? ports.robotConfig : ports.robotStatus);
  qlm_fuzz::quickSocket(client.fd());
  client.sendFrame(qlm::ProtocolHeader::request(type), body);
  ::shutdown(client.fd(), SHUT_WR);
  if (!client.waitClosed()) qlm_fuzz::fail("request left the connection open after the client's end of stream");
  return 0;
}
