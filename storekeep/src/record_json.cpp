// Records to JSON objects for the paged query replies.
#include "record_json.h"

namespace qlm {
namespace utils {
namespace db {

namespace {
// Gives one piece more than there are commas, keeping empty pieces: "a,b" becomes ["a","b"], "a,"
// becomes ["a",""], and an empty text becomes [""].
nlohmann::json splitAtComma(const std::string& text) {
  nlohmann::json pieces = nlohmann::json::array();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    // After a trailing comma, start equals the text's length. find then reports no match and
    // substr returns an empty piece without throwing, which ends the loop.
    start = comma + 1;
  }
}
}  // namespace

nlohmann::json orderToJson(const OrderDO& o) {
  nlohmann::json j = {{"id", o.id},
                      {"state", o.state},
                      {"msg", o.msg},
                      {"complete", o.complete},
                      {"terminateTime", o.terminate_time},
                      {"createTime", o.create_time},
                      {"receiveTime", o.receive_time},
                      {"executionTimeCost", o.execution_time_cost},
                      {"type", o.type},
                      {"vehicle", o.vehicle},
                      {"group", o.group_name},
                      {"error", o.error},
                      {"joinable", o.joinable},
                      {"externalId", o.external_id}};
  // Splitting an empty route would give [""], a list with one nameless entry, so the key is left
  // out instead. Readers must expect it to be missing.
  if (!o.key_route.empty()) j["keyRoute"] = splitAtComma(o.key_route);
  return j;
}

nlohmann::json blockToJson(const BlockDO& b) {
  nlohmann::json j = {{"blockId", b.id},
                      {"location", b.location},
                      {"operation", b.operation},
                      {"script_name", b.script_name},
                      {"script_args", b.script_args},
                      {"operation_args", b.operation_args},
                      {"binTask", b.binTask},
                      {"goodsId", b.goodsId},
                      {"state", b.state}};
  // Three cases share one number: a negative value leaves the key out, 0 gives false and a
  // positive value gives true.
  if (b.recognize >= 0) j["recognize"] = b.recognize > 0;
  return j;
}

// Holds only the ids of the load and unload orders. The paged query adds the order objects
// themselves, while simpleOrderDocument returns this object as it is.
nlohmann::json simpleOrderToJson(const SimpleOrderDO& s) {
  return {{"id", s.id},
          {"state", s.state},
          {"loadOrderId", s.load_order_id},
          {"unloadOrderId", s.unload_order_id},
          {"robotName", s.robot_name},
          {"group", s.group},
          {"unloadTerminate", s.unload_terminate},
          {"createTime", s.create_time},
          {"terminateTime", s.terminate_time},
          {"recevieTime", s.receive_time},
          {"executionTimeCost", s.execution_time_cost},
          {"goodsId", s.goods_id},
          {"fromLoc", s.from_loc},
          {"toLoc", s.to_loc},
          {"error", s.error}};
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
