// Block groups through the dispatcher's services, called over the
// framework's registry as the order interface and the Modbus slave call
// them: the replies, who may take and give back a group, bad requests, a
// scene reload, and the status list published every pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traffic_services_site.h"

namespace dispatcher_test {
namespace {

const char* const kInvalid = R"({"msg":"invalid json","result":"failed"})";

using BlockGroupsTest = TrafficServicesTest;

TEST_F(BlockGroupsTest, ServicesTakeGiveBackAndReportGroups) {
  struct Step {
    const char* service;
    const char* request;
    const char* reply;
  };
  const std::vector<Step> steps = {
      {"getBlockGroup", R"({"id":"WMS","blockGroup":["G1"]})", R"([{"blockGroup":"G1","status":true}])"},
      {"blockGroupStatus", R"({"blockGroup":["G2"]})", R"([{"id":"","name":"G2","status":false}])"},
      // Held by another owner, or not a group of the scene: left out.
      {"getBlockGroup", R"({"id":"R1","blockGroup":["G1","G9"]})", "[]"},
      // A caller named like a robot acquires as that robot.
      {"getBlockGroup", R"({"id":"R1","blockGroup":["G2"]})", R"([{"blockGroup":"G2","status":true}])"},
      {"getBlockGroup", R"({"id":"WMS","blockGroup":["G2"]})", "[]"},
      // A group held already stays held.
      {"getBlockGroup", R"({"id":"WMS","blockGroup":["G1"]})", R"([{"blockGroup":"G1","status":true}])"},
      // Giving back a free group fails and is not listed.
      {"releaseBlockGroup", R"({"id":"WMS","blockGroup":["G3"]})", "[]"},
      {"blockGroupStatus", R"({"blockGroup":["G9","G3","G1"]})",
       R"([{"id":"","name":"G3","status":false},{"id":"WMS","name":"G1","status":true}])"},
      // An empty array means every group, in name order.
      {"blockGroupStatus", R"({"id":7,"blockGroup":[]})",
       R"([{"id":"WMS","name":"G1","status":true},{"id":"R1","name":"G2","status":true},{"id":"","name":"G3","status":false}])"},
      {"releaseBlockGroup", R"({"id":"WMS","blockGroup":[]})", R"([{"blockGroup":"G1","status":true}])"},
      {"getBlockGroup", R"({"id":"X","blockGroup":[]})",
       R"([{"blockGroup":"G1","status":true},{"blockGroup":"G3","status":true}])"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(callService(step.service, step.request), step.reply) << step.service << " " << step.request;
  }
  EXPECT_EQ(h.robot("R1").heldBlockGroups, std::vector<std::string>{"G2"});
  EXPECT_EQ((d().m_block_group_calls["WMS"]), std::vector<std::string>{});
  EXPECT_EQ((d().m_block_group_calls["X"]), (std::vector<std::string>{"G1", "G3"}));
}

TEST_F(BlockGroupsTest, BadRequestsGetTheInvalidReplyAndChangeNothing) {
  const std::vector<std::pair<const char*, const char*>> requests = {
      {"getBlockGroup", R"({"id":"WMS","blockGroup":"G1"})"},
      {"getBlockGroup", R"({"blockGroup":["G1"]})"},
      {"getBlockGroup", R"({"id":5,"blockGroup":["G1"]})"},
      {"getBlockGroup", R"({"id":"WMS","blockGroup":["G1",1]})"},
      {"releaseBlockGroup", R"({"id":"WMS","blockGroup":["G1",{"n":"G2"}]})"},
      {"blockGroupStatus", R"({"blockGroup":["G1",null]})"},
      {"blockGroupStatus", "not json"},
      {"blockGroupStatus", R"(["G1"])"},
  };
  for (const auto& request : requests) {
    EXPECT_EQ(callService(request.first, request.second), kInvalid) << request.second;
  }
  EXPECT_EQ(owner("G1"), "");
  EXPECT_TRUE(d().m_block_group_calls.empty());
}

TEST_F(BlockGroupsTest, OwnerThatIsNotUtf8IsShownReplaced) {
  {
    std::lock_guard<std::mutex> lock(d().m_mutex);
    ASSERT_TRUE(d().acquireBlockGroup("W\xff", "G1"));
  }
  EXPECT_EQ(callService("blockGroupStatus", R"({"blockGroup":["G1"]})"),
            "[{\"id\":\"W\xEF\xBF\xBD\",\"name\":\"G1\",\"status\":true}]");
}

TEST_F(BlockGroupsTest, SceneReloadFreesEveryGroupAndKeepsTheCallLists) {
  ASSERT_EQ(callService("getBlockGroup", R"({"id":"WMS","blockGroup":["G1","G3"]})"),
            R"([{"blockGroup":"G1","status":true},{"blockGroup":"G3","status":true}])");
  std::string error;
  ASSERT_TRUE(h.setScene(trafficServicesSiteArchive(), error)) << error;
  h.pass();
  EXPECT_EQ(owner("G1"), "");
  EXPECT_EQ(owner("G3"), "");
  EXPECT_EQ((d().m_block_group_calls["WMS"]), (std::vector<std::string>{"G1", "G3"}));
  h.log.clear();
  EXPECT_EQ(callService("getBlockGroup", R"({"id":"WMS","blockGroup":["G1"]})"), R"([{"blockGroup":"G1","status":true}])");
  EXPECT_TRUE(h.log.containing("NotExplicitlyOwned").empty());
}

TEST_F(BlockGroupsTest, StatusIsPublishedEveryPassAndLoggedWhenItChanges) {
  h.capture.clear();
  h.log.clear();
  h.pass();
  h.pass();
  ASSERT_EQ(callService("getBlockGroup", R"({"id":"WMS","blockGroup":["G2"]})"), R"([{"blockGroup":"G2","status":true}])");
  h.pass();
  h.pass();
  const auto lists = h.capture.blockGroups();
  ASSERT_EQ(lists.size(), 4u);
  bool found = false;
  for (const auto& status : lists.back().status_list()) {
    if (status.name() != "G2") continue;
    found = true;
    EXPECT_TRUE(status.status());
    EXPECT_EQ(status.holder(), "WMS");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(lists.back().status_list_size(), 3);
  EXPECT_EQ(h.log.containing("[BlockGroupStatus]").size(), 2u);
}

}  // namespace
}  // namespace dispatcher_test
