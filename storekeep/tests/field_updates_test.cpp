// Field setters on a real orders.sqlite: what each writes, that an
// unchanged value or an unknown id writes nothing, the terminate-time
// arithmetic, and that a setter's read-change-write is not torn by a
// concurrent change.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "storekeep/dispatcher_storage.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

using qlm::utils::db::DispatcherStorage;
using namespace storekeep_test;
using qlm_test::LogCapture;
using qlm_test::TempDir;

namespace {

// A stamp far below the current time. A row that still shows 5 was not stamped; a stamping write
// replaces it with the present time in seconds.
constexpr int64_t kOldStamp = 5;

class FieldUpdates : public ::testing::Test {
 protected:
  // Stores one row in each of the four tables the setters touch, with everything but the ids and
  // the stamp left at its default. A value in the setter cases must differ from these defaults, or
  // the first call would count as unchanged and write nothing.
  void SetUp() override {
    path_ = dir_.file("orders.sqlite");
    storage_ = DispatcherStorage::openAt(path_);
    OrderDO o;
    o.id = "o1";
    o.update_time = kOldStamp;
    storage_->saveOrderDO(o);
    SimpleOrderDO s;
    s.id = "s1";
    s.update_time = kOldStamp;
    storage_->saveSimpleOrderDO(s);
    RobotDO r;
    r.id = "r1";
    r.update_time = kOldStamp;
    storage_->saveRobotDO(r);
    BlockDO b;
    b.id = "b1";
    b.order_id = "o1";
    b.update_time = kOldStamp;
    storage_->saveBlockDO(b);
  }

  std::string cell(const std::string& table, const std::string& column, const std::string& where) {
    // The quotes are required for column names that are SQL keywords, such as "group" in
    // SimpleOrder.
    return valueOf(table, "\"" + column + "\"", where);
  }
  // An SQL expression over the row's columns.
  std::string valueOf(const std::string& table, const std::string& expression, const std::string& where) {
    const auto values =
        storekeep_test::column(path_, "SELECT " + expression + " FROM \"" + table + "\" WHERE " + where);
    // A missing row gets a text of its own, since an empty string is a legitimate stored value and
    // the two must not be confused.
    return values.empty() ? "<no row>" : values[0];
  }

  // Every row of every table, as text: a change anywhere shows.
  std::string snapshot() {
    // Each row adds its table, quoted id and update_time, so after SetUp the text is
    // Order:'o1'|5;Block:'b1'|5;Robot:'r1'|5;SimpleOrder:'s1'|5; and an added or removed row or a
    // new stamp alters it.
    std::string out;
    for (const char* table : {"Order", "Block", "Robot", "SimpleOrder"}) {
      for (const auto& row : storekeep_test::column(path_, std::string("SELECT quote(\"id\") || '|' || "
                                                                       "\"update_time\" FROM \"") +
                                                               table + "\""))
        out += std::string(table) + ":" + row + ";";
    }
    return out;
  }

  // Members are destroyed in reverse order, so the storage closes its files before the directory
  // object goes.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DispatcherStorage> storage_;
};

struct SetterCase {
  const char* label;
  const char* table;
  const char* column;
  const char* where;
  // Takes the id as a parameter so that the same call can be made for an unknown row and for the
  // real one.
  std::function<void(DispatcherStorage&, const std::string& id)> set;
  const char* stored;
  const char* id;
};

}  // namespace

