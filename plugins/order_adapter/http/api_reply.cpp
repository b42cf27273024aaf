// The reply envelope of the order interface's HTTP routes and the texts
// they write (see api_reply.h and VyrOrderAdapter's reply operations).
#include "http/api_reply.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>

#include "vyr_order_adapter.h"

namespace vyr {
namespace http {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string createOnText(std::chrono::system_clock::time_point moment) {
  // Ticks of 100 ns since 1970, then whole seconds and the milliseconds
  // left over.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const int64_t ticks = std::chrono::duration_cast<Ticks>(moment.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  const int millis = static_cast<int>(ticks / 10000 - static_cast<int64_t>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[40];
  const size_t n = std::strftime(date, sizeof date, "%F %T.", &local);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", millis);
  return std::string(date, n) + ms + "Z";
}

std::string wrappedCommand(const char* name, nlohmann::json request) {
  nlohmann::json command = nlohmann::json::object();
  command["body"] = std::move(request);
  command["command"] = name;
  return compact(command);
}

std::string flatCommand(const char* name, nlohmann::json request) {
  request["command"] = name;
  return compact(request);
}

}  // namespace http
}  // namespace vyr

std::string VyrOrderAdapter::makeCreateOnTime() { return vyr::http::createOnText(std::chrono::system_clock::now()); }

std::string VyrOrderAdapter::makeCodeMessage(int32_t code, const std::string& msg) {
  return vyr::http::compact(nlohmann::json{{"code", code}, {"create_on", makeCreateOnTime()}, {"msg", msg}});
}

void VyrOrderAdapter::setJsonResponse(httplib::Response& response, nlohmann::json data, std::string envelope,
                                      int32_t status) {
  if (envelope.empty()) envelope = makeCodeMessage(0, "ok");
  if (!data.is_object()) data = nlohmann::json::object();
  // The envelope's members win over the data's of the same name.
  data.merge_patch(nlohmann::json::parse(envelope));
  response.status = status;
  response.set_content(vyr::http::compact(data), "application/json");
}
