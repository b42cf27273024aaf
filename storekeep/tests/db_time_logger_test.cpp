// The storage operations' timer: its line, its threshold and that it writes
// once, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include "storekeep/db_time_logger.h"
#include "support/log_capture.h"

using qlm::utils::db::DBTimeLogger;
using qlm_test::LogCapture;

namespace {
// Both tests share this clock, so each sets it before it builds a timer; a value left by an
// earlier case would otherwise become the next start time.
int64_t fakeNowNs = 0;
int64_t fakeClock() { return fakeNowNs; }
constexpr int64_t kMs = 1000000;
}  // namespace

TEST(DBTimeLogger, WritesMarksAndTotalOnlyFromTenMilliseconds) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, int64_t>> marks;  // label, time since start in ns
    // Counted from the start like the marks. The first case ends at 9,999,999 ns, one nanosecond
    // under the threshold, and the second at exactly 10,000,000 ns, so the pair pins the limit as
    // inclusive.
    int64_t endNs;
    const char* expected;  // nullptr: no line
  } cases[] = {
      {"9 ms writes nothing", {{"lock", 1 * kMs}}, 9 * kMs + kMs - 1, nullptr},
      {"10 ms writes the line", {{"lock", 0}}, 10 * kMs, "[DBTimeLogger][op|lock|0|total|10]"},
      {"no marks", {}, 12 * kMs, "[DBTimeLogger][op|total|12]"},
      // Intervals are truncated: 4.9 + 4.9 + 4.9 ms show as 4 + 4 but total 14.
      {"truncated intervals",
       {{"lock", 4 * kMs + 900000}, {"get", 9 * kMs + 800000}},
       14 * kMs + 700000,
       "[DBTimeLogger][op|lock|4|get|4|total|14]"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    // The clock starts at 1000 ms rather than zero, so a timer that reported absolute readings
    // instead of differences would fail.
    fakeNowNs = 1000 * kMs;
    const int64_t start = fakeNowNs;
    {
      // The inner scope ends the timer while the capture is still alive, because here the line is
      // written by the destructor.
      DBTimeLogger timer("op", &fakeClock);
      for (const auto& m : c.marks) {
        fakeNowNs = start + m.second;
        timer.mark(m.first);
      }
      fakeNowNs = start + c.endNs;
    }
    const auto lines = capture.containing("[DBTimeLogger]");
    if (c.expected) {
      ASSERT_EQ(lines.size(), 1u) << c.label;
      EXPECT_EQ(lines[0], c.expected) << c.label;
      EXPECT_EQ(capture.lines()[0].function, "qlm::utils::db::DBTimeLogger::log");
      EXPECT_EQ(capture.lines()[0].severity, boost::log::trivial::debug);
    } else {
      EXPECT_TRUE(lines.empty()) << c.label;
    }
  }
}

TEST(DBTimeLogger, LogThenDestructionWritesOneLine) {
  LogCapture capture;
  fakeNowNs = 0;
  {
    DBTimeLogger timer("op", &fakeClock);
    timer.mark("lock");
    fakeNowNs = 20 * kMs;
    timer.log();
    // The clock moves on before the second call, so a repeated or recomputed line would show a
    // total of 40 instead of 20.
    fakeNowNs = 40 * kMs;
    timer.log();
  }
  EXPECT_EQ(capture.containing("[DBTimeLogger]"), std::vector<std::string>{"[DBTimeLogger][op|lock|0|total|20]"});
}
