// Simple orders: construction from a request, the load and unload order
// commands, the state rule, the unload-back and the stored record.
#include "orders/simple_order.h"

#include "orders/order_time.h"
#include "orders/poster.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"

using nlohmann::json;
using qlm::utils::db::dispatcherStorage;

namespace {
const char* const kSetOrderCommand = "setOrder";
const char* const kLoadSuffix = "_load";
const char* const kUnloadSuffix = "_unload";
const char* const kUnloadBackSuffix = "_unload_back";
const char* const kBlockSuffix = "_block";
const char* const kGoodsSuffix = "_goodsId";
}  // namespace

SimpleOrder::SimpleOrder() = default;
SimpleOrder::~SimpleOrder() = default;

// A missing id throws, and so does a poster name that is not a text. The order is published at the
// end because the poster reads orderJson and statePoster from this object. This happens before
// generateOrders has built the two commands.
SimpleOrder::SimpleOrder(const json& request) {
  receiveTicks = nowTicks();
  orderJson = request;
  state = ORDERSTATE::TOBEDISPATCHED;
  orderJson["state"] = orderStateToString(state);
  id = request.at("id").get<std::string>();
  auto groupIt = request.find("group");
  if (groupIt != request.end() && groupIt->is_string()) group = groupIt->get<std::string>();
  auto vehicleIt = request.find("vehicle");
  if (vehicleIt != request.end() && vehicleIt->is_string()) vehicle = vehicleIt->get<std::string>();
  auto priorityIt = request.find("priority");
  if (priorityIt != request.end() && priorityIt->is_number_integer()) priority = priorityIt->get<int32_t>();
  auto loadPostIt = request.find("loadPostAction");
  if (loadPostIt != request.end()) loadPostAction = *loadPostIt;
  auto unloadPostIt = request.find("unloadPostAction");
  if (unloadPostIt != request.end()) unloadPostAction = *unloadPostIt;
  auto posterIt = request.find("statePoster");
  if (posterIt != request.end()) statePoster = posterIt->get<std::string>();
  Poster::instance().publishNewState(id, state, nullptr, this);
}

// The command holds a single block and is marked complete, since no more blocks will follow. Order
// id "A7_load" gives block id "A7_load_block". The vehicle, group, priority and goods id come from
// the fields, so these must be set first.
json SimpleOrder::orderCommand(const std::string& orderId, const std::string& location, const std::string& binTask,
                               const json& postAction) const {
  json block = {{"blockId", orderId + kBlockSuffix},
                {"location", location},
                {"goodsId", goodsId},
                {"binTask", binTask},
                {"postAction", postAction}};
  json body = {{"id", orderId},     {"vehicle", vehicle},
               {"group", group},    {"joinable", true},
               {"blocks", json::array({block})},
               {"complete", true},  {"priority", priority}};
  return {{"body", std::move(body)}, {"command", kSetOrderCommand}};
}

void SimpleOrder::generateOrders(const std::string& loadBinTask, const std::string& unloadBinTask) {
  // Both locations are read before anything changes, so a missing one throws and leaves the order
  // as it was.
  const std::string fromLoc = orderJson.at("fromLoc").get<std::string>();
  const std::string toLoc = orderJson.at("toLoc").get<std::string>();
  goodsId = id + kGoodsSuffix;
  auto goodsIt = orderJson.find("goodsId");
  if (goodsIt != orderJson.end()) {
    const std::string given = goodsIt->get<std::string>();
    // An empty text or a single space counts as not given; order "A7" then uses "A7_goodsId". This
    // is settled before the commands are built because both carry the goods id.
    if (!given.empty() && given != " ") goodsId = given;
  }

  loadOrder = orderCommand(id + kLoadSuffix, fromLoc, loadBinTask, loadPostAction);
  QLM_LOG(info, "LoadOrder", loadOrder.dump());
  loadOrderId = id + kLoadSuffix;
  // Before save() there is no record to update; save() then writes the ids as part of the whole
  // record.
  if (stored) dispatcherStorage().setSimpleOrderLoadOrderId(id, loadOrderId);

  unloadOrder = orderCommand(id + kUnloadSuffix, toLoc, unloadBinTask, unloadPostAction);
  QLM_LOG(info, "UnloadOrder", unloadOrder.dump());
  unloadOrderId = id + kUnloadSuffix;
  if (stored) dispatcherStorage().setSimpleOrderUnloadOrderId(id, unloadOrderId);
}

