// The robot command routes against a fake dispatcher: the command text each
// request queues or why it is refused, the lock checks of the four routes
// that need held robots, and the two forwarding routes' plain replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace {


class RobotRoutesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    if (HasFatalFailure()) return;
    publishDispatcher();
    // A held by the dispatcher, B held by someone else; others unknown.
    feeder_.publish(order_test::dispatcherStatus({{"A", 0}, {"B", 2}}));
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

const char* const kNotArray = "vehicles must be array";
const char* const kInvalid = "vehicles array invalid";

TEST_F(RobotRoutesTest, EachRequestQueuesItsCommandTextOrIsRefused) {
  const std::vector<Case> cases = {
      // An empty vehicles array passes everywhere but /dispatchable needs its type.
      {"/lock", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"lock","vehicles":[]})"},
      {"/unlock", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"unlock","vehicles":[]})"},
      {"/dispatchable", R"({"vehicles":[]})", 400, 50001, "type must be string", ""},
      {"/dispatchable", R"({"vehicles":[],"type":"x"})", 200, 0, "ok",
       R"({"command":"dispatchable","type":"x","vehicles":[]})"},
      {"/reLocConfirm", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"reLocConfirm","vehicles":[]})"},
      {"/gotoSitePause", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"gotoSitePause","vehicles":[]})"},
      {"/gotoSiteResume", R"({"vehicles":[]})", 200, 0, "ok", R"({"command":"gotoSiteResume","vehicles":[]})"},
      {"/clearRobotAllError", R"({"vehicles":[]})", 200, 0, "ok",
       R"({"command":"clearRobotAllError","vehicles":[]})"},
      // /lock and /dispatchable: text names, no lock check; the client's command is replaced.
      {"/lock", R"({"vehicles":["B","Z"],"command":"x","k":1})", 200, 0, "ok",
       R"({"command":"lock","k":1,"vehicles":["B","Z"]})"},
      {"/lock", R"({"vehicles":["A",5]})", 400, 50001, kInvalid, ""},
      {"/lock", R"({"vehicles":"A"})", 400, 50001, kNotArray, ""},
      {"/lock", R"(["A"])", 400, 50001, kNotArray, ""},
      {"/dispatchable", R"({"vehicles":[1],"type":"x"})", 400, 50001, kInvalid, ""},
      {"/dispatchable", R"({"vehicles":["B"],"type":3})", 400, 50001, "type must be string", ""},
      // /unlock forwards any element.
      {"/unlock", R"({"vehicles":[1,null,"Z"]})", 200, 0, "ok", R"({"command":"unlock","vehicles":[1,null,"Z"]})"},
      {"/unlock", R"({})", 400, 50001, kNotArray, ""},
      // The four that need held robots: the first failing element decides.
      {"/reLocConfirm", R"({"vehicles":["A","B"]})", 406, 50003, "vehicle B not locked", ""},
      {"/gotoSitePause", R"({"vehicles":["B",5]})", 406, 50003, "vehicle B not locked", ""},
      {"/gotoSiteResume", R"({"vehicles":[5,"B"]})", 400, 50001, kInvalid, ""},
      {"/clearRobotAllError", R"({"vehicles":["a"]})", 406, 50003, "vehicle a not locked", ""},
      {"/clearRobotAllError", R"({"vehicles":[""]})", 406, 50003, "vehicle  not locked", ""},
      {"/reLocConfirm", R"({"vehicles":["A"]})", 200, 0, "ok", R"({"command":"reLocConfirm","vehicles":["A"]})"},
      // Not one JSON value.
      {"/lock", R"({"vehicles":[]} x)", 400, 50000, "parse json error", ""},
  };
  for (const Case& c : cases) {
    dispatcher_->clearCalls();
    order_test::expectApiReply(post(c.route, c.body), c.status, c.code, c.msg, c.route + " " + c.body);
    EXPECT_EQ(queued(), c.queued.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.queued})
        << c.route << " " << c.body;
  }
}

TEST_F(RobotRoutesTest, LogLinesNameTheRouteAndTheFault) {
  const auto fn = [](const std::string& handler) { return "VyrOrderAdapter::HTTP_API::" + handler + "::operator ()"; };
  ASSERT_TRUE(post("/lock", R"({"vehicles":[5]})"));
  ASSERT_TRUE(post("/reLocConfirm", R"({"vehicles":[5]})"));
  ASSERT_TRUE(post("/gotoSitePause", R"({"vehicles":["Z"]})"));
  ASSERT_TRUE(post("/dispatchable", R"({"vehicles":[]})"));
  const auto has = [&](const std::string& handler, const std::string& text) {
    for (const std::string& line : linesOf(fn(handler))) {
      if (line == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("PostLock", "lock vehicles element invalid")) << log_.text();
  EXPECT_TRUE(has("PostReLocConfirm", "reLocConfirm vehicles element not string")) << log_.text();
  EXPECT_TRUE(has("PostGotoSitePause", "gotoSitePause vehicles Z not locked")) << log_.text();
  EXPECT_TRUE(has("PostDispatchable", "dispatchable type string not exist")) << log_.text();
  // An unlisted robot is reported by the lock check itself.
  EXPECT_EQ(log_.containing("lockCheck error.").size(), 1u);
}

TEST_F(RobotRoutesTest, ForwardingRoutesQueueUnseenAndAnswerPlainly) {
  for (const std::string route : {"/pauseRobotsInBlock", "/resumeRobotsInBlock"}) {
    const std::string command = route.substr(1);
    dispatcher_->clearCalls();
    auto res = post(route, "null");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    res = post(route, R"({"vehicles":5,"command":"x"})");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(queued(), (std::vector<std::string>{R"({"command":")" + command + R"("})",
                                                  R"({"command":")" + command + R"(","vehicles":5})"}));
    dispatcher_->clearCalls();
    for (const std::string body : {"[1]", "\"a\"", "{} x", ""}) {
      res = post(route, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << body;
      EXPECT_EQ(res->body, "parse json error") << body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << body;
    }
    EXPECT_TRUE(queued().empty());
  }
}

// Without the dispatcher nothing can be queued: the routes say so instead
// of answering success.
class RobotRoutesWithoutDispatcherTest : public order_test::HttpApiTest {};

TEST_F(RobotRoutesWithoutDispatcherTest, UnreachableQueueIsReportedNotSuccess) {
  auto res = post("/lock", R"({"vehicles":["A"]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(order_test::json(res)["code"], 50002);
  EXPECT_EQ(order_test::json(res)["msg"], "VyrDispatcher.setOrderList not available");
  res = post("/pauseRobotsInBlock", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "VyrDispatcher.setOrderList not available");
}

}  // namespace
