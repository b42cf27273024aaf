// The order intake and query services over real orders in orders.sqlite:
// orders and simple orders by id, orders by outside id, the stored page
// passed through, and which services wait for a running pass.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "command_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// The fixture adds simple orders to the command site. A simple order only names its load and
// unload orders by id, so a test that needs their states adds real orders under those ids as well.
class OrderServicesTest : public ::testing::Test, public CommandSite {
 protected:
  // Writes straight into the schedule under the fixed id "s1", so a second call in the same test
  // replaces the first order together with its errors. The reference is to the stored entry, which
  // lets a caller set an error on it directly.
  SimpleOrder& addSimpleOrder(ORDERSTATE state) {
    SimpleOrder order;
    order.id = "s1";
    order.state = state;
    order.orderJson = {{"id", "s1"}, {"state", orderStateToString(state)}};
    order.loadOrderId = "s1-load";
    order.unloadOrderId = "s1-unload";
    return d().m_schedule.simpleOrders["s1"] = order;
  }
};

TEST_F(OrderServicesTest, SelectOrderGivesAnOrderWithItsMessagesOrNothing) {
  RobotOrder& order = addOrder("o1", "R1");
  order.syncOrderState(ORDERSTATE::RUNNING);
  order.setWarning(54000, "w");
  const json reply = json::parse(d().selectOrder("o1"));
  EXPECT_EQ(reply["id"], "o1");
  EXPECT_EQ(reply["state"], "RUNNING");
  EXPECT_TRUE(reply["errors"].empty());
  EXPECT_EQ(reply["warnings"].size(), 1u);
  EXPECT_TRUE(reply["notices"].is_array());
  EXPECT_EQ(d().selectOrder("nothing"), "");
  // One line for each of the two calls above, so the lookup that finds nothing is timed too.
  EXPECT_EQ(h.log.containing("[SelectCostTime][0|0]").size(), 2u) << "the fake clock stands still";
}

TEST_F(OrderServicesTest, SelectOrderGivesASimpleOrderWithItsOrdersStatesAndErrors) {
  addOrder("s1-load", "R1").syncOrderState(ORDERSTATE::FINISHED);
  addOrder("s1-unload", "R1").syncOrderState(ORDERSTATE::RUNNING);
  addSimpleOrder(ORDERSTATE::RUNNING);
  json reply = json::parse(d().selectOrder("s1"));
  EXPECT_EQ(reply["loadState"], "FINISHED");
  EXPECT_EQ(reply["unloadState"], "RUNNING");
  EXPECT_EQ(reply["errMsg"], "");

  // With the unload order gone its id no longer resolves, and the reply must drop the unloadState
  // key.
  d().m_order_manager.orders.erase("s1-unload");
  RobotOrder& load = *d().m_order_manager.getOrder("s1-load");
  // The higher code is set first on purpose: the expected "b;a;" follows ascending codes (52105,
  // 52200), not the order of the calls. The simple order's own "x;" comes before the "Load: "
  // part.
  load.setError(52200, "a");
  load.setError(52105, "b");
  addSimpleOrder(ORDERSTATE::STOPPED).setError(60001, "x");
  reply = json::parse(d().selectOrder("s1"));
  EXPECT_EQ(reply["errMsg"], "x;Load: b;a;");
  EXPECT_FALSE(reply.contains("unloadState"));
}

TEST_F(OrderServicesTest, SelectOrderByExternalIdGivesEveryMatchInIdOrder) {
  // Added out of id order, so that a reply in order of insertion would fail.
  addOrder("o2", "R1", {{"b1", "LM2", ""}}, "E1");
  addOrder("o1", "R2", {{"b1", "LM2", ""}}, "E1");
  addOrder("o3", "R2", {{"b1", "LM2", ""}}, "E2");
  const json reply = json::parse(d().selectOrderByExternalId("E1"));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0]["id"], "o1");
  EXPECT_EQ(reply[1]["id"], "o2");
  EXPECT_TRUE(reply[1].contains("errors"));
  EXPECT_EQ(d().selectOrderByExternalId("E9"), "[]");
  EXPECT_EQ(d().selectOrderByExternalId("e1"), "[]") << "an exact match";
}

TEST_F(OrderServicesTest, SelectOrderFromDBPassesTheStoredPageThrough) {
  addOrder("o1", "R1");
  addOrder("o2", "R2");
  // Descending by id puts o2 first, and a page of one leaves o1 out of the list while the total
  // still counts both.
  const std::string reply = d().selectOrderFromDB(1, 1, "id", "desc");
  EXPECT_EQ(reply, qlm::utils::db::dispatcherStorage().selectOrder(1, 1, "id", "desc", ""));
  const json page = json::parse(reply);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["list"].size(), 1u);
  EXPECT_EQ(page["list"][0]["id"], "o2");
}

TEST_F(OrderServicesTest, SetOrderListQueuesWithoutTheDispatcherLockWhileSelectOrderWaitsForIt) {
  RobotOrder& order = addOrder("o1", "R1");
  // Declared outside the locked block because the future of std::async waits for its task when
  // destroyed. Inside, it would be destroyed before the guard released the mutex, and selectOrder
  // would never finish.
  std::future<std::string> selected;
  {
    std::lock_guard<std::mutex> pass(d().m_mutex);  // a pass is running
    auto queued = std::async(std::launch::async, [this] {
      d().setOrderList("first");
      d().setOrderList("second");
    });
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "setOrderList waited for the pass";
    selected = std::async(std::launch::async, [this] { return d().selectOrder("o1"); });
    EXPECT_EQ(selected.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Changed while selectOrder is still blocked, so the RUNNING expected below shows that it read
    // the order only after the lock was released.
    order.syncOrderState(ORDERSTATE::RUNNING);
  }
  EXPECT_EQ(json::parse(selected.get())["state"], "RUNNING") << "the state the pass left";
  EXPECT_EQ(d().m_schedule.orderCommands, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace dispatcher_test