// The current fields replace what the request said, so a vehicle assigned later is shown in place
// of the requested one.
json SimpleOrder::getJSON() const {
  json out = orderJson;
  out["loadOrderId"] = loadOrderId;
  out["unloadOrderId"] = unloadOrderId;
  out["vehicle"] = vehicle;
  out["goodsId"] = goodsId;
  out["containerName"] = containerName;
  out["createTime"] = static_cast<uint64_t>(createTime);
  out["terminalTime"] = static_cast<uint64_t>(terminalTime);
  getMessagesJSON(out);
  return out;
}

// Keeps the same rule as robot orders: a final state stays, and a repeated state does nothing.
void SimpleOrder::setOrderState(ORDERSTATE newState) {
  if (isFinalState(state)) {
    QLM_LOG(debug, id, "terminateAlready", orderStateToString(state));
    return;
  }
  if (newState == state) return;
  state = newState;
  // The JSON must follow before the two calls below, because the storage gets it as an argument
  // and the poster sends a copy of it.
  orderJson["state"] = orderStateToString(state);
  if (stored) dispatcherStorage().setSimpleOrderState(id, orderStateToString(state), orderJson);
  if (!statePoster.empty()) Poster::instance().publishNewState(id, state, nullptr, this);
}

void SimpleOrder::terminate() { setOrderState(ORDERSTATE::STOPPED); }

// The first call keeps the simple order going and turns its unload order into one that brings the
// goods back to the load location. A second call, with the goods already on their way back, stops
// the simple order.
void SimpleOrder::terminateUnloadOrder() {
  if (unloadTerminated) {
    setOrderState(ORDERSTATE::STOPPED);
    return;
  }
  unloadTerminated = true;
  unloadOrderId = id + kUnloadBackSuffix;
  // The command is edited in place, so vehicle, group, goods id, bin task and post action carry
  // over. The new order and block ids keep it apart from the unload order sent before:
  // "A7_unload_back" and "A7_unload_back_block".
  json& body = unloadOrder["body"];
  body["id"] = unloadOrderId;
  json& block = body["blocks"][0];
  block["blockId"] = unloadOrderId + kBlockSuffix;
  block["location"] = orderJson.at("fromLoc").get<std::string>();
  QLM_LOG(info, "UnloadBackOrder", unloadOrder.dump());
  // The unload point has to follow the new destination, which is where the goods were loaded.
  unloadPointId = loadPointId;
  if (!stored) return;
  dispatcherStorage().terminateSimpleOrderUnloadOrder(id);
  // Stored as well: after a restart the new unload order still leads here.
  dispatcherStorage().setSimpleOrderUnloadOrderId(id, unloadOrderId);
}

// After an unload-back, unloadOrderId names the new order, so the first unload id is rebuilt and
// added. For "A7" the result is "A7_load", "A7_unload_back" and "A7_unload".
std::vector<std::string> SimpleOrder::orderIdsEverUsed() const {
  std::vector<std::string> ids{loadOrderId, unloadOrderId};
  if (unloadTerminated) ids.push_back(id + kUnloadSuffix);
  return ids;
}

void SimpleOrder::setCreateTime(int64_t seconds) {
  createTime = seconds;
  if (stored) dispatcherStorage().setSimpleOrderCreateTime(id, seconds);
}

void SimpleOrder::setTerminalTime(int64_t seconds) {
  terminalTime = seconds;
  if (stored) dispatcherStorage().setSimpleOrderTerminalTime(id, seconds);
}

// The two commands hold their own copies of the group, so they are changed along with the field.
void SimpleOrder::setGroup(const std::string& name) {
  group = name;
  loadOrder["body"]["group"] = name;
  unloadOrder["body"]["group"] = name;
  if (stored) dispatcherStorage().setSimpleOrderGroupName(id, name);
}

