// Test support of the order model's tests: the process's user-data directory
// in a temporary folder (the storage singletons open orders.sqlite and
// bin-monitor.sqlite there on first use), emptied before every test; a fake
// dispatcher for the order manager; and reading rows back through a
// connection of their own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orders/order_manager_host.h"
#include "storekeep/bin_monitor_storage.h"
#include "storekeep/dispatcher_storage.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"
#include "utils/filesystem.h"

namespace orders_test {

// One temporary user-data directory for the whole test program: the storage
// singletons keep the files they opened first. Made before the singletons,
// so it is removed after they closed their files.
inline const std::string& userDataDir() {
  static qlm_test::TempDir dir;
  static const bool set = [] {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
    return true;
  }();
  (void)set;
  return dir.path();
}

// A dispatcher as the order manager sees it: a ToBinTask value, bins that
// may or may not be locked, robots in groups with their road networks, and
// a record of every call.
class FakeHost : public OrderManagerHost {
 public:
  std::string toBinTask() const override { return toBin; }
  bool binUnloadCanbeLocked(const std::string&) override { return lockable; }
  void requestCallBin(const std::string& bin, int32_t status, int32_t holder) override {
    callBins.emplace_back(bin, status, holder);
  }
  void binTermination(const std::string& orderId) override { binTerminations.push_back(orderId); }
  void terminateOrder(const std::string& orderId) override { terminatedOrders.push_back(orderId); }
  bool robotGroup(const std::string& robot, std::string& group) const override {
    auto it = robotGroups.find(robot);
    if (it == robotGroups.end()) return false;
    group = it->second;
    return true;
  }
  const qlm::algorithm::TopoGraph* groupTopology(const std::string& group) const override {
    auto it = topologies.find(group);
    return it == topologies.end() ? nullptr : &it->second;
  }
  // The landmark of the robot's group network, unless the point is hidden
  // from the robot's current map.
  qlm::algorithm::Landmark robotLandmark(const std::string& robot, int32_t pointId) const override {
    std::string group;
    if (!robotGroup(robot, group) || hiddenPoints.count(pointId)) return {};
    const auto* topology = groupTopology(group);
    if (!topology) return {};
    auto it = topology->landmarks.find(pointId);
    return it == topology->landmarks.end() ? qlm::algorithm::Landmark() : it->second;
  }

  // Adds a point to a group's network with the points it links to.
  void addPoint(const std::string& group, int32_t id, const std::string& name, std::vector<int32_t> links) {
    auto& topology = topologies[group];
    qlm::algorithm::Landmark lm;
    lm.id = id;
    lm.name = name;
    lm.neighbours = std::move(links);
    topology.landmarks[id] = lm;
    topology.nameIds[name] = id;
  }

