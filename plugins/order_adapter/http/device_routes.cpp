// The device routes: doors opened and closed, lifts sent to an area, doors
// and lifts taken out of and back into service, call terminals read and
// written, the latest door, lift and terminal status, and the dispatcher's
// block groups acquired, released and asked about. The order interface
// drives no device itself: every request ends in a service of the
// dispatcher or of the device proxy.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "robots_status.h"
#include "vyr/device_status.pb.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kDispatcher = "VyrDispatcher";
const char* const kProxy = "VyrProxy";
const char* const kCallTerminal = "CallTerminal";
const char* const kNoAddress = "doesn't have address and functionCode or address and functionCode are not int";
const char* const kNoValue = "doesn't have value or value is not a int";

// A JSON number read as a signed 32-bit integer, its fraction cut off;
// false for anything else and for numbers outside that range.
bool int32Of(const json& value, int32_t& out) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out = static_cast<int32_t>(u);
      return true;
    }
    const int64_t i = value.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(i);
    return true;
  }
  if (!value.is_number_float()) return false;
  const double d = std::trunc(value.get<double>());
  if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) return false;
  out = static_cast<int32_t>(d);
  return true;
}

// A text member of an object; false when absent or not text.
bool textOf(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A member read as a signed 32-bit integer: any number for "number"
// members, JSON integers only for "integer" members.
bool int32Member(const json& object, const char* key, bool integerOnly, int32_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || (integerOnly && !it->is_number_integer())) return false;
  return int32Of(*it, out);
}

// The call-terminal arguments of a request's "type"; `refusal` names what
// was missing when the result is false ("type is invalid" for an unknown type).
struct TerminalCall {
  int32_t runMode = 1;  // 1 read, 2 write
  int32_t value = 0;
  int32_t address = -1;
  int32_t addressType = -1;
};

bool terminalCall(const json& request, const std::string& type, TerminalCall& call, const char*& refusal) {
  const bool read = type == "read" || type == "readAddr";
  const bool byAddress = type == "readAddr" || type == "writeAddr";
  if (!read && type != "write" && type != "writeAddr") {
    refusal = "type is invalid";
    return false;
  }
  if (byAddress && !(int32Member(request, "address", false, call.address) &&
                     int32Member(request, "functionCode", false, call.addressType))) {
    refusal = kNoAddress;
    return false;
  }
  if (!read) {
    call.runMode = 2;
    if (!int32Member(request, "value", true, call.value)) {
      refusal = kNoValue;
      return false;
    }
  }
  return true;
}

// One checked entry of /callDoor or /callLift.
struct DeviceCall {
  std::string name;
  int32_t state = 0;        // doors: 1 open, 0 close
  std::string targetArea;   // lifts
};

}  // namespace

void VyrOrderAdapter::PostCallDoor(Exchange& ex) { callDevices(ex, true); }

void VyrOrderAdapter::PostCallLift(Exchange& ex) { callDevices(ex, false); }

void VyrOrderAdapter::callDevices(Exchange& ex, bool doors) {
  const std::string route = doors ? "callDoor" : "callLift";
  ex.postJson([&](json& request) {
    if (!request.is_array()) {
      QLM_LOG_FN_RAW(error, ex.function(), route + " array not exist");
      return ex.replyError(400, Exchange::kBadMember, "data must be json array");
    }
    // Every entry is checked before any is handed on, so that a refused
    // request leaves no device half commanded.
    std::vector<DeviceCall> calls;
    for (const json& entry : request) {
      DeviceCall call;
      const bool formed = entry.is_object() && textOf(entry, "name", call.name) &&
                          (doors ? entry.contains("state") && int32Of(entry["state"], call.state)
                                 : textOf(entry, "target_area", call.targetArea));
      if (!formed) {
        QLM_LOG_FN_RAW(error, ex.function(), route + " data format error");
        return ex.replyError(400, Exchange::kBadMember, vyr::http::compact(entry) + " format error");
      }
      if (doors && call.state != 0 && call.state != 1) {
        QLM_LOG_FN_RAW(error, ex.function(), "callDoor state not supported: " + std::to_string(call.state));
        return ex.replyError(400, Exchange::kNotFound, "state not supported");
      }
      calls.push_back(std::move(call));
    }
    if (doors) {
      if (!ex.serviceAvailable(kDispatcher, "openDoor") || !ex.serviceAvailable(kDispatcher, "closeDoor")) return;
    } else if (!ex.serviceAvailable(kDispatcher, "controlLift")) {
      return;
    }
    for (const DeviceCall& call : calls) {
      if (doors) {
        QLM_LOG_FN(info, ex.function(), "callDoorData", call.name, call.state);
        callService(kDispatcher, call.state == 1 ? "openDoor" : "closeDoor", call.name);
      } else {
        QLM_LOG_FN(info, ex.function(), "callLiftData", call.name, call.targetArea);
        callService(kDispatcher, "controlLift", call.name, call.targetArea);
      }
    }
    ex.reply();
  });
}

void VyrOrderAdapter::PostDisableDoor(Exchange& ex) { disableDevices(ex, true); }

void VyrOrderAdapter::PostDisableLift(Exchange& ex) { disableDevices(ex, false); }