TEST_F(FieldUpdates, EachSetterWritesItsColumnOnceAndOnlyForAKnownId) {
  const std::vector<SetterCase> cases = {
      {"create time", "Order", "create_time", "\"id\"='o1'", [](auto& s, auto& id) { s.setOrderCreateTime(id, 42); }, "42", "o1"},
      {"order error", "Order", "error", "\"id\"='o1'", [](auto& s, auto& id) { s.setOrderError(id, "e"); }, "e", "o1"},
      {"group name", "Order", "group_name", "\"id\"='o1'", [](auto& s, auto& id) { s.setOrderGroupName(id, "g"); }, "g", "o1"},
      {"msg", "Order", "msg", "\"id\"='o1'", [](auto& s, auto& id) { s.setOrderMsg(id, "m"); }, "m", "o1"},
      {"vehicle", "Order", "vehicle", "\"id\"='o1'", [](auto& s, auto& id) { s.setOrderVehicle(id, "AGV"); }, "AGV", "o1"},
      {"state", "Order", "state", "\"id\"='o1'", [](auto& s, auto& id) { s.updateOrderState(id, "RUNNING"); }, "RUNNING", "o1"},
      {"block index", "Order", "current_block_index", "\"id\"='o1'", [](auto& s, auto& id) { s.updateCurrentBlockIndex(id, 2); }, "2", "o1"},
      {"block ids", "Order", "block_id_list", "\"id\"='o1'",
       [](auto& s, auto& id) { s.updateOrderBlockIdList(id, {"b1", "b2", "b3"}); }, "b1,b2,b3", "o1"},
      {"complete", "Order", "complete", "\"id\"='o1'", [](auto& s, auto& id) { s.markOrderComplete(id); }, "1", "o1"},
      {"current order", "Robot", "current_order_id", "\"id\"='r1'", [](auto& s, auto& id) { s.setRobotCurrentOrderId(id, "o1"); }, "o1", "r1"},
      {"next order", "Robot", "next_order_id", "\"id\"='r1'", [](auto& s, auto& id) { s.setRobotNextOrderId(id, "o2"); }, "o2", "r1"},
      {"dispatchable", "Robot", "dispatchable", "\"id\"='r1'", [](auto& s, auto& id) { s.updateRobotDispatchable(id, 2); }, "2", "r1"},
      {"simple create time", "SimpleOrder", "create_time", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderCreateTime(id, 7); }, "7", "s1"},
      {"simple error", "SimpleOrder", "error", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderError(id, "x"); }, "x", "s1"},
      {"simple group", "SimpleOrder", "group", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderGroupName(id, "g"); }, "g", "s1"},
      {"load order", "SimpleOrder", "load_order_id", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderLoadOrderId(id, "l"); }, "l", "s1"},
      {"unload order", "SimpleOrder", "unload_order_id", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderUnloadOrderId(id, "u"); }, "u", "s1"},
      {"robot name", "SimpleOrder", "robot_name", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderRobotName(id, "AGV"); }, "AGV", "s1"},
      {"unload terminate", "SimpleOrder", "unload_terminate", "\"id\"='s1'", [](auto& s, auto& id) { s.terminateSimpleOrderUnloadOrder(id); }, "1", "s1"},
      {"simple state", "SimpleOrder", "state", "\"id\"='s1'", [](auto& s, auto& id) { s.setSimpleOrderState(id, "RUNNING", nlohmann::json::object()); }, "RUNNING", "s1"},
      {"block state", "Block", "state", "\"order_id\"='o1' AND \"id\"='b1'", [](auto& s, auto&) { s.updateBlockState("o1", "b1", "RUNNING"); }, "RUNNING", "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An unknown id changes nothing anywhere.
    const std::string before = snapshot();
    // The block case names its own order and block and ignores the id passed in, so calling it
    // here would change b1 instead of missing.
    if (std::string(c.table) != "Block") c.set(*storage_, "missing");
    EXPECT_EQ(snapshot(), before);

    // Taken before the call and in whole seconds like the stored stamp. The check below is "not
    // earlier than" because the clock may pass into the next second in between.
    const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    c.set(*storage_, c.id);
    EXPECT_EQ(cell(c.table, c.column, c.where), c.stored);
    EXPECT_GE(std::stoll(cell(c.table, "update_time", c.where)), start);

    // The same value again writes nothing: update_time keeps the marker.
    storekeep_test::exec(path_, std::string("UPDATE \"") + c.table + "\" SET \"update_time\"=" +
                                    std::to_string(kOldStamp) + " WHERE " + c.where);
    // The column already holds this value, so a setter that wrote regardless would replace the
    // marker 5 with the current time.
    c.set(*storage_, c.id);
    EXPECT_EQ(cell(c.table, "update_time", c.where), std::to_string(kOldStamp));
  }
  // The table above left "b1,b2,b3" in this column, so the empty list is a real change and must
  // clear the text rather than be ignored.
  storage_->updateOrderBlockIdList("o1", {});
  EXPECT_EQ(cell("Order", "block_id_list", "\"id\"='o1'"), "");
}

