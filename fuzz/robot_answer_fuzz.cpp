// A robot's answers on a request port as the robot link reads them: the
// byte stream of the input arrives from a peer on 127.0.0.1 and is read
// message by message with real_robot::receiveJson, handled as sendRobotCMD
// handles it (a body that is not JSON is logged and the connection read on;
// a network or size failure ends the connection).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "asyn_client.h"
#include "fuzz_support.h"
#include "real_robot.h"
#include "robot_protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qlm_fuzz::LoopbackListener robot;
  constexpr std::chrono::milliseconds kTimeout(2000);
  auto client = boost::make_shared<vyr::network::asyn_client>();
  client->connect("127.0.0.1", robot.port(), kTimeout);
  const int peer = robot.accept();
  qlm_fuzz::quickSocket(peer);
  qlm_fuzz::sendAll(peer, data, size);
  ::shutdown(peer, SHUT_WR);
  // Every message is at least a header: the stream holds at most this many.
  for (size_t messages = 0; messages <= size / vyr::ProtocolHeader::kSize; ++messages) {
    try {
      vyr::real_robot::receiveJson(client, kTimeout);
    } catch (const vyr::BadFrameError&) {
      continue;
    } catch (const boost::system::system_error&) {
      break;
    }
  }
  ::close(peer);
  return 0;
}
