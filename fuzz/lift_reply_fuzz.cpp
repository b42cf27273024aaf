// A lift controller's replies as the lift adapter's driver reads them: the
// input is the byte stream of a controller on 127.0.0.1 (any number of
// frames, whole or cut off, with any announced length), and the driver makes
// one status query after the other on it until the link is closed, so each
// reply goes through the frame reader and the JSON body's reading. A status
// it publishes names the lift and carries the floor and door it read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_support.h"
#include "jbo.h"
#include "lift_timing.h"

namespace {

JBO& driver(uint16_t port) {
  // Never destroyed: the run ends with the process.
  static JBO* jbo = new JBO(
      "L1", port, "127.0.0.1",
      [](const JBO::Status& status) {
        if (status.lifts_size() != 1 || status.lifts(0).name() != "L1") qlm_fuzz::fail("status of another lift");
      },
      LiftTiming());
  return *jbo;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qlm_fuzz::LoopbackListener controller;
  JBO& jbo = driver(controller.port());
  if (!jbo.connect()) qlm_fuzz::fail("no link to the controller");
  const int peer = controller.accept();
  qlm_fuzz::quickSocket(peer);
  qlm_fuzz::sendAll(peer, data, size);
  ::shutdown(peer, SHUT_WR);
  // Every reply is at least a head: the stream holds at most this many.
  for (size_t replies = 0; replies <= size / 8 && jbo.connected(); ++replies) {
    if (!jbo.exchange("", JBO::kStatusQuery)) break;
  }
  jbo.close();
  ::close(peer);
  return 0;
}
