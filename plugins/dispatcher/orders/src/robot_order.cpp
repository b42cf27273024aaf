// Robot orders: construction from a request, blocks, state changes and the
// stored records.
#include "orders/robot_order.h"

#include <utility>

#include "orders/order_time.h"
#include "orders/poster.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"

using nlohmann::json;
using qlm::utils::db::dispatcherStorage;

namespace {

// Block keys whose value is a text, with the field each sets. A present key
// whose value is not a text empties the field, so of two aliases the one
// later in byte order decides.
const std::map<std::string, std::string Block::*>& textKeys() {
  // Sorted like the JSON's own keys: in {"scriptName":"a.py","script_name":5} the upper-case N
  // sorts before the underscore, so script_name is read last and the script name ends up empty.
  static const std::map<std::string, std::string Block::*> keys = {
      {"operation", &Block::operation},       {"script_name", &Block::scriptName},
      {"scriptName", &Block::scriptName},     {"module_script_name", &Block::scriptName},
      {"binTask", &Block::binTask},           {"goodsId", &Block::goodsId},
      {"containerName", &Block::containerName},
  };
  return keys;
}

// Block keys whose value is an object; any other value leaves the field.
const std::map<std::string, json Block::*>& objectKeys() {
  static const std::map<std::string, json Block::*> keys = {
      {"script_args", &Block::scriptArgs},       {"module_script_args", &Block::scriptArgs},
      {"args", &Block::scriptArgs},              {"scriptArgs", &Block::scriptArgs},
      {"operation_args", &Block::operationArgs}, {"operationArgs", &Block::operationArgs},
      {"postAction", &Block::postAction},
  };
  return keys;
}

// Whole seconds from the order JSON, read as 64 bits; 0 when absent or not a
// whole number.
int64_t secondsOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  // A number with a fraction part, even 12.0, is not an integer in JSON terms and gives 0.
  if (it == doc.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Throws on a text that is not JSON; recoverBlocks lets that exception through to its caller.
json parseStored(const std::string& text) { return json::parse(text); }

}  // namespace

// These keys make an order built without a request show a complete document. The constructor from
// a request replaces the whole of it.
RobotOrder::RobotOrder()
    : orderJson_({{"id", ""},
                 {"vehicle", ""},
                 {"tag", ""},
                 {"group", ""},
                 {"msg", ""},
                 {"priority", 0},
                 {"deadline", 0},
                 {"createTime", 0},
                 {"terminalTime", 0},
                 {"candidates", json::array()},
                 {"keyRoute", json::array()},
                 {"blocks", json::array()},
                 {"complete", false}}) {}

RobotOrder::~RobotOrder() = default;

bool holdsText(const json& object, const char* key, const std::string& text) {
  const auto value = object.find(key);
  return value != object.end() && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Writes go through here so that the stamp changes with the document, while reads use orderJson_
// directly and leave the stamp alone. Do not keep the reference for later edits, since these would
// not renew the stamp.
json& RobotOrder::editOrderJson() {
  orderJsonStamp_ = newStamp();
  return orderJson_;
}

// The request is changed as well: "complete" is added if absent, and accepted block elements gain
// a state and a container name. A missing id, or an id or "complete" of the wrong type, throws
// before anything is stored.
RobotOrder::RobotOrder(json& request, ChargeType kind) : RobotOrder() {
  receiveTicks = nowTicks();
  json& document = editOrderJson();
  document = request;
  // The list starts empty because addBlock puts in just the elements it accepts; the copied list
  // could hold refused ones.
  document["blocks"] = json::array();
  id = document.at("id").get<std::string>();
  if (!request.contains("complete")) request["complete"] = false;
  state = ORDERSTATE::TOBEDISPATCHED;
  document["state"] = orderStateToString(state);
  document["msg"] = "";
  complete = request.at("complete").get<bool>();
  type = kind;

  auto joinableIt = request.find("joinable");
  joinable = joinableIt != request.end() && joinableIt->is_boolean() && joinableIt->get<bool>();
  auto groupIt = request.find("group");
  // An empty group counts as not given and leaves the field's default.
  if (groupIt != request.end() && groupIt->is_string() && !groupIt->get_ref<const std::string&>().empty())
    group = groupIt->get<std::string>();
  auto vehicleIt = request.find("vehicle");
  if (vehicleIt != request.end() && vehicleIt->is_string()) vehicle = vehicleIt->get<std::string>();
  auto keyRouteIt = request.find("keyRoute");
  if (keyRouteIt != request.end()) {
    // Only the first entry becomes the key route field, while the stored record joins the whole
    // list: ["A","B"] gives the field "A" and the record "A,B".
    if (keyRouteIt->is_array() && !keyRouteIt->empty() && keyRouteIt->front().is_string())
      keyRoute = keyRouteIt->front().get<std::string>();
    else if (keyRouteIt->is_string())
      keyRoute = keyRouteIt->get<std::string>();
  }
  auto priorityIt = request.find("priority");
  // Without a usable priority the field's default is written to the document, so both show the
  // same number.
  if (priorityIt != request.end() && priorityIt->is_number_integer())
    priority = priorityIt->get<int32_t>();
  else
    document["priority"] = priority;
  auto externalIt = request.find("externalId");
  if (externalIt != request.end()) externalId = externalIt->get<std::string>();
  document["externalId"] = externalId;

  // The order is saved before its blocks because addBlock updates the block id list of this order
  // in the storage.
  dispatcherStorage().saveOrderDO(toOrderDO());
  auto blocksIt = request.find("blocks");
  if (blocksIt != request.end()) addBlock(*blocksIt);
}

// Refuses an element that is not an object, one without a text id, one with an empty id, and one
// whose id this order already has. A second block "B1" in the same request is refused too, as the
// first is already in the map by then.
bool RobotOrder::acceptBlock(json& element, std::string& blockId) const {
  if (!element.is_object()) return false;
  auto it = element.find("blockId");
  if (it == element.end() || !it->is_string()) return false;
  blockId = it->get<std::string>();
  QLM_LOG(debug, "BlockId", blockId);
  return !blockId.empty() && blocks.count(blockId) == 0;
}

// Unlike the other text keys, a location that is not a text leaves the field as it was and just
// logs a warning. Keys in neither table are ignored here but stay in the order's JSON.
void RobotOrder::readBlockKey(Block& block, const std::string& key, const json& value) const {
  if (key == "location") {
    if (value.is_string())
      block.location = value.get<std::string>();
    else
      QLM_LOG_TEXT(warning, " no location!!");
    return;
  }
  auto text = textKeys().find(key);
  if (text != textKeys().end()) {
    block.*(text->second) = value.is_string() ? value.get<std::string>() : std::string();
    return;
  }
  auto object = objectKeys().find(key);
  if (object == objectKeys().end() || !value.is_object()) return;
  block.*(object->second) = value;
  // Three values are possible: true gives 1, false gives 0, and without a boolean the field keeps
  // its default. recoverBlocks treats a negative value as not given.
  if (object->second == &Block::operationArgs) {
    auto recognize = value.find("recognize");
    if (recognize != value.end() && recognize->is_boolean()) block.recognize = recognize->get<bool>() ? 1 : 0;
  }
}

// A refused element is skipped and the rest are still added. A value that is no array returns
// before the storage is touched.
void RobotOrder::addBlock(json& blocksJson) {
  if (!blocksJson.is_array()) return;
  for (json& element : blocksJson) {
    std::string blockId;
    if (!acceptBlock(element, blockId)) continue;
    Block block;
    block.blockId = blockId;
    block.state = ORDERSTATE::CREATED;
    // Written into the element before it is read and copied, so the caller's request and the
    // order's JSON both carry the state.
    element["state"] = orderStateToString(block.state);
    for (const auto& item : element.items()) {
      QLM_LOG_TEXT(debug, item.key() + ":" + item.value().dump());
      // Null counts as an absent key. Passed on, it would empty a text field that another alias
      // had already set.
      if (item.value().is_null()) continue;
      readBlockKey(block, item.key(), item.value());
    }
    // The id list and the JSON list grow together, so one index names the same block in both.
    // syncBlockState depends on this when it uses currentBlockIndex.
    blockIdList.push_back(blockId);
    element["containerName"] = block.containerName;
    editOrderJson()["blocks"].push_back(element);
    // Saved before the move below, which leaves the local block without its contents.
    dispatcherStorage().saveBlockDO(block.toBlockDO(id));
    blocks.emplace(blockId, std::move(block));
  }
  // Done once after the loop, because the last block decides the end location.
  summariseBlocks();
  dispatcherStorage().updateOrderBlockIdList(id, blockIdList);
  const auto elements = orderJson_.find("blocks");
  QLM_LOG(debug, "addBlocks", currentBlockIndex, blocks.size(), elements == orderJson_.end() ? 0 : elements->size(),
          blockIdList.size(), id, firstBinTask, keyRoute, endLocation);
}

// For blocks at P1 and P2, the key route becomes P1 unless one is already set, and the end
// location becomes P2 only if the order is complete. Until then further blocks may follow, so it
// stays empty.
void RobotOrder::summariseBlocks() {
  const Block* first = nullptr;
  const Block* last = nullptr;
  if (!blockIdList.empty()) {
    auto f = blocks.find(blockIdList.front());
    if (f != blocks.end()) first = &f->second;
    auto l = blocks.find(blockIdList.back());
    if (l != blocks.end()) last = &l->second;
  }
  firstBinTask = first ? first->binTask : std::string();
  if (keyRoute.empty() && first) keyRoute = first->location;
  endLocation = (complete && last) ? last->location : std::string();
}

// Returns null when the list is missing or shorter than the index. The pointer is good only until
// the list changes.
const json* RobotOrder::blockElement(size_t index) const {
  const auto list = orderJson_.find("blocks");
  if (list == orderJson_.end() || !list->is_array() || index >= list->size()) return nullptr;
  return &(*list)[index];
}

// Brings the current block to the given state in three places: the block itself, its element in
// the order's JSON, and the storage.
void RobotOrder::syncBlockState(ORDERSTATE newState) {
  // An index outside the list, such as -1 or 2 with two blocks, names no block, so just the index
  // is stored. The size is cast to a signed type because -1 would otherwise compare as a huge
  // number.
  if (currentBlockIndex < 0 || currentBlockIndex >= static_cast<int64_t>(blockIdList.size())) {
    dispatcherStorage().updateCurrentBlockIndex(id, static_cast<int32_t>(currentBlockIndex));
    return;
  }
  const auto index = static_cast<size_t>(currentBlockIndex);
  const json* element = blockElement(index);
  auto it = blocks.find(blockIdList[index]);
  // If the id has no block, its JSON element is marked ERROR and the storage is left alone, the
  // index included.
  if (it == blocks.end()) {
    if (element) editOrderJson()["blocks"][index]["state"] = orderStateToString(ORDERSTATE::ERROR);
    QLM_LOG_TEXT(debug, "cannot find cur block error!!!");
    return;
  }
  it->second.state = newState;
  // Every pass syncs the current block: the copy in the order's JSON is
  // written only where it differs.
  const std::string text = orderStateToString(newState);
  if (element) {
    // editOrderJson renews the stamp, so calling it without a difference would make an unchanged
    // order look changed.
    if (!holdsText(*element, "state", text)) editOrderJson()["blocks"][index]["state"] = text;
  }
  dispatcherStorage().updateBlockState(id, it->first, text);
  dispatcherStorage().updateCurrentBlockIndex(id, static_cast<int32_t>(currentBlockIndex));
}

// A final state is never left: once an order is FINISHED, a later STOPPED is only logged.
// Repeating the present state does nothing either, so it is not published twice.
void RobotOrder::syncOrderState(ORDERSTATE newState) {
  if (isFinalState(state)) {
    QLM_LOG(debug, id, "terminateAlready", orderStateToString(state));
    return;
  }
  if (newState == state) return;
  // The create time marks when the order leaves one of these early states, not when it was
  // received. An order stopped straight from TOBEDISPATCHED gets both its create time and its
  // terminal time in this one call.
  if (state == ORDERSTATE::CREATED || state == ORDERSTATE::NONE || state == ORDERSTATE::TOBEDISPATCHED) {
    createTicks = nowTicks();
    const int64_t seconds = ticksToSeconds(createTicks);
    editOrderJson()["createTime"] = seconds;
    dispatcherStorage().setOrderCreateTime(id, seconds);
    QLM_LOG(debug, id, "beginRunOrder", seconds);
  }
  // Less than one second of ticks counts as not set, so a terminal time that is already there is
  // not overwritten.
  if (isFinalState(newState) && terminalTicks < kTicksPerSecond) {
    terminalTicks = nowTicks();
    const int64_t seconds = ticksToSeconds(terminalTicks);
    editOrderJson()["terminalTime"] = seconds;
    dispatcherStorage().setOrderTerminalTime(id, seconds);
    QLM_LOG(debug, id, "recordTerminalTime", seconds);
  }
  state = newState;
  editOrderJson()["state"] = orderStateToString(state);
  dispatcherStorage().updateOrderState(id, orderStateToString(state));
  // Publishing and the sink come after the field, the JSON and the storage are updated, so both
  // find the new state. The sink is told only of final states.
  Poster::instance().publishNewState(id, state, this, nullptr);
  if (endSink && isFinalState(state)) endSink->orderEnded(id);
}

// Writes the whole error list, not just the change, so the stored text matches the list in memory
// after an error is set or cleared.
void RobotOrder::storeErrors() const { dispatcherStorage().setOrderError(id, messagesToJSON(errors).dump()); }

void RobotOrder::setError(uint32_t code, const std::string& desc) {
  ObjectWithMessage::setError(code, desc);
  storeErrors();
}

size_t RobotOrder::clearError(uint32_t code) {
  const size_t removed = ObjectWithMessage::clearError(code);
  storeErrors();
  return removed;
}

// Sets the end location that summariseBlocks leaves empty while the order is open. Without blocks
// the end location stays as it is.
void RobotOrder::markComplete() {
  complete = true;
  editOrderJson()["complete"] = true;
  if (!blockIdList.empty()) {
    auto last = blocks.find(blockIdList.back());
    if (last != blocks.end()) endLocation = last->second.location;
  }
  dispatcherStorage().markOrderComplete(id);
}

void RobotOrder::setVehicle(const std::string& name) {
  // An unchanged name returns early and saves both a new stamp and a storage write.
  if (name == vehicle) return;
  vehicle = name;
  editOrderJson()["vehicle"] = name;
  dispatcherStorage().setOrderVehicle(id, name);
}

void RobotOrder::setGroup(const std::string& name) {
  group = name;
  editOrderJson()["group"] = name;
  dispatcherStorage().setOrderGroupName(id, name);
}

// Skips entries that are empty or no text: ["A","",3,"B"] gives "A,B". The list comes from the
// JSON because the field holds a single location.
std::string RobotOrder::getKeyRouteString() const {
  auto it = orderJson_.find("keyRoute");
  if (it == orderJson_.end() || !it->is_array()) return std::string();
  std::string out;
  for (const json& item : *it) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
    if (!out.empty()) out += ',';
    out += item.get_ref<const std::string&>();
  }
  return out;
}

// The create and terminal times come from the JSON, where syncOrderState writes them in seconds;
// they are 0 as long as it has not. The receive time is converted from ticks.
qlm::utils::db::OrderDO RobotOrder::toOrderDO() const {
  qlm::utils::db::OrderDO out;
  out.id = id;
  out.state = orderStateToString(state);
  auto msg = orderJson_.find("msg");
  if (msg != orderJson_.end() && msg->is_string()) out.msg = msg->get<std::string>();
  out.complete = complete;
  out.terminate_time = secondsOf(orderJson_, "terminalTime");
  out.create_time = secondsOf(orderJson_, "createTime");
  out.receive_time = ticksToSeconds(receiveTicks);
  out.current_block_index = static_cast<int32_t>(currentBlockIndex);
  out.type = static_cast<int32_t>(type);
  out.vehicle = vehicle;
  out.key_route = getKeyRouteString();
  out.group_name = group;
  out.joinable = joinable;
  out.external_id = externalId;
  out.update_time = nowSeconds();
  out.priority = priority;
  return out;
}

// Rebuilds the blocks and their JSON without writing to the storage. The id list is not filled
// here and must already be restored, because summariseBlocks finds the first and last block
// through it. The records must come in the order of that list, since syncBlockState uses one index
// for both.
void RobotOrder::recoverBlocks(const std::vector<qlm::utils::db::BlockDO>& records) {
  // A single reference serves the whole loop, so the rebuild takes one new stamp.
  json& elements = editOrderJson()["blocks"];
  elements = json::array();
  for (const auto& record : records) {
    Block block;
    block.blockId = record.id;
    block.location = record.location;
    block.operation = record.operation;
    block.scriptName = record.script_name;
    block.binTask = record.binTask;
    block.goodsId = record.goodsId;
    block.recognize = record.recognize;
    block.scriptArgs = parseStored(record.script_args);
    block.operationArgs = parseStored(record.operation_args);
    // An unknown state text throws and ends the recovery, leaving the blocks read so far in place.
    block.state = orderStateFromString(record.state);
    json element = {{"blockId", block.blockId},         {"location", block.location},
                    {"operation", block.operation},     {"script_name", block.scriptName},
                    {"script_args", block.scriptArgs},  {"binTask", block.binTask},
                    {"goodsId", block.goodsId},         {"operation_args", block.operationArgs},
                    {"state", record.state}};
    // A negative value means that the request gave none, so the key is left out; 0 becomes false
    // and 1 becomes true.
    if (block.recognize >= 0) element["recognize"] = block.recognize > 0;
    elements.push_back(std::move(element));
    blocks.emplace(block.blockId, std::move(block));
  }
  summariseBlocks();
}
