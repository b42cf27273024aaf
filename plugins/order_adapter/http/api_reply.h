// The texts the order interface's HTTP routes write: the compact JSON form
// of every reply and command text, the `create_on` time of the reply
// envelope, and the two forms of the command text handed to the
// dispatcher's command queue. The envelope itself (makeCodeMessage,
// setJsonResponse) belongs to VyrOrderAdapter.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace vyr {
namespace http {

// Compact JSON: no white space, members in ascending byte order, text
// outside ASCII as UTF-8; bytes that are not valid UTF-8 (robot or stored
// data) are written as U+FFFD instead of failing the reply.
std::string compact(const nlohmann::json& value);

// `create_on` of the moment: local time "YYYY-MM-DD hh:mm:ss.mmmZ" (the Z
// stands although the time is local).
std::string createOnText(std::chrono::system_clock::time_point moment);

// The command texts of the dispatcher's queue. Wrapped: {"body": request,
// "command": name}. Flat: the request object with its "command" set to the
// name (null becomes {"command": name}); a request that is neither an
// object nor null raises nlohmann::json::type_error.
std::string wrappedCommand(const char* name, nlohmann::json request);
std::string flatCommand(const char* name, nlohmann::json request);

}  // namespace http
}  // namespace vyr
