// The order command routes: a new order, added blocks, and the commands on
// existing orders. Each checks the request as far as the route requires,
// turns it into a command text and hands it to the dispatcher's command
// queue ("VyrDispatcher" service "setOrderList"); the reply says that the
// command was stored and queued, not what became of it, or, with 500 and
// code 50004, that the dispatcher could not store it.
#include <string>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "http/vehicle_rule.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kDispatcher = "VyrDispatcher";
const char* const kSetOrderList = "setOrderList";

const char* const kNoId = "doesn't contain id or id is not a string";
const char* const kVehiclesNotArray = "vehicles must be array";
const char* const kVehiclesInvalid = "vehicles array invalid";

}  // namespace

namespace {

using VehicleRule = VyrOrderAdapter::VehicleRule;

const VehicleRule kTerminate{false, false, true};
const VehicleRule kManualFinished{true, true, true};
const VehicleRule kRedoFailedOrder{true, false, false};

// The robot named by one element of `vehicles`; false for an element of a
// kind the rule does not accept.
bool robotName(const json& element, const VehicleRule& rule, std::string& name) {
  if (element.is_string()) {
    name = element.get<std::string>();
    return true;
  }
  if (!rule.containerItems || !element.is_object()) return false;
  const auto robot = element.find("name");
  const auto container = element.find("containerName");
  if (robot == element.end() || !robot->is_string() || container == element.end() || !container->is_string()) {
    return false;
  }
  name = robot->get<std::string>();
  return true;
}

}  // namespace

bool VyrOrderAdapter::handToDispatcher(Exchange& ex, const std::string& command) {
  if (!ex.serviceAvailable(kDispatcher, kSetOrderList)) return false;
  // An empty answer: stored and queued; otherwise why it could not be stored.
  const std::string refused = callService<std::string>(kDispatcher, kSetOrderList, command);
  if (!refused.empty()) {
    ex.replyError(Exchange::kStoreFailedStatus, Exchange::kStoreFailed, refused);
    return false;
  }
  ex.reply();
  return true;
}

bool VyrOrderAdapter::checkVehicles(Exchange& ex, const json& request, const VehicleRule& rule) {
  const json* vehicles = nullptr;
  if (request.is_object()) {
    const auto it = request.find("vehicles");
    if (it != request.end()) vehicles = &*it;
  }
  if (!vehicles && !rule.required) return true;
  if (!vehicles || !vehicles->is_array()) {
    QLM_LOG_FN_RAW(error, ex.function(), ex.name() + " vehicles array not exist");
    ex.replyError(400, Exchange::kBadMember, kVehiclesNotArray);
    return false;
  }
  // The first element that fails decides; the ones after it are not looked at.
  if (!rule.checkElements) return true;
  for (const json& element : *vehicles) {
    std::string name;
    if (!robotName(element, rule, name)) {
      QLM_LOG_FN_RAW(error, ex.function(), ex.name() + " vehicles " + rule.elementLog);
      ex.replyError(400, Exchange::kBadMember, kVehiclesInvalid);
      return false;
    }
    if (rule.lockCheck && lockCheck(name) != 0) {
      QLM_LOG_FN_RAW(error, ex.function(), ex.name() + " vehicles " + name + " not locked");
      ex.replyError(406, Exchange::kRefused, "vehicle " + name + " not locked");
      return false;
    }
  }
  return true;
}

void VyrOrderAdapter::PostSetOrder(Exchange& ex) {
  ex.postJson([&](json& request) {
    const auto id = request.is_object() ? request.find("id") : request.end();
    if (!request.is_object() || id == request.end() || !id->is_string()) {
      return ex.replyError(400, Exchange::kBadMember, kNoId);
    }
    handToDispatcher(ex, vyr::http::wrappedCommand("setOrder", std::move(request)));
  });
}

void VyrOrderAdapter::PostAddBlocks(Exchange& ex) {
  ex.postJson([&](json& request) { handToDispatcher(ex, vyr::http::wrappedCommand("addBlocks", std::move(request))); });
}

void VyrOrderAdapter::PostMarkComplete(Exchange& ex) {
  ex.postJson([&](json& request) { handToDispatcher(ex, vyr::http::flatCommand("markComplete", std::move(request))); });
}

void VyrOrderAdapter::PostTerminate(Exchange& ex) { robotOrderCommand(ex, "terminate", kTerminate); }

void VyrOrderAdapter::PostManualFinished(Exchange& ex) { robotOrderCommand(ex, "manualFinished", kManualFinished); }

void VyrOrderAdapter::PostRedoFailedOrder(Exchange& ex) {
  robotOrderCommand(ex, "redoFailedOrder", kRedoFailedOrder);
}

void VyrOrderAdapter::robotOrderCommand(Exchange& ex, const char* command, const VehicleRule& rule) {
  // Timed: after the reply that queued the command and after 50000, not
  // after a refusal of the robots.
  const Exchange::Outcome outcome = ex.postJson([&](json& request) {
    if (!checkVehicles(ex, request, rule)) return;
    if (handToDispatcher(ex, vyr::http::flatCommand(command, std::move(request))) && rule.timed) ex.timingLine();
  });
  if (outcome == Exchange::Outcome::Failed && rule.timed) ex.timingLine();
}
