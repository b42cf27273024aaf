// Reading a JSON command port's request (see json_command.h).
#include "json_ports/json_command.h"

#include <stdexcept>

namespace vyr {

nlohmann::json parseCommandJson(const uint8_t* data, size_t size) {
  if (size == 0) return nullptr;
  // `depth` counts the containers that enclose the one now starting.
  const auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxCommandDepth) {
      throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxCommandDepth) + " levels");
    }
    return true;
  };
  return nlohmann::json::parse(data, data + size, bounded, true, false);
}

bool readCommand(const nlohmann::json& request, TcpRequest& reply, std::string& command) {
  if (request.empty()) {
    reply.error(kNoCommandCode, kNoCommandText);
    return false;
  }
  if (!request.is_object()) {
    reply.error(kCommandNotTextCode, kCommandNotTextText);
    return false;
  }
  const auto it = request.find("command");
  if (it == request.end() || !it->is_string()) {
    reply.error(kCommandNotTextCode, kCommandNotTextText);
    return false;
  }
  command = it->get<std::string>();
  return true;
}

}  // namespace vyr