TEST_F(FieldUpdates, TerminalTimeSetsTheCostFromACreateTime) {
  storage_->setOrderTerminalTime("o1", 160);  // create_time 0: no cost
  EXPECT_EQ(valueOf("Order", "terminate_time || '/' || execution_time_cost || '/' || update_time", "\"id\"='o1'"),
            "160/0/5");
  storage_->setOrderCreateTime("o1", 100);
  // Setting the create time has just stamped the row. The marker is put back so that the next
  // check can show that the terminate time does not touch update_time.
  storekeep_test::exec(path_, "UPDATE \"Order\" SET \"update_time\"=5");
  // The cost is the terminate time less the create time: 160 - 100 = 60.
  storage_->setOrderTerminalTime("o1", 160);
  EXPECT_EQ(valueOf("Order", "terminate_time || '/' || execution_time_cost || '/' || update_time", "\"id\"='o1'"),
            "160/60/5");
  // A second call recomputes the cost from the new time, 90 - 100 = -10; the negative result is
  // stored as it is and not cut off at zero.
  storage_->setOrderTerminalTime("o1", 90);
  EXPECT_EQ(cell("Order", "execution_time_cost", "\"id\"='o1'"), "-10");

  storage_->setSimpleOrderCreateTime("s1", 100);
  storage_->setSimpleOrderTerminalTime("s1", 160);
  EXPECT_EQ(valueOf("SimpleOrder", "terminate_time || '/' || execution_time_cost", "\"id\"='s1'"), "160/60");

  // A setter that inserted a row for the unknown id would add an entry to this text.
  const std::string before = snapshot();
  storage_->setOrderTerminalTime("missing", 1);
  storage_->setSimpleOrderTerminalTime("missing", 1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FieldUpdates, LinesWrittenEvenWhenNothingChanges) {
  LogCapture capture;
  // No such robot exists, yet the line is expected, so it is written independently of whether a
  // row is found.
  storage_->updateRobotDispatchable("nobody", 1);
  // SetUp left the state empty, so this call changes nothing and the state appears as the empty
  // brackets in the expected line.
  storage_->setSimpleOrderState("s1", "", nlohmann::json::object());  // the stored state already
  EXPECT_EQ(capture.containing("[nobody][updateDispatchable|1]").size(), 1u);
  EXPECT_EQ(capture.containing("[save simple order state ][]").size(), 1u);
  EXPECT_EQ(cell("SimpleOrder", "update_time", "\"id\"='s1'"), std::to_string(kOldStamp));
}

TEST_F(FieldUpdates, TerminalTimeDoesNotUndoAConcurrentStateChange) {
  std::atomic<bool> done{false};
  // Keeps rewriting the same row with a new time on each call, so the calls do not turn into
  // unchanged values that skip the write. A setter that read the whole row and later wrote it back
  // would restore an old state in the gap.
  std::thread terminator([&] {
    int64_t t = 1;
    while (!done) storage_->setOrderTerminalTime("o1", t++);
  });
  // Only this thread sets the state, and each round uses a new one, so any other value read back
  // must have been put there by the terminate-time setter.
  for (int i = 0; i < 300; ++i) {
    const std::string state = "S" + std::to_string(i);
    storage_->updateOrderState("o1", state);
    const auto orders = storage_->getRecoveryOrders();
    ASSERT_EQ(orders.size(), 1u);
    if (orders[0].state != state) {
      ADD_FAILURE() << "state " << state << " was overwritten with " << orders[0].state;
      // Leaves the loop, not the test: the thread still has to be stopped and joined, because
      // destroying a joinable std::thread ends the process.
      break;
    }
  }
  // The flag must be set before the join, or the thread would go on looping and the join would
  // never return.
  done = true;
  terminator.join();
}
