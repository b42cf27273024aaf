// The poster: state changes of simple orders and the end of their load and
// unload orders become notification jobs, posted to a real HTTP server on
// 127.0.0.1 by "HttpPost" devices set in the robot model store.
#include <gtest/gtest.h>

#include <string>

#include "orders/poster.h"
#include "orders/robot_order.h"
#include "orders/simple_order.h"
#include "support/http_sink.h"
#include "support/orders_fixture.h"
#include "support/wait_until.h"

using nlohmann::json;

namespace {

// Follows notifications from a state change, through the poster's pending jobs, to the HTTP sink.
// SetUp configures the "notify" device and lends the poster this fixture's simple orders, which
// the poster searches when a load or unload order ends. Jobs move only when run() is called, so
// tests inspect the queue first and then use drain to deliver it. The poster is one instance
// shared by all tests, so TearDown empties it and takes the pointer back.
class PosterTest : public orders_test::OrdersTest {
 protected:
  void SetUp() override {
    OrdersTest::SetUp();
    orders_test::HttpPostDevice device;
    device.name = "notify";
    device.port = sink.port();
    std::string error;
    ASSERT_TRUE(orders_test::setHttpPostModel({device}, error)) << error;
    poster().setSimpleOrders(&simpleOrders);
  }
  void TearDown() override {
    // Jobs left over would stay in the shared poster and post to a sink that is destroyed with
    // this fixture.
    drain();
    // The map dies with the fixture, so the poster must not keep pointing to it.
    poster().setSimpleOrders(nullptr);
  }

  static Poster& poster() { return Poster::instance(); }

  // Runs the poster until it holds no job.
  static void drain() {
    // Several passes are needed: a job waits for its answer and is removed only in the pass after
    // it ended.
    EXPECT_TRUE(qlm_test::waitUntil([] {
      poster().run();
      return poster().pendingJobs().empty();
    })) << "jobs left pending";
  }

  // A simple order held by the schedule, posting to "notify"; the post of
  // its creation is delivered and forgotten.
  SimpleOrder& addSimpleOrder(const std::string& id) {
    // Building an order that names a poster already queues a post, which is why the queue and the
    // sink are emptied before the order is handed out.
    SimpleOrder order(json{{"id", id}, {"fromLoc", "A"}, {"toLoc", "B"}, {"statePoster", "notify"}});
    drain();
    sink.clear();
    return simpleOrders.emplace(id, std::move(order)).first->second;
  }

  // The messages of every post so far.
  std::vector<json> postedMessages() const {
    std::vector<json> out;
    for (const auto& post : sink.posts()) out.push_back(json::parse(post.body).at("message"));
    return out;
  }

