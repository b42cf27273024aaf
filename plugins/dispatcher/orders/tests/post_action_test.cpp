// Post actions against a real HTTP server on 127.0.0.1, configured by
// "HttpPost" devices set in the robot model store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orders/block.h"
#include "orders/post_action.h"
#include "orders/robot_order.h"
#include "support/http_sink.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using actions::PostAction;
using actions::PostActionState;
using nlohmann::json;
using orders_test::HttpPostDevice;

namespace {

// Drives post actions through their steps against a local HTTP sink and judges them by success
// flag, visited states, received posts and log lines. A test first writes its device into the
// model with configure, because the action's constructor looks the device up and throws when it
// cannot use it. It then builds the action and calls run() repeatedly until isDone(), mostly
// through runToEnd. The sink and the log capture are new for each test, but loops within a test
// must clear what they count.
class PostActionTest : public ::testing::Test {
 protected:
  // The model holds `device` (named "notify", posting to the sink unless it
  // names another port).
  void configure(HttpPostDevice device) {
    if (device.name.empty()) device.name = "notify";
    // Port 0 stands for the sink, so a test can aim the device elsewhere by setting a port of its
    // own, as the tests with a refusing port do.
    if (device.port == 0) device.port = sink.port();
    std::string error;
    ASSERT_TRUE(orders_test::setHttpPostModel({device}, error)) << error;
  }

  // Steps the action until it is done; the state before each step.
  static std::vector<PostActionState> runToEnd(PostAction& action) {
    std::vector<PostActionState> seen;
    EXPECT_TRUE(qlm_test::waitUntil([&] {
      // The state is noted before the step, so the state reached by the last run() is missing from
      // the list. Failed shows up in it because a further step is needed to get from there to
      // Done.
      seen.push_back(action.getState());
      action.run();
      return action.isDone();
    })) << "the action did not end";
    return seen;
  }

