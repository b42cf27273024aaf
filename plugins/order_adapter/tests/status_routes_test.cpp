// The operators' routes with real clients: the dynamic obstacle store and
// its report in the robots-status document, the clearing of the error
// table, the profiles served from the user-data directory and the
// simulator relays when no simulator is loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/http_fixture.h"
#include "utils/error_codes.h"

namespace {

using nlohmann::json;

// Sends HTTP requests to the running plug-in and compares status, body and side effects with what
// each route should leave behind. Obstacle checks go through a rebuild of the status document
// before they read it. expectPlain() serves the routes that answer with bare text, while replies
// carrying a code and msg are read as JSON. The error table is a singleton that outlives a test,
// so the tests that look into it reset it around their checks.
class StatusRoutesTest : public order_test::HttpApiTest {
 protected:
  // The document's obstacles after one refresh.
  json obstaclesReported() {
    // Posting an obstacle does not rebuild the document here; without this call the test would
    // read the state of an earlier rebuild.
    adapter_->updateRobotsStatus();
    return adapter_->robotsStatus()["dynamic_obstacle"];
  }
  // ASSERT_TRUE returns from this helper only, so after a missing reply the calling test still
  // runs on to its next line.
  void expectPlain(const httplib::Result& res, int status, const std::string& body) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
  }
};

const char* const kNoObstacles = "don't have key dynamic_obstacle or key dynamic_obstacle isn't json object";

TEST_F(StatusRoutesTest, ObstaclesAreAddedReplacedAndRemovedPerArea) {
  EXPECT_EQ(obstaclesReported(), json::object());
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"a1":[{"name":"o1","x":1},{"name":"o2"}]}})"),
              200, "");
  // A repeated name replaces the obstacle whole.
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"a1":[{"name":"o1","y":2}]}})"), 200, "");
  // o1 has lost its x because the new object is not merged into the old one; o2, absent from the
  // second request, stays, and the order is kept.
  EXPECT_EQ(obstaclesReported(), json::parse(R"({"a1":[{"name":"o1","y":2},{"name":"o2"}]})"));
  // Unknown areas and names only log.
  expectPlain(post("/removeDynamicObstacle", R"({"dynamic_obstacle":{"zz":[{"name":"o1"}],"a1":[{"name":"q"}]}})"),
              200, "");
  expectPlain(post("/removeDynamicObstacle", R"({"dynamic_obstacle":{"a1":[{"name":"o1"},{"name":"o2"}]}})"), 200,
              "");
  // Removing the last obstacle leaves the area behind as an empty array.
  EXPECT_EQ(obstaclesReported(), json::parse(R"({"a1":[]})"));
}

TEST_F(StatusRoutesTest, AFailingAreaKeepsTheChangesBeforeIt) {
  // An area stored as an object cannot take a new obstacle.
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"obj":{"name":"o1"},"b":[{"name":"b1"}]}})"), 200,
              "");
  // The area "obj" was accepted as an object when it was new; only this later add, which needs an
  // array there, fails.
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"obj":[{"name":"o2"}]}})"), 400,
              "parse json error");
  // The first area's change stays although the second area's element has no name.
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"a":[{"name":"a1"}],"b":[{"x":1}]}})"), 400,
              "parse json error");
  const json reported = obstaclesReported();
  EXPECT_EQ(reported["a"], json::parse(R"([{"name":"a1"}])"));
  // Only b1 from the first request is left: the nameless element was not stored.
  EXPECT_EQ(reported["b"], json::parse(R"([{"name":"b1"}])"));

  // Both routes refuse alike: the first two bodies parse but hold no object under the key, the
  // third breaks off and fails in the parser.
  for (const char* path : {"/addDynamicObstacle", "/removeDynamicObstacle"}) {
    expectPlain(post(path, R"({"dynamic_obstacle":[]})"), 400, kNoObstacles);
    expectPlain(post(path, R"([1])"), 400, kNoObstacles);
    expectPlain(post(path, R"({"dynamic_obstacle":)"), 400, "parse json error");
  }
}