void SimpleOrder::setVehicle(const std::string& name) {
  vehicle = name;
  loadOrder["body"]["vehicle"] = name;
  unloadOrder["body"]["vehicle"] = name;
  if (stored) dispatcherStorage().setSimpleOrderRobotName(id, name);
}

std::string SimpleOrder::getLoadOrderId() const { return loadOrderId; }
std::string SimpleOrder::getUnloadOrderId() const { return unloadOrderId; }

// Errors set before the first save are not lost: the record that save() writes includes them.
void SimpleOrder::storeErrors() const {
  if (stored) dispatcherStorage().setSimpleOrderError(id, messagesToJSON(errors).dump());
}

void SimpleOrder::setError(uint32_t code, const std::string& desc) {
  ObjectWithMessage::setError(code, desc);
  storeErrors();
}

size_t SimpleOrder::clearError(uint32_t code) {
  const size_t removed = ObjectWithMessage::clearError(code);
  storeErrors();
  return removed;
}

// A missing key and a value that is no text both read as empty, so building a record does not
// throw on them.
std::string SimpleOrder::requestText(const char* key) const {
  auto it = orderJson.find(key);
  return (it != orderJson.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

qlm::utils::db::SimpleOrderDO SimpleOrder::toSimpleOrderDO() const {
  qlm::utils::db::SimpleOrderDO out;
  out.id = id;
  out.state = orderStateToString(state);
  out.load_order_id = loadOrderId;
  out.unload_order_id = unloadOrderId;
  out.robot_name = vehicle;
  out.group = group;
  out.create_time = createTime;
  out.terminate_time = terminalTime;
  // The cost is set only when both times are known: 100 and 160 give 60. Otherwise the record
  // keeps its default.
  if (terminalTime > 0 && createTime > 0) {
    // As the storage's terminal time sets it: the low 32 bits, wrapping.
    out.execution_time_cost =
        static_cast<int32_t>(static_cast<uint32_t>(terminalTime) - static_cast<uint32_t>(createTime));
  }
  out.receive_time = ticksToSeconds(receiveTicks);
  out.unload_terminate = unloadTerminated;
  out.goods_id = goodsId;
  out.from_loc = requestText("fromLoc");
  out.to_loc = requestText("toLoc");
  out.error = messagesToJSON(errors).dump();
  out.state_poster_id = statePoster;
  out.external_id = requestText("externalId");
  out.update_time = nowSeconds();
  return out;
}

// The state is converted first, so an unknown text throws before a field has changed. The fields
// are set directly and not through the setters, which keeps recovery from publishing the order
// again.
bool SimpleOrder::fromSimpleOrderDO(const qlm::utils::db::SimpleOrderDO& record) {
  state = orderStateFromString(record.state);
  id = record.id;
  loadOrderId = record.load_order_id;
  unloadOrderId = record.unload_order_id;
  vehicle = record.robot_name;
  group = record.group;
  createTime = record.create_time;
  terminalTime = record.terminate_time;
  unloadTerminated = record.unload_terminate;
  goodsId = record.goods_id;
  statePoster = record.state_poster_id;
  recoverErrorsFromJSONString(record.error);
  orderJson["id"] = record.id;
  orderJson["state"] = record.state;
  orderJson["fromLoc"] = record.from_loc;
  orderJson["toLoc"] = record.to_loc;
  orderJson["goodsId"] = record.goods_id;
  // Empty values are left out, so that a recovered order, like its request, has no key for
  // something that was not given.
  if (!statePoster.empty()) orderJson["statePoster"] = statePoster;
  if (!record.external_id.empty()) orderJson["externalId"] = record.external_id;
  // From here on the setters also write their changes to the storage.
  stored = true;
  return true;
}

// The record built here carries all changes made so far; later ones are written singly by the
// setters.
bool SimpleOrder::save() {
  stored = true;
  return dispatcherStorage().saveSimpleOrderDO(toSimpleOrderDO());
}
