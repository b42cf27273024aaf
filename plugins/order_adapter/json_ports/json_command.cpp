// Reading a JSON command port's request (see json_command.h).
#include "json_ports/json_command.h"

#include <stdexcept>
#include <string_view>

#include "utils/json_reader.h"

namespace vyr {

nlohmann::json parseCommandJson(const uint8_t* data, size_t size) {
  // Null is what readCommand answers with 404, so an empty body does not count as a parse error.
  if (size == 0) return nullptr;
  nlohmann::json request;
  std::string error;
  if (!qlm::utils::json::read(std::string_view(reinterpret_cast<const char*>(data), size), request, error,
                              {size, kMaxCommandDepth})) {
    // Carries the reader's text to the port handlers, whose catch blocks send it with code 400.
    throw std::runtime_error(error);
  }
  return request;
}

bool readCommand(const nlohmann::json& request, TcpRequest& reply, std::string& command) {
  // empty() is false for text and numbers, so a body of "" or 0 falls through to the 405 below.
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
  // An empty text passes as a command; the caller decides which names it knows.
  command = it->get<std::string>();
  return true;
}

}  // namespace vyr