TEST_F(StatusRoutesTest, RobotsStatusMergesDevicesUnderTheDocument) {
  auto get = [&](const std::string& query) {
    // The helper yields a non-object when there is no reply or no JSON, hence the check before
    // erase(). Dropping create_on lets the envelope be compared whole.
    json reply = order_test::json(client().Get(("/robotsStatus" + query).c_str()));
    if (reply.is_object()) reply.erase("create_on");
    return reply;
  };
  // Before the first rebuild: the envelope alone, devices or not.
  const json envelope{{"code", 0}, {"msg", "ok"}};
  EXPECT_EQ(get(""), envelope);
  EXPECT_EQ(get("?devices=lifts"), envelope);

  qlm::protocol::vyr::Message_LiftsStatus lifts;
  lifts.add_lifts()->set_name("Lift-1");
  // Delivery is synchronous, so the adapter holds the lift before the rebuild below.
  feeder_.publish(lifts);
  expectPlain(post("/addDynamicObstacle", R"({"dynamic_obstacle":{"a1":[{"name":"o1"}]}})"), 200, "");
  adapter_->updateRobotsStatus();

  const json plain = get("");
  EXPECT_EQ(plain["dynamic_obstacle"], json::parse(R"({"a1":[{"name":"o1"}]})"));
  EXPECT_TRUE(plain.contains("report"));
  EXPECT_FALSE(plain.contains("lifts"));

  // Naming a device twice must not double its entries.
  const json withLifts = get("?devices=lifts,lifts");
  ASSERT_EQ(withLifts["lifts"].size(), 1u);
  EXPECT_EQ(withLifts["lifts"][0]["name"], "Lift-1");
  // No door status was published, yet a requested device still appears, as an empty array.
  EXPECT_EQ(get("?devices=doors,lifts")["doors"], json::array());

  // Each pair is a query and the name the refusal quotes. Names match exactly: case counts, and
  // the decoded space in " doors" is not trimmed.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"?devices=lifts,", ""}, {"?devices=lifts,,doors", ""}, {"?devices=", ""},
      {"?devices=Lifts", "Lifts"}, {"?devices=lifts,%20doors", " doors"}, {"?devices=lifts,x", "x"}};
  for (const auto& c : refused) {
    auto res = client().Get(("/robotsStatus" + c.first).c_str());
    order_test::expectApiReply(res, 400, 50002, "don't support device " + c.second, c.first);
    // One bad name refuses the whole request, even when a valid "lifts" came before it.
    EXPECT_FALSE(order_test::json(res).contains("lifts")) << c.first;
  }
}