  static bool contains(const std::vector<PostActionState>& states, PostActionState state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  orders_test::HttpSink sink;
  qlm_test::LogCapture log;
};

// What a failing constructor throws: the exception's kind and its text.
template <typename E>
std::string thrown(const std::function<void()>& build) {
  try {
    build();
  } catch (const E& e) {
    // The wanted kind has to be caught before std::exception, which would otherwise take it too.
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes the comparison fail when the text is right but the exception's kind is
    // wrong.
    return std::string("other exception: ") + e.what();
  }
  return "nothing thrown";
}

TEST_F(PostActionTest, UnusableConfigurationsThrowWithTheirReason) {
  RobotOrder order;
  order.id = "o1";
  struct Case {
    const char* includedFields;
    const char* additionalJSON;
    const char* expected;
  };
  // The first five rows spoil the field list and the last two the additional JSON. A bare orderId
  // without quotes and an empty text both fail to parse, whereas a parsed object gets the separate
  // "is not array" message.
  const Case cases[] = {
      {R"(["orderId", 5])", "", "InvalidJSON: 'includedFields' contains non-string element."},
      {R"(["robot"])", "", "InvalidJSON: 'includedFields' contains invalid field: robot"},
      {"orderId", "", "InvalidJSON: 'includedFields' is not valid json string."},
      {"", "", "InvalidJSON: 'includedFields' is not valid json string."},
      {R"({"orderId":1})", "", "InvalidJSON: 'includedFields' is not array."},
      {"[]", "{\"type\":", "InvalidJSON: 'additionalJSON' is not valid json string."},
      // Fields of an order have no place in an additional JSON array.
      {R"(["orderId"])", "[1]", "InvalidJSON: 'additionalJSON' is not an object."},
  };
  for (const Case& c : cases) {
    HttpPostDevice device;
    device.includedFields = c.includedFields;
    device.additionalJSON = c.additionalJSON;
    configure(device);
    EXPECT_EQ(thrown<actions::InvalidJSON>([&] { PostAction("notify", &order, nullptr); }), c.expected)
        << c.includedFields << " / " << c.additionalJSON;
  }

  // The device is in the model under "notify" but disabled, and is reported just like the names
  // "other" and "", which no device has. The id follows the prefix unchanged, so the empty one
  // leaves "ConfigNotFound: " with its trailing space.
  HttpPostDevice disabled;
  disabled.enabled = false;
  configure(disabled);
  for (const char* configId : {"notify", "other", ""})
    EXPECT_EQ(thrown<actions::ConfigNotFound>([&] { PostAction(configId, json::object()); }),
              std::string("ConfigNotFound: ") + configId);
}

TEST_F(PostActionTest, BlockActionPostsTheListedFieldsOverTheAdditionalJSON) {
  HttpPostDevice device;
  device.includedFields = R"(["orderId","orderState","externalId","blockId","blockState","goodsId","location"])";
  // Both sources supply orderId: the order's "o1" must replace "replaced", while type, which is no
  // listed field, has to survive.
  device.additionalJSON = R"({"type":"LOAD","orderId":"replaced"})";
  configure(device);
  RobotOrder order;
  order.id = "o1";
  order.state = ORDERSTATE::RUNNING;
  order.externalId = "ext-1";
  Block block;
  block.blockId = "o1_block";
  block.state = ORDERSTATE::RUNNING;  // ending: posted as finished
  block.goodsId = "g1";
  block.location = "库位-1";

  PostAction action("notify", &order, &block);
  runToEnd(action);
  EXPECT_TRUE(action.isSuccessful());
  ASSERT_EQ(sink.posts().size(), 1u);
  const orders_test::ReceivedPost post = sink.posts().front();
  EXPECT_EQ(post.path, "/notify");
  EXPECT_EQ(post.contentType, "application/json");
  // Parsing both sides makes member order and spacing irrelevant.
  EXPECT_EQ(json::parse(post.body), json::parse(R"({"type":"LOAD","orderId":"o1","orderState":"RUNNING",
      "externalId":"ext-1","blockId":"o1_block","blockState":"FINISHED","goodsId":"g1","location":"库位-1"})"));
  EXPECT_NE(post.body.find("库位-1"), std::string::npos) << "non-ASCII text is sent as UTF-8: " << post.body;
}

// A field is added only when its order or block was given; without any,
// and without additional JSON, the body is null.
TEST_F(PostActionTest, FieldsAreAddedForTheOrderAndBlockGiven) {
  RobotOrder order;
  order.id = "o1";
  Block block;
  block.blockId = "b1";
  struct Case {
    const char* includedFields;
    const RobotOrder* order;
    const Block* block;
    const char* posted;
  };
  const Case cases[] = {
      {"[]", &order, &block, "null"},
      {R"(["orderId","blockId"])", nullptr, nullptr, "null"},
      {R"(["orderId","blockId"])", &order, nullptr, R"({"orderId":"o1"})"},
      {R"(["orderId","blockId"])", nullptr, &block, R"({"blockId":"b1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.includedFields);
    HttpPostDevice device;
    device.includedFields = c.includedFields;
    configure(device);
    // Drops the previous case's post, so that the count of one below belongs to this case.
    sink.clear();
    PostAction action("notify", c.order, c.block);
    runToEnd(action);
    ASSERT_EQ(sink.posts().size(), 1u);
    // Compared as text: the body must be compact JSON, and having no fields sends the four letters
    // null, not an empty body.
    EXPECT_EQ(sink.posts().front().body, c.posted);
  }
}

TEST_F(PostActionTest, TheAnswerIsCheckedAgainstTheCondition) {
  struct Case {
    const char* name;
    uint32_t statusCode;    // expected
    const char* condition;  // expected body
    int status;             // answered
    const char* answer;
    bool success;
    const char* logged;  // a line the check writes, or ""
  };
  // Status 0 accepts any answer, even 500. A body condition is a subset test: code 1000 is
  // satisfied by an answer that also has msg, but a condition with code and msg is not satisfied
  // by code alone. An empty logged text means the log is not checked, not that nothing is written.
  const Case cases[] = {
      {"status differs", 200, "", 201, "{}", false, "StatusCodeMismatch"},
      {"status matches", 201, "", 201, "{}", true, ""},
      {"any status", 0, "", 500, "", true, ""},
      {"members match, more are allowed", 0, R"({"code":1000})", 200, R"({"code":1000,"msg":"x"})", true, ""},
      {"a number is not its text", 0, R"({"code":1000})", 200, R"({"code":"1000"})", false, "ResponseJSONMismatch"},
      {"a member is missing", 0, R"({"code":1000,"msg":"success"})", 200, R"({"code":1000})", false, ""},
      {"the answer is no JSON", 0, R"({"code":1000})", 200, "success", false, "ResponseJSONMismatch"},
      {"an empty condition object", 0, "{}", 200, "success", true, ""},
      {"an unreadable condition is ignored", 0, "{code", 200, "success", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPostDevice device;
    device.statusCode = c.statusCode;
    device.responseBody = c.condition;
    configure(device);
    sink.answer(c.status, c.answer);
    log.clear();
    PostAction action("notify", json::object());
    const std::vector<PostActionState> states = runToEnd(action);
    EXPECT_EQ(action.isSuccessful(), c.success);
    // Success must skip the Failed state altogether, so the flag and the path taken are checked
    // against each other.
    EXPECT_EQ(contains(states, PostActionState::Failed), !c.success);
    // True when the text has a first character, that is, when it is not empty.
    if (*c.logged) {
      EXPECT_FALSE(log.containing(c.logged).empty());
    }
  }
}

TEST_F(PostActionTest, AnAnswerLongerThanTheBoundCountsAsNoResponse) {
  configure(HttpPostDevice());
  // 1048576 bytes are still accepted and 1048577 are not. The text of x is no JSON, yet it passes
  // at the bound, so the length alone decides.
  const size_t bound = 1024 * 1024;
  for (size_t size : {bound, bound + 1}) {
    sink.answer(200, std::string(size, 'x'));
    PostAction action("notify", json::object());
    runToEnd(action);
    EXPECT_EQ(action.isSuccessful(), size <= bound) << size << " bytes";
  }
}

// An attempt that gets no answer fails, whatever the condition, and is
// retried after more than the interval since it started.
TEST_F(PostActionTest, AServerThatIsDownGetsEveryRetryThenTheActionFails) {
  orders_test::RefusingPort down;
  for (const char* condition : {orders_test::defaultResponseBody(), ""}) {
    SCOPED_TRACE(std::string("condition body: ") + condition);
    HttpPostDevice device;
    device.port = down.port();
    device.responseBody = condition;
    device.retry = true;
    // Counts the retries after the first attempt, so 2 gives three attempts in all.
    device.maxTimes = 2;
    device.interval = 1;
    configure(device);
    log.clear();

    // The attempts fall at 1000, 1002 and 1004. At 1001 only 1 has passed, which is not more than
    // the interval of 1; at 1002 the difference is 2 and the retry starts.
    int64_t now = 1000;
    PostAction action("notify", json::object());
    // The clock reads now by reference, so now is declared before the action and outlives it.
    action.setClock([&now] { return now; });
    std::vector<int64_t> attempts;
    ASSERT_TRUE(qlm_test::waitUntil([&] {
      // Each attempt starts from Ready, so the time is noted before run() leaves that state.
      if (action.getState() == PostActionState::Ready) attempts.push_back(now);
      action.run();
      // Time passes only while the action waits to retry.
      if (action.getState() == PostActionState::WaitingTimer) ++now;
      return action.isDone();
    }));
    EXPECT_FALSE(action.isSuccessful());
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[1] - attempts[0], 2);
    EXPECT_EQ(attempts[2] - attempts[1], 2);
    // One line for each of the three attempts.
    EXPECT_EQ(log.containing("ResultError").size(), 3u);

    log.clear();
    // A further call on an ended action only writes the log line; the state and the result stay as
    // they were.
    action.run();
    EXPECT_EQ(log.containing("Should not call me, I'm Done. Will abort.").size(), 1u);
    EXPECT_TRUE(action.isDone());
    EXPECT_FALSE(action.isSuccessful());
    EXPECT_EQ(action.getState(), PostActionState::Done);
  }
}

TEST_F(PostActionTest, WithoutRetriesAFailedAttemptEndsTheAction) {
  orders_test::RefusingPort down;
  HttpPostDevice device;
  device.port = down.port();
  device.maxTimes = 3;  // read only when retries are enabled
  configure(device);
  PostAction action("notify", json::object());
  const std::vector<PostActionState> states = runToEnd(action);
  EXPECT_FALSE(action.isSuccessful());
  // If maxTimes took effect here, Ready would be seen four times: the first attempt and three
  // retries.
  EXPECT_EQ(std::count(states.begin(), states.end(), PostActionState::Ready), 1);
  EXPECT_FALSE(contains(states, PostActionState::WaitingTimer));
}

}  // namespace