void VyrOrderAdapter::disableDevices(Exchange& ex, bool doors) {
  const std::string route = doors ? "disableDoor" : "disableLift";
  ex.postJson([&](json& request) {
    const auto names = request.is_object() ? request.find("names") : request.end();
    if (!request.is_object() || names == request.end() || !names->is_array()) {
      QLM_LOG_FN_RAW(error, ex.function(), route + " names array not exist");
      return ex.replyError(400, Exchange::kBadMember, "names array not exist");
    }
    for (const json& name : *names) {
      if (!name.is_string()) {
        QLM_LOG_FN_RAW(error, ex.function(), route + " names element invalid");
        return ex.replyError(400, Exchange::kBadMember, "names array invalid");
      }
    }
    const auto disabled = request.find("disabled");
    if (disabled == request.end() || !disabled->is_boolean()) {
      QLM_LOG_FN_RAW(error, ex.function(), route + " disabled error");
      return ex.replyError(400, Exchange::kBadMember, "disabled invalid");
    }
    const bool off = disabled->get<bool>();
    const std::string service = std::string(off ? "forbidden" : "recovery") + (doors ? "Door" : "Lift");
    if (!ex.serviceAvailable(kDispatcher, service)) return;
    const std::string tag = route + "Data";
    for (const json& name : *names) {
      QLM_LOG_FN(info, ex.function(), tag, name.get<std::string>(), off);
      callService(kDispatcher, service, name.get<std::string>());
    }
    ex.reply();
  });
}

void VyrOrderAdapter::PostCallTerminal(Exchange& ex) {
  ex.postJson([&](json& request) {
    std::string id;
    std::string type;
    if (!request.is_object() || !textOf(request, "id", id) || !textOf(request, "type", type)) {
      return ex.replyError(400, Exchange::kBadMember, "json format invalid");
    }
    TerminalCall call;
    const char* refusal = nullptr;
    if (!terminalCall(request, type, call, refusal)) return ex.replyError(400, Exchange::kBadMember, refusal);
    QLM_LOG_FN_RAW(info, ex.function(), "callTerminal " + type + ": " + id);
    // A call that cannot be made is not answered as a value read.
    if (!ex.serviceAvailable(kProxy, kCallTerminal)) return;
    const int64_t start = vyr::http::steadyNowNs();
    const int32_t status = callService<int32_t>(kProxy, kCallTerminal, id, call.runMode, call.value, call.address,
                                                call.addressType);
    QLM_LOG_FN(debug, ex.function(), "CallTerminalCost", (vyr::http::steadyNowNs() - start) / 1000000, id, status);
    ex.reply(json{{"id", id}, {"type", type}, {"status", status}});
  });
}

bool VyrOrderAdapter::mergeDeviceStatus(Exchange& ex, const std::vector<std::string>& kinds, json& data) {
  for (const std::string& kind : kinds) {
    json status;
    if (kind == "lifts") {
      qlm::protocol::vyr::Message_LiftsStatus message;
      getSubscriberData(message);
      status = vyr::messageToJson(message);
    } else if (kind == "doors") {
      qlm::protocol::vyr::Message_DoorsStatus message;
      getSubscriberData(message);
      status = vyr::messageToJson(message);
    } else if (kind == "terminals") {
      qlm::protocol::vyr::Message_TerminalsStatus message;
      getSubscriberData(message);
      status = vyr::messageToJson(message);
    } else {
      ex.replyError(400, Exchange::kNotFound, "don't support device " + kind);
      return false;
    }
    data.merge_patch(status);
  }
  return true;
}

std::vector<std::string> VyrOrderAdapter::deviceKinds(const std::string& list) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, list, boost::algorithm::is_any_of(","));
  std::vector<std::string> kinds;
  for (std::string& piece : pieces) {
    if (std::find(kinds.begin(), kinds.end(), piece) == kinds.end()) kinds.push_back(std::move(piece));
  }
  return kinds;
}

void VyrOrderAdapter::GetDevicesDetails(Exchange& ex) {
  ex.accessLine();
  std::vector<std::string> kinds;
  if (ex.request().has_param("devices")) {
    kinds = deviceKinds(ex.request().get_param_value("devices"));
    QLM_LOG_FN_RAW(info, ex.function(), "devicesDetails: [" + boost::algorithm::join(kinds, ",") + "]");
  } else {
    QLM_LOG_FN_RAW(info, ex.function(), "devicesDetails: All");
    kinds = {"lifts", "doors", "terminals"};
  }
  json data = json::object();
  if (mergeDeviceStatus(ex, kinds, data)) ex.reply(std::move(data));
}

void VyrOrderAdapter::PostGetBlockGroup(Exchange& ex) { blockGroupCall(ex, "getBlockGroup"); }

void VyrOrderAdapter::PostReleaseBlockGroup(Exchange& ex) { blockGroupCall(ex, "releaseBlockGroup"); }

void VyrOrderAdapter::PostBlockGroupStatus(Exchange& ex) { blockGroupCall(ex, "blockGroupStatus"); }

namespace {

// The dispatcher takes "blockGroup" as an array of names, the empty array
// meaning every group. Callers may also leave it out, send null, or name a
// single group as a text: those forms become the array. True when the
// request was changed.
bool blockGroupsAsArray(json& request) {
  if (!request.is_object()) return false;
  const auto groups = request.find("blockGroup");
  if (groups == request.end() || groups->is_null()) {
    request["blockGroup"] = json::array();
    return true;
  }
  if (groups->is_string()) {
    *groups = json::array({*groups});
    return true;
  }
  return false;
}

}  // namespace

void VyrOrderAdapter::blockGroupCall(Exchange& ex, const char* service) {
  // No access line; the body goes to the dispatcher as received (but for
  // the form of "blockGroup") and its answer comes back as it is. Failures
  // are plain text.
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  try {
    json request = vyr::http::parseStrict(body);
    if (blockGroupsAsArray(request)) body = vyr::http::compact(request);
  } catch (const std::exception& e) {
    QLM_LOG_FN_RAW(error, ex.function(), ex.name() + ": " + e.what());
    return ex.replyText(400, Exchange::kParseErrorText);
  }
  if (!ex.serviceAvailable(kDispatcher, service, true)) return;
  ex.replyJsonText(callService<std::string>(kDispatcher, service, body));
}
