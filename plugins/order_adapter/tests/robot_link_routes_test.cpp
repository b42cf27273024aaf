// The robot link routes against a fake "VyrRobotAdapter": the checks made
// before anything is posted, and the robot link's services reached later
// from the thread pool with the robot and the compact body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace {

using nlohmann::json;
using order_test::FakePlugin;

// Posts to the robot link's HTTP routes and compares both the reply and the calls that reach a
// fake adapter plugin. The fixture publishes the fake and a dispatcher status in which AMR-01
// passes the lock check and AMR-02 does not. Calls are made on pool threads and may arrive after
// the reply, so a test posts first and then waits through callsOnceThere before it compares. The
// parameter routes answer in JSON with a code, /switchMap and /syncScene in plain text. A second
// fixture publishes no fake, and there the routes answer 503.
class RobotLinkRoutesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The numbers agree with the argument counts of the recorded calls: saveParams(AMR-01,{}) has
    // two, syncScene(AMR-01) has one.
    link_ = publishFake("VyrRobotAdapter",
                        {{"setParams", 2}, {"saveParams", 2}, {"reloadParams", 2}, {"switchMap", 2}, {"syncScene", 1}});
    feeder_.publish(order_test::dispatcherStatus({{"AMR-01", 0}, {"AMR-02", 1}}));
  }
  // The calls the fake has received once `count` have arrived.
  std::vector<std::string> callsOnceThere(size_t count) {
    // EXPECT because gtest's ASSERT macros need a void function. After a timeout the calls so far
    // are still returned, so the caller's comparison shows what did arrive.
    EXPECT_TRUE(order_test::waitUntil([&] { return link_->calls().size() >= count; })) << count;
    return link_->callTexts();
  }
  void expectPlain(const httplib::Result& res, int status, const std::string& body, const std::string& what) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, status) << what;
    EXPECT_EQ(res->body, body) << what;
  }

  std::unique_ptr<FakePlugin> link_;
};

TEST_F(RobotLinkRoutesTest, ParameterRoutesPostTheCompactBodyForALockedRobot) {
  // The body is parsed and written again before it is forwarded: the spaces go and the keys come
  // out sorted, so "a" precedes "b" in the expected call.
  order_test::expectApiReply(post("/setParams", R"({"vehicle":"AMR-01","body":{ "b" : [1, 2], "a":"é"}})"), 200, 0,
                             "ok", "setParams");
  order_test::expectApiReply(post("/saveParams", R"({"vehicle":"AMR-01","body":{}})"), 200, 0, "ok", "saveParams");
  order_test::expectApiReply(post("/reloadParams", R"({"vehicle":"AMR-01","body":["x"]})"), 200, 0, "ok",
                             "reloadParams");
  // Tasks run in any order on the pool.
  std::vector<std::string> calls = callsOnceThere(3);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{R"(reloadParams(AMR-01,["x"]))", "saveParams(AMR-01,{})",
                                             R"(setParams(AMR-01,{"a":"é","b":[1,2]}))"}));
}

TEST_F(RobotLinkRoutesTest, RefusedRequestsPostNothing) {
  const std::string noVehicle = "don't have vehicle or vehicle is not a string";
  struct Case {
    std::string route;
    std::string body;
    int status;
    int code;
    std::string msg;
  };
  // AMR-02 is listed with state 1 and AMR-09 is not listed at all, yet both get the same 406. The
  // body's type depends on the route: an object for /setParams and /saveParams, an array for
  // /reloadParams.
  const std::vector<Case> cases = {
      {"/setParams", R"({"vehicle":"AMR-02","body":{}})", 406, 50003, "AMR-02 not locked"},
      {"/setParams", R"({"vehicle":"AMR-09","body":{}})", 406, 50003, "AMR-09 not locked"},
      {"/setParams", R"({"vehicle":"AMR-01","body":[]})", 400, 50001, "don't have body or body is not an object"},
      {"/saveParams", R"({"vehicle":"AMR-01"})", 400, 50001, "don't have body or body is not an object"},
      {"/reloadParams", R"({"vehicle":"AMR-01","body":{}})", 400, 50001, "don't have body or body is not an array"},
      {"/reloadParams", R"({"vehicle":5,"body":[]})", 400, 50001, noVehicle},
      {"/setParams", R"([])", 400, 50001, noVehicle},
      {"/setParams", R"({"vehicle":"AMR-01","body":{}}x)", 400, 50000, "parse json error"},
  };
  for (const Case& c : cases) {
    order_test::expectApiReply(post(c.route, c.body), c.status, c.code, c.msg, c.route + " " + c.body);
  }
  EXPECT_EQ(log_.containing("setParams vehicle AMR-02 not locked").size(), 1u);

  struct PlainCase {
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<PlainCase> switchMaps = {
      {R"({"vehicle":"AMR-02","map":5})", 406, "vehicle AMR-02 not locked"},  // the lock before the map
      {R"({"map":"floor1"})", 400, "switchMap error: don't have key named vehicle"},
      {R"({"vehicle":1,"map":"floor1"})", 400, "switchMap error: vehicle is not string"},
      {R"({"vehicle":"AMR-01"})", 400, "switchMap error: don't have key named map"},
      {R"({"vehicle":"AMR-01","map":5})", 400, "switchMap error: map is not string"},
      {R"({"vehicle":"AMR-01")", 400, "parse json error"},
  };
  for (const PlainCase& c : switchMaps) {
    auto res = post("/switchMap", c.body);
    expectPlain(res, c.status, c.reply, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << c.body;
  }
  // Pool tasks start in posting order: one posted by a refused request
  // would show before this one.
  expectPlain(post("/switchMap", R"({"vehicle":"AMR-01","map":"floor2"})"), 200, "", "switchMap");
  // The whole record is compared, so a call left over from a refused request would make the list
  // differ.
  EXPECT_EQ(callsOnceThere(1), std::vector<std::string>{"switchMap(AMR-01,floor2)"});
}

// The robots come from the robot reports, not from the dispatcher's list: AMR-03 is called without
// being listed there, and AMR-02, listed but not reporting, is not. The request body is not
// parsed, so "not json" still gives 200.
TEST_F(RobotLinkRoutesTest, SyncSceneSynchronisesEveryReportingRobot) {
  feeder_.publish(order_test::robots({order_test::robot("AMR-01"), order_test::robot("AMR-03")}));
  expectPlain(post("/syncScene", "not json"), 200, "", "syncScene");
  EXPECT_EQ(callsOnceThere(2), (std::vector<std::string>{"syncScene(AMR-01)", "syncScene(AMR-03)"}));
}

class RobotLinkMissingTest : public order_test::HttpApiTest {};

TEST_F(RobotLinkMissingTest, NothingIsPostedWithoutTheRobotLink) {
  // AMR-01 is held, so the lock check cannot be what refuses the request.
  feeder_.publish(order_test::dispatcherStatus({{"AMR-01", 0}}));
  order_test::expectApiReply(post("/setParams", R"({"vehicle":"AMR-01","body":{}})"), 503, 50002,
                             "VyrRobotAdapter.setParams not available", "setParams");
  for (const std::string route : {"/syncScene", "/switchMap"}) {
    auto res = post(route, R"({"vehicle":"AMR-01","map":"floor1"})");
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 503) << route;
    EXPECT_EQ(res->body, "VyrRobotAdapter." + route.substr(1) + " not available");
  }
}

}  // namespace
