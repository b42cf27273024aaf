// Message lists of orders: recording, clearing, their JSON form and the
// restoring of stored errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/object_with_message.h"
#include "orders/order_time.h"
#include "support/log_capture.h"

using nlohmann::json;

namespace {

// A repeated code updates the existing record: the newest text wins, the count rises and the time
// of the first recording stays.
TEST(ObjectWithMessage, RecordingACodeAgainKeepsItsFirstTimeAndCounts) {
  ObjectWithMessage o;
  const int64_t before = nowSeconds();
  o.setError(5, "first");
  ASSERT_EQ(o.errors.size(), 1u);
  // The clock is read before and after the recording, so the check holds even if a second boundary
  // falls in between.
  EXPECT_GE(o.errors[5].timestamp, before);
  EXPECT_LE(o.errors[5].timestamp, nowSeconds());
  o.errors[5].timestamp = 1;  // marks the first recording's time
  o.setError(5, "second");
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[5].code, 5u);
  EXPECT_EQ(o.errors[5].desc, "second");
  EXPECT_EQ(o.errors[5].times, 2);
  EXPECT_EQ(o.errors[5].timestamp, 1);

  // One more recording takes the count from 65535 to 65536, which wraps to 0 in 16 bits; a count
  // of 0 therefore does not prove that a code was never recorded.
  o.errors[5].times = 65535;
  o.setError(5, "third");
  EXPECT_EQ(o.errors[5].times, 0) << "the count is 16 bits wide";
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_TRUE(o.notices.empty());
}

// Code 3 sits in two lists at once, so a clear that reached beyond its own list would show up. The
// return value is the number of records removed, 0 for an unknown code.
TEST(ObjectWithMessage, ClearingRemovesOnlyFromItsOwnList) {
  ObjectWithMessage o;
  o.setWarning(3, "w");
  o.setNotice(3, "n");
  EXPECT_EQ(o.clearWarning(4), 0u);
  EXPECT_EQ(o.clearError(3), 0u);
  EXPECT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.clearWarning(3), 1u);
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_EQ(o.notices.size(), 1u);
  EXPECT_EQ(o.clearNotice(3), 1u);
}

TEST(ObjectWithMessage, MessagesJSONSetsTheThreeArraysAndKeepsOtherKeys) {
  ObjectWithMessage o;
  // A default json is null; the call has to turn it into an object and write empty arrays, so
  // readers find all three keys even without messages.
  json target;
  o.getMessagesJSON(target);
  EXPECT_EQ(target, json::parse(R"({"errors":[],"notices":[],"warnings":[]})"));

  // Recorded as 9 then 2 but expected as 2 then 9: the array follows the code, not the order or
  // time of recording.
  o.setError(9, "nine");
  o.setError(2, "two");
  o.errors[9].timestamp = 10;
  o.errors[2].timestamp = 20;
  // The number under "errors" must be replaced by the array, while the unrelated "id" survives.
  target = {{"id", "o1"}, {"errors", 3}};
  o.getMessagesJSON(target);
  EXPECT_EQ(target["id"], "o1");
  EXPECT_EQ(target["errors"], json::parse(R"([{"code":2,"desc":"two","times":1,"timestamp":20},
                                               {"code":9,"desc":"nine","times":1,"timestamp":10}])"));
  EXPECT_EQ(target["warnings"], json::array());
}

TEST(ObjectWithMessage, RestoringErrorsFromStoredText) {
  struct Case {
    const char* text;
    std::vector<MessageRecord> restored;
    const char* logged;  // part of an error line, or "" for none
  };
  // A code of 0 or a missing one drops the entry silently, while an entry of the wrong type is
  // logged and the ones after it are still read. Missing fields become empty or 0. A count of
  // 65537 is cut to 16 bits and gives 1, but the timestamp 4294967296 needs more than 32 bits and
  // comes back whole.
  const Case cases[] = {
      {R"([{"code":0,"desc":"zero"},{"code":7}])", {{7, "", 0, 0}}, ""},
      {R"([{"code":3,"desc":"d","times":65537,"timestamp":4294967296}])", {{3, "d", 1, 4294967296LL}}, ""},
      {R"([5,{"code":4,"desc":"after"}])", {{4, "after", 0, 0}}, "skipped"},
      {R"([{"code":"x"},null,{"code":6,"timestamp":-2}])", {{6, "", 0, -2}}, "skipped"},
      {"{}", {}, "Not array"},
      {"", {}, "Invalid/Empty JSON string"},
      {"[{\"code\":1", {}, "Invalid/Empty JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qlm_test::LogCapture log;
    ObjectWithMessage o;
    o.setWarning(1, "kept");
    o.recoverErrorsFromJSONString(c.text);
    // The size is asserted before the lookups below, because operator[] would insert an empty
    // record for a missing code and hide the failure.
    ASSERT_EQ(o.errors.size(), c.restored.size());
    for (const auto& want : c.restored) {
      const MessageRecord& got = o.errors[want.code];
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(got.desc, want.desc);
      EXPECT_EQ(got.times, want.times);
      EXPECT_EQ(got.timestamp, want.timestamp);
    }
    // Restoring touches errors only, so the warning set beforehand remains, even when the text
    // cannot be parsed.
    EXPECT_EQ(o.warnings.size(), 1u);
    const auto errors = log.messages(boost::log::trivial::error);
    if (*c.logged) {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.front().find(c.logged), std::string::npos) << errors.front();
      EXPECT_EQ(log.lines().front().function, "ObjectWithMessage::recoverErrorsFromJSONString");
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

}  // namespace
