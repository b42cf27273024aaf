// The status port of the JSON commands: "orderDetails" answers one order of
// the dispatcher's latest order status, "robotsStatus" the status of every
// robot built afresh from the latest robots-status message, with each
// robot's change record and the scene's digest.
#include <exception>
#include <string>
#include <unordered_map>

#include "core/param_log.h"
#include "core/service_registry.h"
#include "json_ports/json_command.h"
#include "robots_status.h"
#include "vyr_order_adapter.h"
#include "utils/json_reader.h"

namespace {

using nlohmann::json;
namespace pb = qlm::protocol::vyr;

const char* const kFunction = "VyrOrderAdapter::TCP_API_Status";
const char* const kOrderDetails = "orderDetails";
const char* const kDispatcher = "VyrDispatcher";
const char* const kSelectOrder = "selectOrder";
const char* const kRobotsStatus = "robotsStatus";

// The orders of the latest order status. A status that never came, or whose
// text is not JSON, holds no orders.
json ordersOf(const pb::Message_OrderStatus& status) {
  QLM_PARAM_LOG(debug, kFunction, status.orders());
  json orders = json::parse(status.orders(), nullptr, false);
  if (orders.is_discarded() || !orders.is_structured()) return json::array();
  return orders;
}

// The first order whose "id" is `id`; an empty object when none is.
// Elements without a text "id" are passed over.
json findOrder(const json& orders, const std::string& id) {
  for (const json& order : orders) {
    const auto it = order.is_object() ? order.find("id") : order.end();
    if (it == order.end() || !it->is_string()) continue;
    const std::string& orderId = it->get_ref<const std::string&>();
    QLM_PARAM_LOG(debug, kFunction, "order id: " + orderId);
    if (orderId == id) return order;
  }
  return json::object();
}

// An order the latest status does not show (an ended one, one from before a
// restart): the dispatcher's own details, from memory or its storage; an
// empty object when it knows none.
json dispatcherOrder(VyrOrderAdapter& plugin, const std::string& id) {
  qlm::core::BaseService* service = nullptr;
  if (qlm::core::ServiceRegistry::instance().find(kDispatcher, kSelectOrder, service) !=
      qlm::core::ServiceLookup::Found) {
    return json::object();
  }
  const std::string text = plugin.callService<std::string>(kDispatcher, kSelectOrder, id);
  json found = json::parse(text, nullptr, false);
  return found.is_object() ? found : json::object();
}

json basicInfoOf(const pb::Message_RobotStatus& s, const json& params) {
  using vyr::copyJsonKey;
  json info = json::object();
  for (const char* key : {"ip", "model", "version"}) copyJsonKey(params, key, info);
  info["current_map"] = s.current_map();
  for (const char* key : {"dsp_version", "robot_note"}) copyJsonKey(params, key, info);
  return info;
}

json reportOf(const pb::Message_RobotStatus& s, const json& params, const json& lockInfo) {
  using vyr::copyJsonKey;
  using vyr::roundTo;
  json report = json::object();
  report["received_on"] = vyr::messageToJson(s.header());
  for (const char* key : {"emergency", "soft_emc", "brake", "fatals", "errors", "warnings"}) {
    copyJsonKey(params, key, report);
  }
  vyr::poseAndMotionToJson(s, params, report);
  const auto& moves = s.moves_status();
  const auto& battery = s.battery();
  for (const char* key : {"odo", "time", "total_time"}) copyJsonKey(params, key, report);
  report["blocked"] = moves.blocked();
  if (moves.blocked()) report["block_reason"] = moves.block_reason();
  report["voltage"] = roundTo(battery.charge_voltage(), 3);
  report["current"] = roundTo(battery.charge_current(), 3);
  for (const char* key : {"fork", "roller", "jack"}) copyJsonKey(params, key, report);
  report["DO"] = vyr::ioNodes(s.do_());
  report["DI"] = vyr::ioNodes(s.di());
  report["requestVoltage"] = roundTo(battery.max_charge_voltage(), 3);
  report["requestCurrent"] = roundTo(battery.max_charge_current(), 3);
  report["charging"] = battery.is_charging();
  report["current_map"] = s.current_map();
  report["current_map_md5"] = s.current_map_md5();
  report["lock_info"] = lockInfo;
  report["reloc_status"] = s.reloc_status();
  return report;
}

json chassisOf(const qlm::protocol::Message_MoveStatus& moves) {
  const auto& shape = moves.robot_shape();
  return {{"shape", shape.shape()}, {"head", shape.head()},     {"tail", shape.tail()},
          {"width", shape.width()}, {"radius", shape.radius()}};
}

// One robot of the "robotsStatus" reply. The fleet server does not judge
// dispatchability on this port: "dispatchable" is always false.
json robotOf(const pb::Message_RobotStatus& s, const std::unordered_map<std::string, json>& changes) {
  json params = json::object();
  vyr::robotParamsToJson(s, params);
  const json lockInfo = vyr::messageToJson(s.lock_info());
  json robot = json::object();
  vyr::copyJsonKey(params, "vehicle_id", robot);
  robot["uuid"] = s.uuid();
  robot["basic_info"] = basicInfoOf(s, params);
  robot["qlm_report"] = reportOf(s, params, lockInfo);
  robot["lock_info"] = lockInfo;
  robot["dispatchable"] = false;
  robot["chassis"] = chassisOf(s.moves_status());
  robot["connection_status"] = s.connection_status();
  const auto it = changes.find(s.uuid());
  robot["changes"] = it != changes.end() ? it->second : json::object();
  return robot;
}

}  // namespace

void VyrOrderAdapter::TCP_API_Status(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                     std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server) {
  vyr::TcpRequest reply(kFunction, "status", body, std::move(connection), std::move(header), std::move(server));
  try {
    const json request = vyr::parseCommandJson(body.data(), body.size());
    std::string command;
    if (!vyr::readCommand(request, reply, command)) return;
    json answer = {{"command", command}};
    if (command == kOrderDetails) {
      const auto id = request.find("id");
      if (id == request.end() || !id->is_string()) {
        reply.error(vyr::kNoIdCode, vyr::kNoIdText);
        return;
      }
      QLM_PARAM_LOG(debug, kFunction, "TCP orderDetails id: " + qlm::utils::json::logPrefix(id->get<std::string>()));
      pb::Message_OrderStatus status;
      getSubscriberData(status);
      answer["body"] = findOrder(ordersOf(status), id->get<std::string>());
      if (answer["body"].empty()) answer["body"] = dispatcherOrder(*this, id->get<std::string>());
    } else if (command == kRobotsStatus) {
      pb::Message_RobotsStatus robots;
      getSubscriberData(robots);
      const auto changes = changeRecords();
      json report = json::array();
      for (const auto& s : robots.robots_status()) report.push_back(robotOf(s, changes));
      answer["report"] = std::move(report);
      answer["scene_md5"] = sceneMd5();
    } else {
      reply.paramError(vyr::kUnknownCommandCode, vyr::kUnknownCommandText);
      return;
    }
    reply.json(answer);
  } catch (const std::exception& e) {
    QLM_PARAM_LOG(error, kFunction, std::string("request refused: ") + e.what());
    reply.error(vyr::kNotJsonCode, e.what());
  }
}
