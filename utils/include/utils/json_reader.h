// The one way outside input becomes JSON: every body that arrives over HTTP,
// WebSocket, a framed TCP port or the robot link, and every text a Lua
// script hands to a service, is read here. The size and the nesting depth
// are checked on the raw text before any document is built, so a hostile
// body costs one linear scan, never a deep recursion or a large tree.
//
//   nlohmann::json request;
//   std::string error;
//   if (!qlm::utils::json::read(body, request, error, {kMaxBody, 128})) reply(400, error);
//   QLM_LOG(debug, "body", qlm::utils::json::logPrefix(body));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qlm {
namespace utils {
namespace json {

struct Limits {
  // Longest text accepted, in bytes.
  size_t maxBytes = 16u << 20;
  // Deepest nesting of arrays and objects accepted (a flat object is 1).
  size_t maxDepth = 128;
};

// How much of an outside body a log line carries.
constexpr size_t kLogPrefixBytes = 1024;

// Reads `text` as one strict JSON value (no comments, nothing but white
// space after it, valid UTF-8 in strings). On success `out` holds the value
// and the result is true. Otherwise `out` is left untouched, `error` says
// why ("JSON text of N bytes is longer than M bytes", "JSON nested deeper
// than N levels", or the parser's own text) and the result is false.
bool read(std::string_view text, nlohmann::json& out, std::string& error, const Limits& limits = Limits());

// The deepest nesting of arrays and objects in `text`, counted outside
// strings; counting stops once it passes `stopAfter`.
size_t nestingDepth(std::string_view text, size_t stopAfter);

// `body` for a log line: whole when it has at most `limit` bytes, otherwise
// its first `limit` bytes (never cutting a UTF-8 sequence) followed by
// "... (N bytes)" with its full length.
std::string logPrefix(std::string_view body, size_t limit = kLogPrefixBytes);

}  // namespace json
}  // namespace utils
}  // namespace qlm
