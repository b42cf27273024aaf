// The order command routes against a fake dispatcher: what each request
// queues (the exact command text) or why it is refused, the robot lock
// checks with the first failing robot deciding, and the timing lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace {

using nlohmann::json;

class OrderCommandsTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    publishDispatcher();
    // A and B held by the dispatcher, C held by someone else; Z unknown.
    feeder_.publish(order_test::dispatcherStatus({{"A", 0}, {"B", 0}, {"C", 2}}));
  }
};

struct Case {
  std::string route;
  std::string body;
  int status;
  int code;
  std::string msg;
  std::string queued;  // the command text, empty when nothing is queued
};

const char* const kNoId = "doesn't contain id or id is not a string";
const char* const kNotArray = "vehicles must be array";
const char* const kInvalid = "vehicles array invalid";
const char* const kParse = "parse json error";

TEST_F(OrderCommandsTest, EachRequestQueuesItsCommandTextOrIsRefused) {
  const std::vector<Case> cases = {
      // /setOrder: wrapped; a text id is required.
      {"/setOrder", R"({"x":[1,2],"id":"o1"})", 200, 0, "ok", R"({"body":{"id":"o1","x":[1,2]},"command":"setOrder"})"},
      {"/setOrder", R"({"id":"o1","command":"keep"})", 200, 0, "ok",
       R"({"body":{"command":"keep","id":"o1"},"command":"setOrder"})"},
      {"/setOrder", R"({"id":"\u00e9\u4e2d"})", 200, 0, "ok", "{\"body\":{\"id\":\"\xc3\xa9\xe4\xb8\xad\"},\"command\":\"setOrder\"}"},
      {"/setOrder", R"({"id":5})", 400, 50001, kNoId, ""},
      {"/setOrder", R"({"ID":"o1"})", 400, 50001, kNoId, ""},
      {"/setOrder", R"([{"id":"o1"}])", 400, 50001, kNoId, ""},
      {"/setOrder", R"("o1")", 400, 50001, kNoId, ""},
      // /addBlocks: wrapped, any value.
      {"/addBlocks", R"([1,2])", 200, 0, "ok", R"({"body":[1,2],"command":"addBlocks"})"},
      {"/addBlocks", "7", 200, 0, "ok", R"({"body":7,"command":"addBlocks"})"},
      {"/addBlocks", "null", 200, 0, "ok", R"({"body":null,"command":"addBlocks"})"},
      // /markComplete: flat; null becomes {"command":...}.
      {"/markComplete", "null", 200, 0, "ok", R"({"command":"markComplete"})"},
      {"/markComplete", R"({"id":"o1","command":"x"})", 200, 0, "ok", R"({"command":"markComplete","id":"o1"})"},
      {"/markComplete", "[1]", 400, 50000, kParse, ""},
      {"/markComplete", "\"o1\"", 400, 50000, kParse, ""},
      // /terminate: vehicles optional, text names only.
      {"/terminate", R"({"id":"o1"})", 200, 0, "ok", R"({"command":"terminate","id":"o1"})"},
      {"/terminate", R"({"vehicles":[],"command":"stop"})", 200, 0, "ok", R"({"command":"terminate","vehicles":[]})"},
      {"/terminate", R"({"vehicles":["A","B"]})", 200, 0, "ok", R"({"command":"terminate","vehicles":["A","B"]})"},
      {"/terminate", R"({"vehicles":"A"})", 400, 50001, kNotArray, ""},
      {"/terminate", R"({"vehicles":null})", 400, 50001, kNotArray, ""},
      {"/terminate", R"({"vehicles":[{"name":"A","containerName":"c"}]})", 400, 50001, kInvalid, ""},
      {"/terminate", R"({"vehicles":["C"]})", 406, 50003, "vehicle C not locked", ""},
      {"/terminate", "[1]", 400, 50000, kParse, ""},
      // /manualFinished: vehicles required; names or {name, containerName}.
      {"/manualFinished", R"({"vehicles":[{"name":"A","containerName":"c1"},"B"]})", 200, 0, "ok",
       R"({"command":"manualFinished","vehicles":[{"containerName":"c1","name":"A"},"B"]})"},
      {"/manualFinished", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"manualFinished","vehicles":[]})"},
      {"/manualFinished", "{}", 400, 50001, kNotArray, ""},
      {"/manualFinished", "[]", 400, 50001, kNotArray, ""},
      {"/manualFinished", R"({"vehicles":[{"name":"A"}]})", 400, 50001, kInvalid, ""},
      {"/manualFinished", R"({"vehicles":[{"name":"A","containerName":3}]})", 400, 50001, kInvalid, ""},
      {"/manualFinished", R"({"vehicles":["a"]})", 406, 50003, "vehicle a not locked", ""},
      {"/manualFinished", R"({"vehicles":[""]})", 406, 50003, "vehicle  not locked", ""},
      // /redoFailedOrder: vehicles required, text names only.
      {"/redoFailedOrder", R"({"vehicles":["A"],"id":"o1"})", 200, 0, "ok",
       R"({"command":"redoFailedOrder","id":"o1","vehicles":["A"]})"},
      {"/redoFailedOrder", R"({"id":"o1"})", 400, 50001, kNotArray, ""},
      {"/redoFailedOrder", R"({"vehicles":[1]})", 400, 50001, kInvalid, ""},
      {"/redoFailedOrder", R"({"vehicles":["A","Z"]})", 406, 50003, "vehicle Z not locked", ""},
  };
  for (const Case& c : cases) {
    dispatcher_->clearCalls();
    auto res = post(c.route, c.body);
    ASSERT_TRUE(res) << c.route << " " << c.body;
    EXPECT_EQ(res->status, c.status) << c.route << " " << c.body;
    const json reply = order_test::json(res);
    EXPECT_EQ(reply["code"], c.code) << c.route << " " << c.body;
    EXPECT_EQ(reply["msg"], c.msg) << c.route << " " << c.body;
    EXPECT_EQ(queued(), c.queued.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.queued})
        << c.route << " " << c.body;
  }
}

