// The robot command routes: lock, unlock, dispatchable, relocation confirm,
// pause and resume of a go-to-site, clearing a robot's errors, and pausing
// or resuming the robots in a block. None of them acts itself: each checks
// its request as far as its rule says, sets the request's "command" to the
// route's name and hands the request to the dispatcher's command queue.
#include <string>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "http/vehicle_rule.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;
using VehicleRule = VyrOrderAdapter::VehicleRule;

const char* const kDispatcher = "VyrDispatcher";
const char* const kSetOrderList = "setOrderList";

// {required, containerItems, timed, checkElements, lockCheck, elementLog}
const VehicleRule kTextNames{true, false, false, true, false, "element invalid"};
const VehicleRule kAnyElements{true, false, false, false, false, "element invalid"};
const VehicleRule kHeldRobots{true, false, false, true, true, "element not string"};

}  // namespace

void VyrOrderAdapter::robotCommand(Exchange& ex, const char* command, const VehicleRule& rule) {
  ex.postJson([&](json& request) {
    if (!checkVehicles(ex, request, rule)) return;
    handToDispatcher(ex, vyr::http::flatCommand(command, std::move(request)));
  });
}

void VyrOrderAdapter::PostLock(Exchange& ex) { robotCommand(ex, "lock", kTextNames); }

void VyrOrderAdapter::PostUnlock(Exchange& ex) { robotCommand(ex, "unlock", kAnyElements); }

void VyrOrderAdapter::PostDispatchable(Exchange& ex) {
  ex.postJson([&](json& request) {
    if (!checkVehicles(ex, request, kTextNames)) return;
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string()) {
      QLM_LOG_FN_RAW(error, ex.function(), "dispatchable type string not exist");
      return ex.replyError(400, Exchange::kBadMember, "type must be string");
    }
    handToDispatcher(ex, vyr::http::flatCommand("dispatchable", std::move(request)));
  });
}

void VyrOrderAdapter::PostReLocConfirm(Exchange& ex) { robotCommand(ex, "reLocConfirm", kHeldRobots); }

void VyrOrderAdapter::PostGotoSitePause(Exchange& ex) { robotCommand(ex, "gotoSitePause", kHeldRobots); }

void VyrOrderAdapter::PostGotoSiteResume(Exchange& ex) { robotCommand(ex, "gotoSiteResume", kHeldRobots); }

void VyrOrderAdapter::PostClearRobotAllError(Exchange& ex) {
  robotCommand(ex, "clearRobotAllError", kHeldRobots);
}

void VyrOrderAdapter::PostPauseRobotsInBlock(Exchange& ex) { forwardCommand(ex, "pauseRobotsInBlock"); }

void VyrOrderAdapter::PostResumeRobotsInBlock(Exchange& ex) { forwardCommand(ex, "resumeRobotsInBlock"); }

void VyrOrderAdapter::forwardCommand(Exchange& ex, const char* command) {
  // No access line and no reply of its own: a queued command is answered
  // with the server's default, 200 and an empty body; every failure (a
  // command the dispatcher could not store: 500) as plain text.
  std::string body;
  if (!ex.readBody(body)) return;
  ex.bodyLine(body);
  try {
    const std::string text = vyr::http::flatCommand(command, vyr::http::parseStrict(body));
    if (!ex.serviceAvailable(kDispatcher, kSetOrderList, true)) return;
    const std::string refused = callService<std::string>(kDispatcher, kSetOrderList, text);
    if (!refused.empty()) ex.replyText(Exchange::kStoreFailedStatus, refused);
  } catch (const std::exception& e) {
    QLM_LOG_FN_RAW(error, ex.function(), ex.name() + ": " + e.what());
    ex.replyText(400, Exchange::kParseErrorText);
  }
}