  orders_test::HttpSink sink;
  Poster::SimpleOrders simpleOrders;
};

TEST_F(PosterTest, AFinishedHalfPostsItsSimpleOrderWithThatHalfsState) {
  struct Case {
    const char* suffix;
    const char* state;
  };
  for (const Case& c : {Case{"_load", "LOAD_FINISHED"}, Case{"_unload", "UNLOAD_FINISHED"}}) {
    SCOPED_TRACE(c.suffix);
    // The simple order's own id ends in the suffix too: "s_load" has the half "s_load_load". Only
    // the last suffix may be cut off, or the look-up would search for "s".
    SimpleOrder& simple = addSimpleOrder(std::string("s") + c.suffix);
    // Gives the posted message an error to carry; setting it queues no job.
    simple.setError(60003, "held up");
    RobotOrder half;
    half.id = simple.id + c.suffix;
    half.syncOrderState(ORDERSTATE::RUNNING);
    EXPECT_TRUE(poster().pendingJobs().empty()) << "a running half posts nothing";

    half.syncOrderState(ORDERSTATE::FINISHED);
    ASSERT_EQ(poster().pendingJobs().size(), 1u);
    drain();
    ASSERT_EQ(sink.posts().size(), 1u);
    const json payload = json::parse(sink.posts().front().body);
    EXPECT_TRUE(payload.at("timestamp").is_number_integer());
    const json& message = payload.at("message");
    EXPECT_EQ(message.at("id"), simple.id);
    EXPECT_EQ(message.at("state"), c.state);
    EXPECT_EQ(message.at("statePoster"), "notify");
    EXPECT_EQ(message.at("errors").at(0).at("code"), 60003);
    for (const char* key : {"loadOrder", "unloadOrder", "warnings", "notices"}) EXPECT_TRUE(message.contains(key));
  }
}

TEST_F(PosterTest, AnEndThatNamesNoKnownSimpleOrderIsLoggedAndNotPosted) {
  addSimpleOrder("s1");
  struct Case {
    const char* orderId;
    bool withSchedule;
    const char* logged;  // "" when nothing is written
  };
  // "_unload" leaves an empty id once the suffix is cut, and "ghost_load" leaves one that is not
  // held. "s1_load" would be found if the schedule were there. "s1_unload_back" contains the
  // suffix but does not end in it, so like "s1" it is no half at all and is passed over silently.
  const Case cases[] = {
      {"_unload", true, "Cannot find simple order id"},
      {"s1_load", false, "No schedule, cannot search for simple order."},
      {"ghost_load", true, "No such simple order"},
      {"s1_unload_back", true, ""},
      {"s1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orderId);
    // Set anew for every case, so the one without a schedule does not affect those after it.
    poster().setSimpleOrders(c.withSchedule ? &simpleOrders : nullptr);
    log.clear();
    RobotOrder order;
    order.id = c.orderId;
    order.syncOrderState(ORDERSTATE::FINISHED);
    EXPECT_TRUE(poster().pendingJobs().empty());
    if (*c.logged) {
      EXPECT_EQ(log.containing(c.logged).size(), 1u);
    }
  }
  poster().publishNewState("x", ORDERSTATE::FINISHED, nullptr, nullptr);
  EXPECT_EQ(log.containing("No order or simple_order, cannot publish info.").size(), 1u);
  EXPECT_TRUE(poster().pendingJobs().empty());
}

TEST_F(PosterTest, AnUnknownPosterIsLoggedAndQueuesNothing) {
  EXPECT_FALSE(poster().submitPostJob("nobody", json::object()));
  EXPECT_FALSE(poster().submitPostJob("nobody", json::object()));
  EXPECT_EQ(log.containing("config not found").size(), 1u) << "once per name";
  EXPECT_EQ(log.messages(boost::log::trivial::warning).size(), 1u) << "at warning";
  EXPECT_TRUE(poster().pendingJobs().empty());

  // A simple order without a poster posts its creation to no one.
  SimpleOrder order(json{{"id", "s2"}, {"fromLoc", "A"}, {"toLoc", "B"}});
  EXPECT_TRUE(poster().pendingJobs().empty());
}

TEST_F(PosterTest, JobsOfOneActionGetTheirOwnKeysAndAdvanceInTheSamePass) {
  ASSERT_TRUE(poster().submitPostJob("notify", json{{"n", 1}}));
  ASSERT_TRUE(poster().submitPostJob("notify", json{{"n", 2}}));
  ASSERT_EQ(poster().pendingJobs().size(), 2u);
  for (const auto& job : poster().pendingJobs()) {
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(job.first.rfind("notify-", 0), 0u) << job.first;
    EXPECT_EQ(job.first.size(), std::string("notify-").size() + 36) << job.first;
  }
  poster().run();
  // One pass must bring both jobs to this state; a pass that stepped a single job would leave the
  // other behind.
  for (const auto& job : poster().pendingJobs())
    EXPECT_EQ(job.second->getState(), actions::PostActionState::WaitingResult) << job.first;
  ASSERT_TRUE(sink.waitForPosts(2));
}

TEST_F(PosterTest, AJobLeavesInThePassAfterItsActionEnded) {
  ASSERT_TRUE(poster().submitPostJob("notify", json::object()));
  // The key and a shared pointer are taken now because the entry disappears later, while the
  // action is still asked whether it is done.
  const std::string key = poster().pendingJobs().begin()->first;
  const std::shared_ptr<actions::PostAction> action = poster().pendingJobs().begin()->second;
  ASSERT_TRUE(qlm_test::waitUntil([&] {
    poster().run();
    return action->isDone();
  }));
  EXPECT_EQ(poster().pendingJobs().count(key), 1u) << "kept until the next pass";
  log.clear();
  poster().run();
  EXPECT_TRUE(poster().pendingJobs().empty());
  EXPECT_EQ(log.containing("[" + key + "][POSTER|true]").size(), 1u);
  // The pass that removes the job must not step its ended action again, which would write this
  // line.
  EXPECT_TRUE(log.containing("Should not call me").empty());
}

TEST_F(PosterTest, TheAdditionalJSONPatchesThePayload) {
  struct Case {
    const char* additional;
    json expectedKeys;
  };
  // The additional JSON is applied as a merge patch: a new member is added, and a null removes the
  // member of that name.
  const Case cases[] = {
      {R"({"type":"LOAD"})", {"message", "timestamp", "type"}},
      {R"({"timestamp":null})", {"message"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.additional);
    orders_test::HttpPostDevice device;
    device.name = "notify";
    device.port = sink.port();
    device.additionalJSON = c.additional;
    std::string error;
    ASSERT_TRUE(orders_test::setHttpPostModel({device}, error)) << error;
    sink.clear();
    ASSERT_TRUE(poster().submitPostJob("notify", json{{"id", "s1"}}));
    drain();
    ASSERT_EQ(sink.posts().size(), 1u);
    const json payload = json::parse(sink.posts().front().body);
    json keys = json::array();
    for (const auto& member : payload.items()) keys.push_back(member.key());
    // The order counts here: json objects are walked in key order, so the expected names are
    // listed alphabetically.
    EXPECT_EQ(keys, c.expectedKeys);
    EXPECT_EQ(payload.at("message"), json({{"id", "s1"}}));
  }
}

TEST_F(PosterTest, ASimpleOrderRestoredFromStoragePostsItsNextState) {
  SimpleOrder original(json{{"id", "s3"}, {"fromLoc", "A"}, {"toLoc", "B"}, {"statePoster", "notify"}});
  drain();
  // Forgets the post of the creation, so that the single message below can only come from the
  // restored order.
  sink.clear();

  qlm::utils::db::dispatcherStorage().saveSimpleOrderDO(original.toSimpleOrderDO());
  const auto records = qlm::utils::db::dispatcherStorage().recoverySimpleOrders();
  ASSERT_EQ(records.size(), 1u);
  // Starts without a poster; that a post arrives at all shows the poster's name went through the
  // stored record.
  SimpleOrder restored;
  ASSERT_TRUE(restored.fromSimpleOrderDO(records.front()));
  restored.setOrderState(ORDERSTATE::RUNNING);
  drain();
  const std::vector<json> messages = postedMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.front().at("id"), "s3");
  EXPECT_EQ(messages.front().at("state"), "RUNNING");
}

}  // namespace
