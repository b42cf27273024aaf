// The door, lift and block-group routes against a fake dispatcher: which
// services each request reaches and in what order, the refusals that reach
// none, and the block groups' texts passed through byte for byte. The call
// terminal against a stand-in device proxy, the device status from the
// feeder's topics.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace {

using order_test::FakePlugin;

// Sets up a dispatcher that records its calls, so a test can compare the reply to a request with
// the services it reached.
class DeviceRoutesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    dispatcher_ = std::make_unique<FakePlugin>("VyrDispatcher");
    // The number is the count of arguments: these services take just a name, controlLift below
    // takes the lift and its target area.
    for (const char* s : {"openDoor", "closeDoor", "forbiddenDoor", "recoveryDoor", "forbiddenLift", "recoveryLift"}) {
      dispatcher_->addService(s, 1, FakePlugin::Returns::Nothing);
    }
    dispatcher_->addService("controlLift", 2, FakePlugin::Returns::Nothing);
    // These services return text, which the routes use as the body of their reply.
    for (const char* s : {"getBlockGroup", "releaseBlockGroup", "blockGroupStatus"}) {
      dispatcher_->addService(s, 1, FakePlugin::Returns::Text);
    }
    order_test::setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua_.get());
  }
  // One text for each call in the order made, written like "controlLift(l1,F2)".
  std::vector<std::string> calls() const { return dispatcher_->callTexts(); }
};

// One request with its expected envelope; an empty `calls` asserts that no service was reached.
struct Case {
  std::string route;
  std::string body;
  int status;
  int code;
  std::string msg;
  std::vector<std::string> calls;
};

TEST_F(DeviceRoutesTest, EachRequestReachesItsServicesOrNone) {
  // A fractional state is cut, so 1.7 opens the door like 1. A number beyond int is refused:
  // 4294967297 is 2^32 + 1 and would otherwise wrap to 1 and open it. The refusal quotes the entry
  // as written out again from parsed JSON, hence "name" before "state" whatever the order sent,
  // and 1e300 as 1e+300.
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
    // The fake keeps its record between requests, so it is emptied to leave each case only its own
    // calls.
    dispatcher_->clearCalls();
    order_test::expectApiReply(post(c.route, c.body), c.status, c.code, c.msg, c.route + " " + c.body);
    EXPECT_EQ(calls(), c.calls) << c.route << " " << c.body;
  }
  // Just one case carries the state 3, so one line is expected over the whole loop.
  EXPECT_EQ(log_.containing("callDoor state not supported: 3").size(), 1u);
}

