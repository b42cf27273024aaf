// Requests to the Modbus slave as outside masters send them: the input is
// the byte stream of one master's connection to the real plug-in object
// serving on 127.0.0.1. Whatever the stream holds, the slave answers or
// closes, and ends the connection when the master has sent its last byte.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "support/core_test_support.h"
#include "support/frame_client.h"
#include "vyr_modbus_slave.h"

namespace {

// The slave set up as the host sets it up, serving for the whole run.
struct Slave {
  core_test::LuaState lua;
  VyrModbusSlave plugin;
  std::thread runner;

  Slave() {
    core_test::setUpPlugin(plugin, "VyrModbusSlave", lua.get());
    std::string error;
    if (!plugin.Port.set(0, error)) qlm_fuzz::fail("port not set: " + error);
    runner = std::thread([this] { plugin.run(); });
    if (!qlm_test::waitUntil([this] { return plugin.boundPort() != 0; })) qlm_fuzz::fail("slave does not listen");
  }
};

Slave& slave() {
  // Never destroyed: the run ends with the process.
  static Slave* s = new Slave;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  slave();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm_test::FrameClient master(slave().plugin.boundPort());
  qlm_fuzz::quickSocket(master.fd());
  master.send(std::vector<uint8_t>(data, data + size));
  ::shutdown(master.fd(), SHUT_WR);
  if (!master.waitClosed()) qlm_fuzz::fail("slave kept the connection after the master's end of stream");
  return 0;
}