  std::string toBin = "Unload";
  bool lockable = true;
  std::map<std::string, std::string> robotGroups;
  std::map<std::string, qlm::algorithm::TopoGraph> topologies;
  std::set<int32_t> hiddenPoints;
  std::vector<std::tuple<std::string, int32_t, int32_t>> callBins;
  std::vector<std::string> binTerminations;
  std::vector<std::string> terminatedOrders;
};

// Empty storage tables and a log capture for every test.
class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    userDataDir();
    qlm::utils::db::dispatcherStorage().clear();
    qlm::utils::db::binStorage().clear();
  }

  static std::string ordersPath() { return qlm::utils::db::dispatcherStorage().path(); }

  // One column of every row of a query on orders.sqlite, through a
  // connection of its own.
  static std::vector<std::string> rows(const std::string& sql) { return storekeep_test::column(ordersPath(), sql); }
  // One cell, or "<no row>".
  static std::string cell(const std::string& sql) {
    const auto values = rows(sql);
    return values.empty() ? "<no row>" : values.front();
  }
  // Stored rows read back whole through a connection of their own; a record
  // with an empty id when there is no such row.
  static qlm::utils::db::OrderDO storedOrder(const std::string& id) {
    SQLite::Database db(ordersPath(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, state, msg, complete, terminate_time, create_time, receive_time, "
                        "current_block_index, block_id_list, type, vehicle, key_route, group_name, joinable, error, "
                        "external_id, execution_time_cost, update_time FROM \"Order\" WHERE id = ?");
    q.bind(1, id);
    qlm::utils::db::OrderDO o;
    if (!q.executeStep()) return o;
    std::tie(o.id, o.state, o.msg) = std::make_tuple(text(q, 0), text(q, 1), text(q, 2));
    o.complete = q.getColumn(3).getInt() != 0;
    o.terminate_time = q.getColumn(4).getInt64();
    o.create_time = q.getColumn(5).getInt64();
    o.receive_time = q.getColumn(6).getInt64();
    o.current_block_index = q.getColumn(7).getInt();
    o.block_id_list = text(q, 8);
    o.type = q.getColumn(9).getInt();
    std::tie(o.vehicle, o.key_route, o.group_name) = std::make_tuple(text(q, 10), text(q, 11), text(q, 12));
    o.joinable = q.getColumn(13).getInt() != 0;
    std::tie(o.error, o.external_id) = std::make_tuple(text(q, 14), text(q, 15));
    o.execution_time_cost = q.getColumn(16).getInt();
    o.update_time = q.getColumn(17).getInt64();
    return o;
  }

  // The blocks of an order in the order they were first saved.
  static std::vector<qlm::utils::db::BlockDO> storedBlocks(const std::string& orderId) {
    SQLite::Database db(ordersPath(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, order_id, state, location, operation, script_name, script_args, "
                        "operation_args, binTask, goodsId, recognize, update_time FROM \"Block\" "
                        "WHERE order_id = ? ORDER BY rowid");
    q.bind(1, orderId);
    std::vector<qlm::utils::db::BlockDO> out;
    while (q.executeStep()) {
      qlm::utils::db::BlockDO b;
      std::tie(b.id, b.order_id, b.state, b.location, b.operation, b.script_name, b.script_args, b.operation_args,
               b.binTask, b.goodsId) = std::make_tuple(text(q, 0), text(q, 1), text(q, 2), text(q, 3), text(q, 4),
                                                      text(q, 5), text(q, 6), text(q, 7), text(q, 8), text(q, 9));
      b.recognize = q.getColumn(10).getInt();
      b.update_time = q.getColumn(11).getInt64();
      out.push_back(b);
    }
    return out;
  }

  static qlm::utils::db::SimpleOrderDO storedSimpleOrder(const std::string& id) {
    SQLite::Database db(ordersPath(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, state, load_order_id, unload_order_id, robot_name, \"group\", create_time, "
                        "terminate_time, receive_time, unload_terminate, goods_id, from_loc, to_loc, error, "
                        "state_poster_id, external_id, execution_time_cost, update_time FROM \"SimpleOrder\" "
                        "WHERE id = ?");
    q.bind(1, id);
    qlm::utils::db::SimpleOrderDO s;
    if (!q.executeStep()) return s;
    std::tie(s.id, s.state, s.load_order_id, s.unload_order_id, s.robot_name, s.group) =
        std::make_tuple(text(q, 0), text(q, 1), text(q, 2), text(q, 3), text(q, 4), text(q, 5));
    s.create_time = q.getColumn(6).getInt64();
    s.terminate_time = q.getColumn(7).getInt64();
    s.receive_time = q.getColumn(8).getInt64();
    s.unload_terminate = q.getColumn(9).getInt() != 0;
    std::tie(s.goods_id, s.from_loc, s.to_loc, s.error, s.state_poster_id, s.external_id) =
        std::make_tuple(text(q, 10), text(q, 11), text(q, 12), text(q, 13), text(q, 14), text(q, 15));
    s.execution_time_cost = q.getColumn(16).getInt();
    s.update_time = q.getColumn(17).getInt64();
    return s;
  }

  // Changes stored rows behind the storage's back (to see whether a later
  // write touches them).
  static void exec(const std::string& sql) { storekeep_test::exec(ordersPath(), sql); }

  qlm_test::LogCapture log;

 private:
  static std::string text(SQLite::Statement& q, int index) { return q.getColumn(index).getString(); }
};

}  // namespace orders_test
