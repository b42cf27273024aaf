// vyr::real_robot: the robot link's object for one real robot. This part
// holds its wire operations, which need no robot: writing one request frame
// and reading one answer or pushed message.
#pragma once

#include <chrono>
#include <string>

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include "asyn_client.h"
#include "robot_protocol.h"

namespace vyr {

class real_robot {
 public:
  // Writes header and body as one buffer in one write; the header's
  // `length` becomes the body's byte count. A failed write is the client's
  // system error (the client is then closed).
  static void sendJson(const boost::shared_ptr<network::asyn_client>& client, const ProtocolHeader& header,
                       const std::string& body, std::chrono::milliseconds timeout);

  // Reads one message and returns its body parsed as JSON. The header and
  // the body are each read under their own deadline, so a message may take
  // twice the time-out; no header field but `length` is looked at.
  // Raises:
  //  - the client's system error when a read fails or times out (the client
  //    is closed; nothing of the message is returned);
  //  - a system error "vyr core --> qlm frame too long" (message_size) when
  //    `length` exceeds kMaxFrameBody, after closing the client and before
  //    allocating anything;
  //  - BadFrameError when the body is empty or not JSON; the frame has been
  //    read whole, so the connection stays open and the next message reads.
  static nlohmann::json receiveJson(const boost::shared_ptr<network::asyn_client>& client,
                                    std::chrono::milliseconds timeout);
};

}  // namespace vyr
