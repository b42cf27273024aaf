// The order interface running as the host runs it, for the harnesses of its
// ports: set up over the demo site's user data, its robot-protocol and JSON
// command ports and its WebSocket port on free ports, its HTTP API on a
// free port of 127.0.0.1 and
// a fake "VyrDispatcher" published beside it, so that orders become
// dispatcher commands. Built once per process; its servers stop at exit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "support/fake_plugin.h"
#include "support/http_fixture.h"
#include "support/json_ports.h"
#include "tcp/tcp_ports.h"
#include "vyr_order_adapter.h"

namespace qlm_fuzz {

struct RunningOrderInterface {
  order_test::UserData userData;
  core_test::LuaState lua;
  std::unique_ptr<VyrOrderAdapter> adapter;
  std::unique_ptr<order_test::FakePlugin> dispatcher;
  vyr::TcpPorts ports;
  uint16_t httpPort = 0;
  uint16_t wsPort = 0;

  RunningOrderInterface() {
    if (!userData.ready()) fail(userData.error());
    order_test::useFreeTcpPorts();
    vyr::http::Settings http;
    http.server.address = "127.0.0.1";
    http.port = 0;
    http.server.readTimeout = std::chrono::milliseconds(500);
    adapter = std::make_unique<VyrOrderAdapter>(http);
    order_test::setUpLikeTheHost(*adapter, "VyrOrderAdapter", lua.get());
    dispatcher = std::make_unique<order_test::FakePlugin>("VyrDispatcher");
    dispatcher->addService("setOrderList", 1, order_test::FakePlugin::Returns::Text);
    dispatcher->addService("selectOrder", 1, order_test::FakePlugin::Returns::Text);
    dispatcher->addService("selectOrderByExternalId", 1, order_test::FakePlugin::Returns::Text);
    order_test::setUpLikeTheHost(*dispatcher, "VyrDispatcher", lua.get());
    order_test::runOnFreePorts(*adapter);
    ports = vyr::tcpPorts();
    for (uint16_t port : {ports.apiStatus, ports.apiOrder, ports.apiConfig}) {
      if (!order_test::waitListening(port, std::chrono::seconds(30))) fail("a JSON command port is not listening");
    }
    if (!order_test::waitUntil([this] { return adapter->httpPort() > 0; })) fail("the HTTP API is not listening");
    httpPort = static_cast<uint16_t>(adapter->httpPort());
    auto* ws = dynamic_cast<qlm::MutableParam<uint16_t>*>(adapter->params().find("VyrWebSocketServerPort"));
    if (ws == nullptr) fail("no WebSocket port setting");
    wsPort = ws->peek();
  }

  // What the fake dispatcher recorded is dropped after each input, so a
  // long run does not grow.
  void forgetCalls() { dispatcher->clearCalls(); }
};

// The plug-in's servers are stopped when the program ends, before the
// process's static objects go: a server thread that still logs a closed
// connection after the logging core is gone ends the program with an
// exception (the harness's own HTTP client closes its connection at exit).
// Registered once the logging core exists, so it runs before the core's
// destructor.
inline void stopOrderInterfaceAtExit();

inline RunningOrderInterface& runningOrderInterface() {
  static RunningOrderInterface* o = [] {
    auto* made = new RunningOrderInterface;
    std::atexit(stopOrderInterfaceAtExit);
    return made;
  }();
  return *o;
}

inline void stopOrderInterfaceAtExit() {
  RunningOrderInterface& o = runningOrderInterface();
  o.adapter.reset();
  o.dispatcher.reset();
}

}  // namespace qlm_fuzz
