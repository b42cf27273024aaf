// The stored records of the dispatcher storage: one plain value type per
// table row. Each field bears the name of its column, in column order; a
// default-constructed record has empty texts, zero numbers and false flags.
//
// Time fields hold whole seconds since 1970-01-01 UTC as the dispatcher
// writes them; the storage never converts them.
#pragma once

#include <cstdint>
#include <string>

namespace qlm {
namespace utils {
namespace db {

// One robot order, table "Order" (key: id).
struct OrderDO {
  std::string id;
  std::string state;
  std::string msg;
  bool complete = false;
  int64_t terminate_time = 0;
  int64_t create_time = 0;
  int64_t receive_time = 0;
  int32_t current_block_index = 0;
  std::string block_id_list;  // block ids joined with ","
  int32_t type = 0;
  std::string vehicle;
  std::string key_route;  // items joined with ","
  std::string group_name;
  bool joinable = false;
  std::string error;
  std::string external_id;
  int32_t execution_time_cost = 0;
  int64_t update_time = 0;
  int32_t priority = 0;  // the order's "priority"; rows from before it was kept read 0
};

// One block of a robot order, table "Block". Block ids are unique within
// their order only, so a row is keyed by (order_id, id).
struct BlockDO {
  std::string id;
  std::string order_id;
  std::string state;
  std::string location;
  std::string operation;
  std::string script_name;
  std::string script_args;
  std::string operation_args;
  std::string binTask;
  std::string goodsId;
  int32_t recognize = 0;  // negative: not given; 0: false; above 0: true
  int64_t update_time = 0;
};

// One robot, table "Robot" (key: id, the robot's name).
struct RobotDO {
  std::string id;
  std::string name;
  std::string current_order_id;
  std::string next_order_id;
  int64_t update_time = 0;
  int32_t dispatchable = 0;
};

// One simple (load and unload) order, table "SimpleOrder" (key: id).
struct SimpleOrderDO {
  std::string id;
  std::string state;
  std::string load_order_id;
  std::string unload_order_id;
  std::string robot_name;
  std::string group;
  int64_t create_time = 0;
  int64_t terminate_time = 0;
  int64_t receive_time = 0;
  bool unload_terminate = false;
  std::string goods_id;
  std::string from_loc;
  std::string to_loc;
  std::string error;
  std::string state_poster_id;
  std::string external_id;
  int32_t execution_time_cost = 0;
  int64_t update_time = 0;
};

// One accepted order command that the dispatch pass has not carried out
// yet, table "Command" (key: seq, the arrival order) of the command journal
// orders.commands.sqlite beside orders.sqlite. (Rows of table "Command" of
// orders.sqlite itself were stored by an earlier version; they are carried
// out first, and deleted with the changes they made.)
struct CommandDO {
  int64_t seq = 0;
  std::string text;
  int64_t receive_time = 0;
};

// The place of the last command carried out, table "CommandApplied" of
// orders.sqlite (one row, id 1). The pass stores it in the same transaction
// as the changes the command made, so a restart carries out the journaled
// commands after it, in seq order, and nothing twice.
struct CommandAppliedDO {
  int64_t id = 1;
  int64_t seq = 0;
};

// One storage bin, table "binmonitor" of bin-monitor.sqlite (key: binname).
struct BinDO {
  std::string binname;
  int32_t binstatus = 0;
  int32_t holder = 0;
  std::string goodsid;
  std::string content;
  std::string binarea;
  // Stored as a signed 32-bit integer: values above INT32_MAX are kept in
  // the file as negative numbers and read back unchanged.
  uint32_t connection_status = 0;
};

}  // namespace db
}  // namespace utils
}  // namespace qlm
