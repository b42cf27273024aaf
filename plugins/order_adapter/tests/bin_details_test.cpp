// Bin details over the real bin-monitor.sqlite of the test's user-data
// directory, and the robot lock check over dispatcher status fed into the
// order interface's subscription.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storekeep/bin_monitor_storage.h"
#include "support/order_adapter_fixture.h"

namespace {

using nlohmann::json;
using qlm::utils::db::BinDO;

// The goods id is filled in although no expected answer holds it, so the exact comparisons below
// also show that it is left out.
BinDO bin(const std::string& name, int32_t status, int32_t holder, uint32_t connection, const std::string& area) {
  BinDO b;
  b.binname = name;
  b.binstatus = status;
  b.holder = holder;
  b.connection_status = connection;
  b.binarea = area;
  b.goodsid = "goods of " + name;
  return b;
}

class BinDetailsTest : public order_test::OrderAdapterTest {};

TEST_F(BinDetailsTest, AnswersAllBinsOneAreaOrOneBin) {
  auto& storage = qlm::utils::db::binStorage();
  storage.saveBinMonitorDO(bin("b1", 1, 3, 0, "rack-A"));
  storage.saveBinMonitorDO(bin("b2", 0, 0, 1, "rack-A"));
  // The edge values: a negative holder, an empty area, and a connection status above 2147483647,
  // which would not survive a signed 32-bit field.
  storage.saveBinMonitorDO(bin("b3", 2, -1, 4000000000u, ""));
  // The "status" of an answer is the connection status, while the bin status only decides
  // "filled". So b1, with bin status 1 and connection 0, gives filled true and status 0, and b3
  // shows that 2 counts as filled too.
  const std::string b1 = R"({"filled":true,"holder":3,"id":"b1","status":0})";
  const std::string b2 = R"({"filled":false,"holder":0,"id":"b2","status":1})";
  const std::string b3 = R"({"filled":true,"holder":-1,"id":"b3","status":4000000000})";

  // An empty answer alone is ambiguous: an unknown area or bin gives it without a log line, a
  // request with no usable id gives it with one. The flag tells them apart.
  struct Case {
    json request;
    std::string answer;
    bool logged;  // "getBinDetails error"
  };
  // The empty group is a real group here: b3 was stored with an empty area, so a group request
  // with a missing or numeric id finds it.
  const std::vector<Case> cases = {
      {{{"is_all", true}}, "[" + b1 + "," + b2 + "," + b3 + "]", false},
      {{{"is_all", false}, {"is_group", true}, {"id", "rack-A"}}, R"({"bin":[)" + b1 + "," + b2 + R"(],"group":"rack-A"})",
       false},
      {{{"is_all", false}, {"is_group", true}, {"id", "rack-Z"}}, "", false},
      {{{"is_all", false}, {"is_group", false}, {"id", "b2"}}, b2, false},
      {{{"is_all", false}, {"is_group", false}, {"id", "nobody"}}, "", false},
      {json::object(), "", true},
      // Flags that are not booleans count as false; a group id that is not
      // a text is the empty group.
      {{{"is_all", "yes"}, {"id", "b1"}}, b1, false},
      {{{"is_all", 1}, {"is_group", "true"}}, "", true},
      {{{"is_group", true}, {"id", 5}}, R"({"bin":[)" + b3 + R"(],"group":""})", false},
      {{{"is_group", true}}, R"({"bin":[)" + b3 + R"(],"group":""})", false},
      {{{"id", 7}}, "", true},
      {json::array({"b1"}), "", true},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a line from an earlier one cannot satisfy the check.
    log_.clear();
    EXPECT_EQ(adapter_->getBinDetails(c.request), c.answer) << c.request.dump();
    EXPECT_EQ(!log_.containing("getBinDetails error").empty(), c.logged) << c.request.dump();
  }
}

TEST_F(BinDetailsTest, LockCheckAnswersTheDispatchersUnlockValue) {
  EXPECT_EQ(adapter_->lockCheck("AMR-01"), 1);  // no dispatcher status yet
  EXPECT_EQ(log_.containing("lockCheck error.").size(), 1u);

  // AMR-01 is listed twice, with 0 and then 2, to show which entry wins.
  feeder_.publish(order_test::dispatcherStatus({{"AMR-01", 0}, {"AMR-02", 2}, {"AMR-03", 1}, {"AMR-01", 2}}));

  struct Case {
    std::string robot;
    int32_t answer;
    bool logged;
  };
  // The answer for an unknown robot is 1, the same as the real value of AMR-03, so only the error
  // line separates the two.
  const std::vector<Case> cases = {
      {"AMR-01", 0, false},  // the first entry of a name counts
      {"AMR-02", 2, false},
      {"AMR-03", 1, false},
      {"amr-01", 1, true},   // names compare exactly
      {"AMR-0", 1, true},
      {"", 1, true},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(adapter_->lockCheck(c.robot), c.answer) << c.robot;
    // Counts error lines of every kind, so an unexpected extra one fails the case as well.
    EXPECT_EQ(log_.messages(boost::log::trivial::error).size(), c.logged ? 1u : 0u) << c.robot;
  }
}

}  // namespace
