// The orders the dispatcher makes itself: charge, park and movable park
// orders for one robot.
#include <string>

#include "orders/order_ids.h"
#include "orders/order_manager.h"
#include "utils/logger/logger.h"

using nlohmann::json;

namespace {

const char* const kChargeTag = "generateChargeOrder";

json block(const std::string& location) { return {{"blockId", newUuid()}, {"location", location}}; }

json block(const std::string& location, const char* operation) {
  json out = block(location);
  out["operation"] = operation;
  return out;
}

json newOrderBody(const std::string& robot) {
  return {{"id", newUuid()}, {"priority", 1}, {"vehicle", robot}, {"complete", true}, {"blocks", json::array()}};
}

// Builds the order once, which stores it and its blocks and adds the keys the
// construction adds to the body (the object itself is not kept), and puts
// the body into the result.
json& storeAsBody(json& result, json body, ChargeType type) {
  RobotOrder stored(body, type);
  result["body"] = std::move(body);
  return result;
}

// A park order of one step without operation.
json& parkOrder(json& result, const char* command, const std::string& location, const std::string& robot) {
  result = nullptr;
  result["command"] = command;
  json body = newOrderBody(robot);
  body["blocks"].push_back(block(location));
  return storeAsBody(result, std::move(body), ChargeType::PARK);
}

}  // namespace

void OrderManager::appendSupportBlock(json& body, const std::string& chargePoint, const std::string& robot) const {
  std::string group;
  if (!dispatcher || !dispatcher->robotGroup(robot, group)) {
    QLM_LOG(debug, kChargeTag, "failed", 0, robot);
    return;
  }
  const qlm::algorithm::TopoGraph* topology = dispatcher->groupTopology(group);
  if (!topology) {
    QLM_LOG(debug, kChargeTag, "failed", 1, group);
    return;
  }
  auto point = topology->nameIds.find(chargePoint);
  if (point == topology->nameIds.end()) {
    QLM_LOG(debug, kChargeTag, "failed", 2, chargePoint);
    return;
  }
  const int32_t pointId = point->second;
  const qlm::algorithm::Landmark charger = dispatcher->robotLandmark(robot, pointId);
  if (charger.neighbours.size() != 1) {
    QLM_LOG(debug, kChargeTag, "is not a leaf charge point", pointId, charger.name);
    return;
  }
  const qlm::algorithm::Landmark linked = dispatcher->robotLandmark(robot, charger.neighbours.front());
  // A neighbour missing from the robot's current map would make a step to
  // nowhere, which fails the whole charge order.
  if (linked.id < 0 || linked.name.empty()) {
    QLM_LOG(debug, kChargeTag, "failed", 3, charger.neighbours.front());
    return;
  }
  body["blocks"].push_back(block(linked.name, "Wait"));
  QLM_LOG(debug, kChargeTag, "make support block", robot, group, chargePoint, pointId, charger.name, linked.name);
}

json& OrderManager::generateChargeOrder(json& result, const std::string& chargePoint, const std::string& robot,
                                        ChargeType type) {
  result = nullptr;
  if (type == ChargeType::CHARGENEED)
    result["command"] = "ChargeNeed";
  else if (type == ChargeType::CHARGEONLY)
    result["command"] = "ChargeOnly";
  json body = newOrderBody(robot);
  appendSupportBlock(body, chargePoint, robot);
  body["blocks"].push_back(block(chargePoint, "Charge"));
  return storeAsBody(result, std::move(body), type);
}

json& OrderManager::generateParkOrder(json& result, const std::string& parkPoint, const std::string& robot) {
  return parkOrder(result, "autoPark", parkPoint, robot);
}

json& OrderManager::generateMovableParkOrder(json& result, const std::string& robot) {
  return parkOrder(result, "MovablePark", kMapfMovableTarget, robot);
}
