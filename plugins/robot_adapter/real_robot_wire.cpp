// Writing one request frame and reading one message of the robot protocol.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "link_texts.h"
#include "real_robot.h"
#include "utils/json_reader.h"

namespace vyr {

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
    throw boost::system::system_error(boost::asio::error::message_size, network::kFrameTooLong);
  }
  std::string body(header.length, '\0');
  client->read(&body[0], body.size(), timeout);
  return parseBody(body);
}

nlohmann::json real_robot::parseBody(const std::string& body) {
  return parseBody(body, qlm::utils::json::nestingDepth(body, kMaxJsonDepth));
}

nlohmann::json real_robot::parseBody(const std::string& body, size_t depth) {
  // The depth is checked on the raw text first, with the link's own words
  // for it; the reader then checks size and depth again and parses.
  if (depth > static_cast<size_t>(kMaxJsonDepth))
    throw BadFrameError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  nlohmann::json value;
  std::string error;
  // Parse errors and out-of-range numbers ("1e999") alike.
  if (!qlm::utils::json::read(body, value, error, {kMaxFrameBody, static_cast<size_t>(kMaxJsonDepth)}))
    throw BadFrameError(error);
  return value;
}

}  // namespace vyr
