// What the order interface's three JSON command ports share: the reply codes
// and texts, reading a request body as JSON, and the check that a request
// names a command. The handlers themselves are members of VyrOrderAdapter
// (status_api.cpp, order_api.cpp, config_api.cpp); their replies go out
// through vyr::TcpRequest, on the connection that asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tcp/tcp_request.h"

namespace vyr {

// Error replies ({"err_msg":text,"ret_code":code}).
constexpr uint16_t kNoCommandCode = 404;
constexpr const char* kNoCommandText = "no command";
constexpr uint16_t kCommandNotTextCode = 405;
constexpr const char* kCommandNotTextText = "no command or command is not string";
constexpr uint16_t kNoIdCode = 404;
constexpr const char* kNoIdText = "no id or id is not string";
// Spelled so: clients compare the text.
constexpr uint16_t kUnknownCommandCode = 403;
constexpr const char* kUnknownCommandText = "unknow command";
// A body that is not JSON: the parser's own text.
constexpr uint16_t kNotJsonCode = 400;
constexpr uint16_t kDispatcherMissingCode = 503;
constexpr const char* kDispatcherMissingText = "VyrDispatcher.setOrderList not available";
// The dispatcher could not store the command: its text says why.
constexpr uint16_t kStoreFailedCode = 500;
constexpr uint16_t kSceneRefusedCode = 406;
constexpr const char* kSceneRefusedText = "scene data wrong";
constexpr uint16_t kNoSceneCode = 404;
constexpr const char* kNoSceneText = "scene not exist";

// The deepest nesting of arrays and objects a request may have. Far beyond
// any order; deeper bodies are refused before anything walks them
// recursively.
constexpr size_t kMaxCommandDepth = 128;

// Parses `size` bytes at `data` as strict JSON (no comments, nothing after
// the value); no bytes give null. Throws std::exception with the parser's
// text for anything that is not JSON or is nested deeper than
// kMaxCommandDepth.
nlohmann::json parseCommandJson(const uint8_t* data, size_t size);

// The command of a parsed request. Answers 404 "no command" for null, {} and
// [], 405 "no command or command is not string" when there is no text member
// "command", and returns false; true with the text in `command` otherwise.
bool readCommand(const nlohmann::json& request, TcpRequest& reply, std::string& command);

}  // namespace vyr
