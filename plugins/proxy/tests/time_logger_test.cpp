// The device proxy's step timer with a clock the test moves by hand: the
// 100 ms threshold, the exact step and statistics lines, and the integer
// figures.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "time_logger.h"

namespace {

using proxy::TimeLogger;

int64_t g_nowNs = 0;
int64_t fakeNow() { return g_nowNs; }
void advanceMs(int64_t ms) { g_nowNs += ms * 1000000; }

class TimeLoggerTest : public testing::Test {
 protected:
  void SetUp() override { g_nowNs = 5000000000; }  // any start; only differences count

  // The messages written, each checked for the attributes of the proxy.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.severity, boost::log::trivial::debug);
      EXPECT_EQ(line.plugin, "VyrProxy");
      EXPECT_EQ(line.function, "proxy::TimeLogger::log");
      out.push_back(line.message);
    }
    return out;
  }

  qlm_test::LogCapture log_;
};

TEST_F(TimeLoggerTest, OnlyPassesOf100MsOrMoreAreWritten) {
  struct Case {
    int64_t elapsedMs;
    bool written;
  };
  for (const Case& c : {Case{99, false}, Case{100, true}}) {
    SCOPED_TRACE(c.elapsedMs);
    log_.clear();
    TimeLogger logger("loop", &fakeNow);
    {
      TimeLogger::Scope scope(logger, "door");
      advanceMs(c.elapsedMs - 1);
    }
    logger.step("door");
    advanceMs(1);
    logger.log();
    EXPECT_EQ(written().size(), c.written ? 2u : 0u);
  }

  // A logger dropped without log() writes nothing, however slow the pass.
  log_.clear();
  {
    TimeLogger logger("loop", &fakeNow);
    logger.step("door");
    advanceMs(500);
  }
  EXPECT_TRUE(written().empty());
}

TEST_F(TimeLoggerTest, StepLineGivesEachStepItsOwnTime) {
  TimeLogger pass("statsUpdateLoop", &fakeNow);
  advanceMs(12);
  pass.step("connect");
  advanceMs(118);
  pass.step("loop");
  pass.log();
  EXPECT_EQ(written(), std::vector<std::string>{"[EasyTimeLogger][statsUpdateLoop|connect|12|loop|118|log|0|total|130]"});

  // Without steps the line holds only the log and total figures, and no
  // scope means no statistics line.
  log_.clear();
  TimeLogger bare("loop", &fakeNow);
  advanceMs(150);
  bare.log();
  EXPECT_EQ(written(), std::vector<std::string>{"[EasyTimeLogger][loop|log|0|total|150]"});
}

TEST_F(TimeLoggerTest, StatisticsLinePerLabel) {
  TimeLogger loop("loop", &fakeNow);
  for (int64_t ms : {8, 15, 9, 8}) {
    TimeLogger::Scope scope(loop, "door");
    advanceMs(ms);
  }
  loop.step("door");
  advanceMs(60);
  loop.step("lift");
  for (int64_t ms : {1, 2}) {  // the average drops the fraction
    TimeLogger::Scope scope(loop, "terminal");
    advanceMs(ms);
  }
  {
    TimeLogger::Scope scope(loop, "bin");  // one duration: min = max = avg = total
    advanceMs(2);
  }
  loop.step("terminal");
  loop.log();

  const std::vector<std::string> lines = written();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[EasyTimeLogger][loop|door|40|lift|60|terminal|5|log|0|total|105]");
  // The labels come in the map's order.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
            (std::set<std::string>{"[EasyTimeLogger][loop|door|min|8|max|15|avg|10|cnt|4|total|40]",
                                   "[EasyTimeLogger][loop|terminal|min|1|max|2|avg|1|cnt|2|total|3]",
                                   "[EasyTimeLogger][loop|bin|min|2|max|2|avg|2|cnt|1|total|2]"}));
}

}  // namespace
