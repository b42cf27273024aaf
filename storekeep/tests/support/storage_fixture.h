// Test support for the storage tests: record builders, field-by-field
// comparison, and reading a database file through a connection of its own.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <tuple>
#include <vector>

#include "storekeep/records.h"
#include "support/log_capture.h"

namespace storekeep_test {

using qlm::utils::db::BinDO;
using qlm::utils::db::BlockDO;
using qlm::utils::db::OrderDO;
using qlm::utils::db::RobotDO;
using qlm::utils::db::SimpleOrderDO;

inline auto fields(const OrderDO& o) {
  return std::tie(o.id, o.state, o.msg, o.complete, o.terminate_time, o.create_time, o.receive_time,
                  o.current_block_index, o.block_id_list, o.type, o.vehicle, o.key_route, o.group_name, o.joinable,
                  o.error, o.external_id, o.execution_time_cost, o.update_time, o.priority);
}
inline auto fields(const BlockDO& b) {
  return std::tie(b.id, b.order_id, b.state, b.location, b.operation, b.script_name, b.script_args,
                  b.operation_args, b.binTask, b.goodsId, b.recognize, b.update_time);
}
inline auto fields(const RobotDO& r) {
  return std::tie(r.id, r.name, r.current_order_id, r.next_order_id, r.update_time, r.dispatchable);
}
inline auto fields(const SimpleOrderDO& s) {
  return std::tie(s.id, s.state, s.load_order_id, s.unload_order_id, s.robot_name, s.group, s.create_time,
                  s.terminate_time, s.receive_time, s.unload_terminate, s.goods_id, s.from_loc, s.to_loc, s.error,
                  s.state_poster_id, s.external_id, s.execution_time_cost, s.update_time);
}
inline auto fields(const BinDO& b) {
  return std::tie(b.binname, b.binstatus, b.holder, b.goodsid, b.content, b.binarea, b.connection_status);
}

template <typename T>
bool same(const T& a, const T& b) {
  return fields(a) == fields(b);
}

// An order with every field set to something other than its default.
inline OrderDO fullOrder(const std::string& id, const std::string& state = "RUNNING") {
  OrderDO o;
  o.id = id;
  o.state = state;
  o.msg = "msg of " + id;
  o.complete = true;
  o.terminate_time = 1700000100;
  o.create_time = 1700000000;
  o.receive_time = 1700000001;
  o.current_block_index = 1;
  o.block_id_list = "b1,b2";
  o.type = 3;
  o.vehicle = "AGV-01";
  o.key_route = "LM1,LM2";
  o.group_name = "g1";
  o.joinable = true;
  o.error = "none";
  o.external_id = "ext-" + id;
  o.execution_time_cost = 100;
  o.update_time = 1700000200;
  return o;
}

inline BlockDO fullBlock(const std::string& orderId, const std::string& id) {
  BlockDO b;
  b.id = id;
  b.order_id = orderId;
  b.state = "CREATED";
  b.location = "LM" + id;
  b.operation = "JackLoad";
  b.script_name = "s.py";
  b.script_args = "{\"a\":1}";
  b.operation_args = "{}";
  b.binTask = "load";
  b.goodsId = "goods-" + id;
  b.recognize = 1;
  b.update_time = 1700000300;
  return b;
}

inline SimpleOrderDO fullSimpleOrder(const std::string& id, const std::string& state = "RUNNING") {
  SimpleOrderDO s;
  s.id = id;
  s.state = state;
  s.load_order_id = id + "-load";
  s.unload_order_id = id + "-unload";
  s.robot_name = "AGV-02";
  s.group = "g2";
  s.create_time = 1700000000;
  s.terminate_time = 1700000050;
  s.receive_time = 1700000002;
  s.unload_terminate = true;
  s.goods_id = "goods";
  s.from_loc = "A";
  s.to_loc = "B";
  s.error = "e";
  s.state_poster_id = "poster";
  s.external_id = "ext";
  s.execution_time_cost = 50;
  s.update_time = 1700000400;
  return s;
}

// One column of every row of `sql`, read as text, through a connection of
// its own.
inline std::vector<std::string> column(const std::string& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Holds the file's write lock from a second connection while it lives, so
// that the storage's commits fail (after its busy time-out) as they fail on
// a full disk, until release().
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) : db_(path, SQLite::OPEN_READWRITE) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void release() {
    if (held_) db_.exec("ROLLBACK");
    held_ = false;
  }

 private:
  SQLite::Database db_;
  bool held_ = true;
};

inline void exec(const std::string& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

// The captured lines other than the storage's own timing lines, which a
// loaded machine writes for any slow statement.
inline std::vector<qlm_test::LogLine> linesBesidesTimings(const qlm_test::LogCapture& capture) {
  std::vector<qlm_test::LogLine> out;
  for (const auto& l : capture.lines())
    if (l.message.find("[DBTimeLogger]") == std::string::npos) out.push_back(l);
  return out;
}

}  // namespace storekeep_test
