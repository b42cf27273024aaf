// The door, lift and block-group routes against a fake dispatcher: which
// services each request reaches and in what order, the refusals that reach
// none, and the block groups' texts passed through byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace {

using order_test::FakePlugin;

class DeviceRoutesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    if (HasFatalFailure()) return;
    dispatcher_ = std::make_unique<FakePlugin>("VyrDispatcher");
    for (const char* s : {"openDoor", "closeDoor", "forbiddenDoor", "recoveryDoor", "forbiddenLift", "recoveryLift"}) {
      dispatcher_->addService(s, 1, FakePlugin::Returns::Nothing);
    }
    dispatcher_->addService("controlLift", 2, FakePlugin::Returns::Nothing);
    for (const char* s : {"getBlockGroup", "releaseBlockGroup", "blockGroupStatus"}) {
      dispatcher_->addService(s, 1, FakePlugin::Returns::Text);
    }
    order_test::setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua_.get());
  }
  // Every call as "service(arg,arg)".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& call : dispatcher_->calls()) {
      std::string text = call.service + "(";
      for (size_t i = 0; i < call.args.size(); ++i) text += (i ? "," : "") + call.args[i];
      out.push_back(text + ")");
    }
    return out;
  }
};

struct Case {
  std::string route;
  std::string body;
  int status;
  int code;
  std::string msg;
  std::vector<std::string> calls;
};

TEST_F(DeviceRoutesTest, EachRequestReachesItsServicesOrNone) {
  const std::vector<Case> cases = {
      {"/callDoor", R"([{"name":"d1","state":1},{"name":"d2","state":0}])", 200, 0, "ok",
       {"openDoor(d1)", "closeDoor(d2)"}},
      {"/callDoor", R"([{"name":"d1","state":1.7}])", 200, 0, "ok", {"openDoor(d1)"}},
      {"/callDoor", "[]", 200, 0, "ok", {}},
      {"/callDoor", "{}", 400, 50001, "data must be json array", {}},
      // A refused entry anywhere: nothing is handed on.
      {"/callDoor", R"([{"name":"d1","state":1},{"name":"d2","state":3},{"name":"d3","state":0}])", 400, 50002,
       "state not supported", {}},
      {"/callDoor", R"([{"name":"d1","state":1},{"state":"1","name":"d2"}])", 400, 50001,
       R"({"name":"d2","state":"1"} format error)", {}},
      {"/callDoor", R"([{"name":"d1","state":true}])", 400, 50001, R"({"name":"d1","state":true} format error)", {}},
      {"/callDoor", R"([{"name":"d1","state":1e300}])", 400, 50001, R"({"name":"d1","state":1e+300} format error)",
       {}},
      {"/callDoor", R"([{"name":"d1","state":4294967297}])", 400, 50001,
       R"({"name":"d1","state":4294967297} format error)", {}},
      {"/callLift", R"([{"name":"l1","target_area":"F2"}])", 200, 0, "ok", {"controlLift(l1,F2)"}},
      {"/callLift", R"([{"name":"l1"}])", 400, 50001, R"({"name":"l1"} format error)", {}},
      {"/callLift", R"([{"name":"l1","target_area":"F2"},5])", 400, 50001, "5 format error", {}},
      // Whole request checked before anything is called.
      {"/disableDoor", R"({"names":["d1",5],"disabled":true})", 400, 50001, "names array invalid", {}},
      {"/disableDoor", R"({"names":[],"disabled":true})", 200, 0, "ok", {}},
      {"/disableDoor", R"({"names":["d1"]})", 400, 50001, "disabled invalid", {}},
      {"/disableDoor", R"({"names":["d1"],"disabled":1})", 400, 50001, "disabled invalid", {}},
      {"/disableDoor", R"([])", 400, 50001, "names array not exist", {}},
      {"/disableDoor", R"({"names":["d1","d2"],"disabled":true})", 200, 0, "ok",
       {"forbiddenDoor(d1)", "forbiddenDoor(d2)"}},
      {"/disableLift", R"({"names":["l1","l2"],"disabled":false})", 200, 0, "ok",
       {"recoveryLift(l1)", "recoveryLift(l2)"}},
      {"/callLift", "[1", 400, 50000, "parse json error", {}},
  };
  for (const Case& c : cases) {
    dispatcher_->clearCalls();
    order_test::expectApiReply(post(c.route, c.body), c.status, c.code, c.msg, c.route + " " + c.body);
    EXPECT_EQ(calls(), c.calls) << c.route << " " << c.body;
  }
  EXPECT_EQ(log_.containing("callDoor state not supported: 3").size(), 1u);
}

TEST_F(DeviceRoutesTest, BlockGroupsPassTextsThroughAsTheyAre) {
  const std::string answer = "[ {\"blockGroup\":\"1\", \"status\":true} ]\n";
  dispatcher_->script("getBlockGroup", FakePlugin::Answer{answer});
  const std::string body = "{ \"id\" : \"x\", \"blockGroup\": [\"1\"] }";
  auto res = post("/getBlockGroup", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, answer);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(calls(), std::vector<std::string>{"getBlockGroup(" + body + ")"});
  for (const std::string route : {"/getBlockGroup", "/releaseBlockGroup", "/blockGroupStatus"}) {
    dispatcher_->clearCalls();
    res = post(route, "{\"id\":");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "parse json error");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_TRUE(calls().empty());
  }
}

class DeviceRoutesWithoutDispatcherTest : public order_test::HttpApiTest {};

TEST_F(DeviceRoutesWithoutDispatcherTest, UnreachableServicesAreReportedNotSuccess) {
  auto res = post("/callDoor", R"([{"name":"d1","state":1}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(order_test::json(res)["msg"], "VyrDispatcher.openDoor not available");
  res = post("/blockGroupStatus", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "VyrDispatcher.blockGroupStatus not available");
}

}  // namespace