TEST_F(OrderCommandsTest, BodiesThatAreNotOneJsonValueAreRefusedOnEveryRoute) {
  for (const std::string route :
       {"/setOrder", "/addBlocks", "/markComplete", "/terminate", "/manualFinished", "/redoFailedOrder"}) {
    for (const std::string body : {"", "{\"id\":\"o1\"} /* c */", "{\"id\":\"o1\"}x", "{\"id\":\"o\xff\"}"}) {
      auto res = post(route, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << route << " " << body;
      EXPECT_EQ(order_test::json(res)["code"], 50000) << route << " " << body;
    }
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(OrderCommandsTest, FirstRobotThatFailsDecidesAndTheRestAreNotChecked) {
  // C is listed but not held; Z is not listed at all, so checking it would
  // log "lockCheck error.".
  auto res = post("/manualFinished", R"({"vehicles":["A","C","Z"]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 406);
  EXPECT_EQ(order_test::json(res)["msg"], "vehicle C not locked");
  EXPECT_TRUE(log_.containing("lockCheck error.").empty());
  EXPECT_EQ(log_.containing("manualFinished vehicles C not locked").size(), 1u);
  EXPECT_TRUE(queued().empty());

  // An element of the wrong kind after a robot that is not held.
  res = post("/terminate", R"({"vehicles":["C",{"name":"A"}]})");
  EXPECT_EQ(order_test::json(res)["msg"], "vehicle C not locked");
  res = post("/terminate", R"({"vehicles":[{"name":"A"},"C"]})");
  EXPECT_EQ(order_test::json(res)["msg"], "vehicles array invalid");
  EXPECT_EQ(log_.containing("terminate vehicles element invalid").size(), 1u);
}

TEST_F(OrderCommandsTest, TimingLinesFollowQueuedAndUnparsableRequestsOnly) {
  const std::string function = "VyrOrderAdapter::HTTP_API::PostTerminate::operator ()";
  // The clock stands still: every timing line says 0 ms.
  const auto timing = [&] {
    size_t n = 0;
    for (const std::string& line : linesOf(function)) n += line == "[PostTerminate][0]";
    return n;
  };
  struct Step {
    std::string body;
    size_t timingLines;  // after this request, in total
  };
  for (const Step& step : {Step{R"({"vehicles":["A"]})", 1}, Step{"not json", 2}, Step{R"({"vehicles":["C"]})", 2},
                           Step{R"({"vehicles":3})", 2}}) {
    ASSERT_TRUE(post("/terminate", step.body));
    EXPECT_EQ(timing(), step.timingLines) << step.body;
  }
  ASSERT_TRUE(post("/setOrder", R"({"id":"o1"})"));
  for (const std::string& line : linesOf("VyrOrderAdapter::HTTP_API::PostSetOrder::operator ()")) {
    EXPECT_EQ(line.find("[PostSetOrder]"), std::string::npos);
  }
}

}  // namespace

// The dispatcher could not store the command: every command route answers
// 500 with code 50004 and the dispatcher's reason, never code 0.
TEST_F(OrderCommandsTest, CommandTheDispatcherCouldNotStoreIsAnsweredWithTheStoreFailure) {
  const std::string reason = "order store failed: database or disk is full";
  dispatcher_->script("setOrderList", order_test::FakePlugin::Answer{reason});
  for (const auto& request : std::vector<std::pair<std::string, std::string>>{
           {"/setOrder", R"({"id":"o1"})"},
           {"/addBlocks", R"({"id":"o1","blocks":[]})"},
           {"/markComplete", R"({"id":"o1"})"},
           {"/terminate", R"({"vehicles":["A"]})"}}) {
    auto res = post(request.first, request.second);
    ASSERT_TRUE(res) << request.first;
    EXPECT_EQ(res->status, 500) << request.first;
    const json reply = order_test::json(res);
    EXPECT_EQ(reply["code"], 50004) << request.first;
    EXPECT_EQ(reply["msg"], reason) << request.first;
  }
}
