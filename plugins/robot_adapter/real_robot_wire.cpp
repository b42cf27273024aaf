// Writing one request frame and reading one message of the robot protocol.
#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "real_robot.h"

namespace vyr {

namespace {
constexpr const char* kFrameTooLong = "vyr core --> qlm frame too long";
}  // namespace

void real_robot::sendJson(const boost::shared_ptr<network::asyn_client>& client, const ProtocolHeader& header,
                          const std::string& body, std::chrono::milliseconds timeout) {
  const std::vector<uint8_t> frame = qlm::encodeFrame(header, body);
  client->write(frame.data(), frame.size(), timeout);
}

nlohmann::json real_robot::receiveJson(const boost::shared_ptr<network::asyn_client>& client,
                                       std::chrono::milliseconds timeout) {
  std::array<uint8_t, ProtocolHeader::kSize> head{};
  client->read(head.data(), head.size(), timeout);
  const ProtocolHeader header = ProtocolHeader::decode(head.data());
  if (header.length > kMaxFrameBody) {
    // The stream cannot be kept in step without reading what was announced.
    client->close();
    throw boost::system::system_error(boost::asio::error::message_size, kFrameTooLong);
  }
  std::string body(header.length, '\0');
  client->read(&body[0], body.size(), timeout);
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors and out-of-range numbers ("1e999") alike.
    throw BadFrameError(e.what());
  }
}

}  // namespace vyr