TEST_F(DeviceRoutesTest, BlockGroupsPassTextsThroughAsTheyAre) {
  // The odd spaces and the final newline are deliberate: parsing the text and writing it out again
  // would lose them, and the comparison of the bodies would fail.
  const std::string answer = "[ {\"blockGroup\":\"1\", \"status\":true} ]\n";
  dispatcher_->script("getBlockGroup", FakePlugin::Answer{answer});
  const std::string body = "{ \"id\" : \"x\", \"blockGroup\": [\"1\"] }";
  auto res = post("/getBlockGroup", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, answer);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The request's own spacing must reach the dispatcher unchanged as well.
  EXPECT_EQ(calls(), std::vector<std::string>{"getBlockGroup(" + body + ")"});
  // Text that is not JSON is refused before the dispatcher is asked, and in plain text, not in the
  // code and msg envelope of the door and lift routes.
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

// A missing, null or single-name "blockGroup" reaches the dispatcher as the
// array it takes (the empty array: every group); the body line names the
// route.
TEST_F(DeviceRoutesTest, BlockGroupsMissingOrSingleBecomeAnArray) {
  // A body that has to be changed is written out anew with sorted keys, so "blockGroup" comes
  // before "id". The last body already holds an array and keeps its own order, which shows that it
  // was passed on as received.
  struct Case {
    const char* body;
    const char* handedOn;
  } cases[] = {
      {R"({"id":"x"})", R"({"blockGroup":[],"id":"x"})"},
      {R"({"id":"x","blockGroup":null})", R"({"blockGroup":[],"id":"x"})"},
      {R"({"id":"x","blockGroup":"g1"})", R"({"blockGroup":["g1"],"id":"x"})"},
      {R"({"id":"x","blockGroup":[]})", R"({"id":"x","blockGroup":[]})"},
  };
  for (const std::string route : {"getBlockGroup", "releaseBlockGroup", "blockGroupStatus"}) {
    dispatcher_->script(route, FakePlugin::Answer{"[]"});
    for (const auto& c : cases) {
      dispatcher_->clearCalls();
      // Cleared for each body, so that the count of one below belongs to this request alone.
      log_.clear();
      auto res = post("/" + route, c.body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(calls(), std::vector<std::string>{route + "(" + c.handedOn + ")"}) << route << " " << c.body;
      // The log holds the body as it was received, not the form handed to the dispatcher.
      EXPECT_EQ(log_.containing(route + ": " + c.body).size(), 1u) << log_.text();
    }
  }
}

// Adds nothing to the base fixture, so no VyrDispatcher is there to call. The call terminal and
// device status tests use it too, as they need no dispatcher.
class DeviceRoutesWithoutDispatcherTest : public order_test::HttpApiTest {};

TEST_F(DeviceRoutesWithoutDispatcherTest, UnreachableServicesAreReportedNotSuccess) {
  auto res = post("/callDoor", R"([{"name":"d1","state":1}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(order_test::json(res)["msg"], "VyrDispatcher.openDoor not available");
  // Same status 503, but the block-group routes answer with the bare text where the door route
  // puts it into "msg".
  res = post("/blockGroupStatus", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "VyrDispatcher.blockGroupStatus not available");
}

// The device proxy's "CallTerminal": records its arguments, answers 1.
class FakeProxy : public qlm::NPluginInterface {
 public:
  // The name is the first half of the address "VyrProxy.CallTerminal" that the route reports when
  // it finds no proxy.
  FakeProxy() {
    setName("VyrProxy");
    setOriginalName("VyrProxy");
  }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("CallTerminal", &FakeProxy::CallTerminal);
    setInitialized(true);
  }
  void run() override {}

  int CallTerminal(std::string name, int runMode, int value, int address, int addressType) {
    // The lock lets a call be recorded on one thread while the test takes the list on another.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name + "," + std::to_string(runMode) + "," + std::to_string(value) + "," +
                     std::to_string(address) + "," + std::to_string(addressType));
    // This 1 comes back as "status" in the reply of the route.
    return 1;
  }
  // Takes the calls and leaves the list empty, so each case sees only its own and needs no
  // separate clearing.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

TEST_F(DeviceRoutesWithoutDispatcherTest, CallTerminalPassesCheckedArgumentsToTheProxy) {
  const std::string noAddress = "doesn't have address and functionCode or address and functionCode are not int";
  const std::string noValue = "doesn't have value or value is not a int";
  // Without the proxy no call can be made: not answered as a value read.
  order_test::expectApiReply(post("/callTerminal", R"({"id":"T1","type":"read"})"), 503, 50002,
                             "VyrProxy.CallTerminal not available", "no proxy");

  // Set up only after the first request, which needs the proxy to be absent.
  FakeProxy proxy;
  order_test::setUpLikeTheHost(proxy, "VyrProxy", lua_.get());
  struct Case {
    std::string body;
    int status;
    int code;
    std::string msg;
    std::string call;  // "" when the proxy is not called
  };
  // In the recorded call, mode 1 is a read and 2 a write, a read passes the value 0, and -1,-1
  // stands for no address and function code. The address 3.9 is cut to 3, but a value must be
  // written as an integer, so 1.0 is refused. Numbers beyond int are refused and not wrapped:
  // 4294967296 is 2^32 and would become 0. The type is case-sensitive.
  const std::vector<Case> cases = {
      {R"({"id":"T1","type":"read"})", 200, 0, "ok", "T1,1,0,-1,-1"},
      {R"({"id":"T1","type":"write","value":7})", 200, 0, "ok", "T1,2,7,-1,-1"},
      {R"({"id":"T1","type":"readAddr","address":3.9,"functionCode":3})", 200, 0, "ok", "T1,1,0,3,3"},
      {R"({"id":"T1","type":"writeAddr","address":10,"functionCode":6,"value":-2})", 200, 0, "ok", "T1,2,-2,10,6"},
      {R"({"id":"T1","type":"write","value":1.0})", 400, 50001, noValue, ""},
      {R"({"id":"T1","type":"write","value":4294967296})", 400, 50001, noValue, ""},
      {R"({"id":"T1","type":"writeAddr","address":1,"functionCode":6})", 400, 50001, noValue, ""},
      {R"({"id":"T1","type":"readAddr","address":1e12,"functionCode":3})", 400, 50001, noAddress, ""},
      {R"({"id":"T1","type":"readAddr","address":"1","functionCode":3})", 400, 50001, noAddress, ""},
      {R"({"id":"T1","type":"writeAddr","value":1})", 400, 50001, noAddress, ""},
      {R"({"id":"T1","type":"Read"})", 400, 50001, "type is invalid", ""},
      {R"({"id":5,"type":"read"})", 400, 50001, "json format invalid", ""},
      {R"(["T1"])", 400, 50001, "json format invalid", ""},
      {R"({"id":"T1")", 400, 50000, "parse json error", ""},
  };
  for (const Case& c : cases) {
    auto res = post("/callTerminal", c.body);
    order_test::expectApiReply(res, c.status, c.code, c.msg, c.body);
    EXPECT_EQ(proxy.calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.body;
    // Only a successful reply is checked for the id and type of the request and the proxy's
    // result.
    if (c.status == 200) {
      const nlohmann::json reply = order_test::json(res);
      EXPECT_EQ(reply["id"], "T1");
      EXPECT_EQ(reply["status"], 1);
      EXPECT_EQ(reply["type"], nlohmann::json::parse(c.body)["type"]);
    }
  }
  // One line for each of the four accepted requests; neither the refused ones nor the one sent
  // without a proxy may add any.
  EXPECT_EQ(log_.containing("CallTerminalCost").size(), 4u);
}

TEST_F(DeviceRoutesWithoutDispatcherTest, DevicesDetailsMergesTheLatestStatusAskedFor) {
  const std::string empty = R"({"doors":[],"lifts":[],"terminals":[]})";
  // Removes "create_on" after checking that it is a string, because its content cannot be
  // predicted and the rest is compared as a whole. If the member is missing, operator[] adds a
  // null and the check fails.
  auto devices = [&](const std::string& query) {
    auto res = client().Get(("/devicesDetails" + query).c_str());
    nlohmann::json reply = order_test::json(res);
    if (!reply.is_object()) return reply;
    EXPECT_EQ(reply["create_on"].is_string(), true);
    reply.erase("create_on");
    return reply;
  };
  // Adds the success code and message to the expected lists; the order of members does not matter
  // when JSON objects are compared.
  auto withEnvelope = [](const std::string& text) {
    nlohmann::json data = nlohmann::json::parse(text);
    data["code"] = 0;
    data["msg"] = "ok";
    return data;
  };
  // Nothing received yet: empty lists.
  EXPECT_EQ(devices(""), withEnvelope(empty));

  // Only the name and the door status are set. The other flags in the expected entry are false, as
  // the reply also lists fields left at their defaults.
  qlm::protocol::vyr::Message_DoorsStatus doors;
  auto* door = doors.add_doors();
  door->set_name("Door-1");
  door->set_door_status(true);
  feeder_.publish(doors);
  const std::string door1 = R"([{"connected":false,"door_status":true,"forbidden":false,"in_place":false,"name":"Door-1"}])";

  struct Case {
    std::string query;
    nlohmann::json reply;
  };
  auto refused = [](const std::string& kind) {
    return nlohmann::json{{"code", 50002}, {"msg", "don't support device " + kind}};
  };
  // One unsupported name refuses the whole query, even after a supported one. A trailing comma
  // yields an empty name, and %2C%20 decodes to a comma and a space that stays part of " doors". A
  // kind named twice appears once, kinds not asked for are left out, and of two "devices"
  // parameters the first counts.
  const std::vector<Case> cases = {
      {"?devices=doors", withEnvelope(R"({"doors":)" + door1 + "}")},
      {"?devices=doors,doors,lifts", withEnvelope(R"({"doors":)" + door1 + R"(,"lifts":[]})")},
      {"?devices=", refused("")},
      {"?devices=doors,", refused("")},
      {"?devices=Lifts", refused("Lifts")},
      {"?devices=doors,lifts%2C%20doors", refused(" doors")},
      {"?devices=doors&devices=lifts", withEnvelope(R"({"doors":)" + door1 + "}")},
  };
  for (const Case& c : cases) EXPECT_EQ(devices(c.query), c.reply) << c.query;
  // The lambda compares only bodies, so the HTTP status of a refusal is checked here.
  EXPECT_EQ(client().Get("/devicesDetails?devices=x")->status, 400);
}

}  // namespace