TEST_F(StatusRoutesTest, ClearAllErrorsClearsTheCodesItIsGiven) {
  auto* table = qlm::ErrorCodes::Instance();
  struct Case {
    std::string body;
    int status;
    int code;
    std::string msg;
    std::vector<uint16_t> cleared;
    std::vector<uint16_t> kept;
  };
  // Codes end up as 16 bits: 1.9 is cut to 1, 70000 - 65536 gives 4464 and -1 becomes 65535.
  // Numbers beyond 32 bits are refused instead: 4294967297 would wrap to 1 and 1e12 to 4096, so
  // those codes are listed as kept. A bad element stops the loop without undoing earlier ones: 10
  // is cleared, 20 stays.
  const std::vector<Case> cases = {
      {R"({"error_codes":[1.9]})", 200, 0, "ok", {1}, {2}},
      {R"({"error_codes":[70000]})", 200, 0, "ok", {4464}, {1}},
      {R"({"error_codes":[-1]})", 200, 0, "ok", {65535}, {1}},
      {R"({"error_codes":[10,"x",20]})", 400, 50001, "error_codes array invalid", {10}, {20}},
      {R"({"error_codes":[true]})", 400, 50001, "error_codes array invalid", {}, {1}},
      {R"({"error_codes":[1e12]})", 400, 50001, "error_codes array invalid", {}, {4096}},
      {R"({"error_codes":[4294967297]})", 400, 50001, "error_codes array invalid", {}, {1}},
      {R"({"error_codes":[]})", 200, 0, "ok", {}, {1}},
      {"{}", 400, 50001, "error_codes must be array", {}, {1}},
      {" ", 400, 50000, "parse json error", {}, {1}},
      {"", 200, 0, "ok", {1, 2, 10, 20, 4464, 65535}, {}},
  };
  for (const Case& c : cases) {
    table->reset();
    // Raises every code the cases name, so a kept code proves that it was spared, not that it was
    // never set.
    for (uint16_t code : {1, 2, 10, 20, 4096, 4464, 65535}) table->setError(code, "raised");
    auto res = post("/clearAllErrors", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    const json reply = order_test::json(res);
    EXPECT_EQ(reply["code"], c.code) << c.body;
    EXPECT_EQ(reply["msg"], c.msg) << c.body;
    for (uint16_t code : c.cleared) EXPECT_FALSE(table->errorExists(code)) << c.body << " " << code;
    for (uint16_t code : c.kept) EXPECT_TRUE(table->errorExists(code)) << c.body << " " << code;
  }
  table->reset();
}

TEST_F(StatusRoutesTest, ProfilesAreServedOnlyWhenListed) {
  const std::string folder = adapter_->profilesDirectory();
  // The content is deliberately not JSON: the file is served as it stands, still labelled
  // application/json.
  std::ofstream(folder + "/plain.json") << "not json at all";
  std::ofstream(folder + "/locked.json") << "{}";
  ASSERT_EQ(::chmod((folder + "/locked.json").c_str(), 0), 0);
  // If the profiles folder lies directly below resources, "../x.json" names this existing file,
  // and the request for it is still answered like one for a missing profile.
  std::ofstream(userData_.path("resources/x.json")) << "{\"secret\":1}";

  auto res = post("/getProfiles", R"({"file":"plain.json"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "not json at all");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  expectPlain(post("/getProfiles", R"({"file":"../x.json"})"), 400, "profile doesn't exist.");
  expectPlain(post("/getProfiles", R"({"file":"missing.json"})"), 400, "profile doesn't exist.");
  expectPlain(post("/getProfiles", R"({"file":1})"), 400, "getProfiles don't have file or file is not a string");
  expectPlain(post("/getProfiles", "{"), 400, "parse json error");

  // Root reads every file: the unreadable case needs an ordinary user.
  if (::geteuid() != 0) {
    // Starts from an empty table, so the notice found below comes from this request.
    qlm::ErrorCodes::Instance()->reset();
    expectPlain(post("/getProfiles", R"({"file":"locked.json"})"), 400, "read file error");
    EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57000));
    qlm::ErrorCodes::Instance()->reset();
  }
  ::chmod((folder + "/locked.json").c_str(), 0644);
}

TEST_F(StatusRoutesTest, SimulatorRelaysWithoutASimulatorAnswer503) {
  auto res = client().Get("/getSimRobotStateTemplate");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(order_test::json(res)["code"], 50002);
  res = post("/updateSimRobotState", R"({"vehicle_id":"AMR-01","speed":1.5})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

TEST_F(StatusRoutesTest, SimulatorRelaysPassTheAnswerThrough) {
  order_test::FakePlugin sim("VyrSimRobot");
  // Services must be declared before setUpLikeTheHost(), which registers just those declared by
  // then.
  sim.addService("getUpdateStateCommandTemplate", 0, order_test::FakePlugin::Returns::Text);
  sim.addService("updateSimRobotState", 1, order_test::FakePlugin::Returns::Text);
  sim.script("getUpdateStateCommandTemplate", {R"({"t":1})"});
  sim.script("updateSimRobotState", {R"({"ok":true})"});
  order_test::setUpLikeTheHost(sim, "VyrSimRobot", lua_.get());

  auto res = client().Get("/getSimRobotStateTemplate");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"t":1})");
  // The relay does not parse the body: text that is no JSON reaches the service unchanged as its
  // single argument.
  res = post("/updateSimRobotState", "not json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_EQ(sim.calls("updateSimRobotState").size(), 1u);
  EXPECT_EQ(sim.calls("updateSimRobotState")[0].args.at(0), "not json");
}

}  // namespace
