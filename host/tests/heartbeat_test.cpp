// One heartbeat pass, its list texts and time texts.
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heartbeat.h"
#include "support/log_capture.h"
#include "system_figures.h"
#include "utils/error_codes.h"

namespace {

// Captures the log records of one writeHeartbeat call and compares its fields, which valueOf looks
// up by label; the time and list texts are also tested directly with a fixed time. The error table
// is a single instance shared by the whole process, so it is reset before and after each test, or
// codes raised in one would show up in the counts of another.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { qlm::ErrorCodes::Instance()->reset(); }
  void TearDown() override { qlm::ErrorCodes::Instance()->reset(); }

  // The message text of every record logged so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) out.push_back(line.message);
    return out;
  }
  // The text after "[Text][" and before the closing "]" of the line that
  // starts with `label`.
  std::string valueOf(const std::string& label) {
    const std::string prefix = "[Text][" + label;
    for (const std::string& line : lines()) {
      // The last character is the closing bracket. For "[Text][ErrorNum: 0]" the prefix has 17 of
      // the 19 characters, which leaves 19 - 17 - 1 = 1, the "0".
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
    // Tells a line that was not logged from one with an empty value.
    return "<missing>";
  }
  qlm_test::LogCapture log_;
};

TEST_F(HeartbeatTest, EmptyErrorTableGivesZeroAndEmptyLists) {
  qlm::host::writeHeartbeat(qlm::utils::machine::CpuUsage{});
  const auto lines = this->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[Text][~^~^~^~ Quelmar Heartbeat ~^~^~^~]");
  EXPECT_EQ(lines.back(), "[Text][~^~^~^~ ----------------- ~^~^~^~]");
  EXPECT_EQ(valueOf("Quelmar version: "), "3.3.4+release");
  for (const char* label : {"FatalNum: ", "ErrorNum: ", "WarningNum: ", "NoticeNum: "}) EXPECT_EQ(valueOf(label), "0");
  for (const char* label : {"Fatals: ", "Errors: ", "Warnings: ", "Notices: "}) EXPECT_EQ(valueOf(label), "[]");
  EXPECT_EQ(valueOf("Quelmar CPU usage: "), "0%");
  EXPECT_EQ(valueOf("System CPU usage: "), "0%");
  // The real figures change from run to run, so only their form is checked.
  EXPECT_TRUE(std::regex_match(valueOf("Quelmar physical memory usage: "), std::regex("[0-9.]+ MB")));
  EXPECT_NE(valueOf("Chassis Info: "), "<missing>");
}

TEST_F(HeartbeatTest, RaisedCodesAreListedInCodeOrderWithTheirTime) {
  auto* table = qlm::ErrorCodes::Instance();
  // Raised in falling order, so that the list shows sorting by code and not the order of raising.
  table->setFatal(50002, "");
  table->setFatal(50000, "");
  table->setNotice(57001, "");
  // Both values are exact in binary, so the texts are exact too; 40.0 prints without a decimal
  // point.
  qlm::host::writeHeartbeat(qlm::utils::machine::CpuUsage{12.5f, 40.0f});
  EXPECT_EQ(valueOf("FatalNum: "), "2");
  const std::regex time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{1,3}");
  const std::string fatals = valueOf("Fatals: ");
  EXPECT_TRUE(std::regex_match(fatals, std::regex("\\[\\{\"50000\":\"[^\"]+\"\\},\\{\"50002\":\"[^\"]+\"\\}\\]"))) << fatals;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fatals, m, time));
  EXPECT_EQ(valueOf("NoticeNum: "), "1");
  EXPECT_EQ(valueOf("ErrorNum: "), "0");
  EXPECT_EQ(valueOf("Quelmar CPU usage: "), "12.5%");
  EXPECT_EQ(valueOf("System CPU usage: "), "40%");
}

TEST(HeartbeatTime, FixedTimePrintsInLocalDateTimeAndMilliseconds) {
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not read TZ again by itself, so the change has to be followed by tzset.
  tzset();
  struct tm local {};
  local.tm_year = 2022 - 1900;
  // Months count from 0, so 2 is March.
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 10;
  local.tm_min = 2;
  local.tm_sec = 3;
  // A negative value lets mktime work out from the zone's rules whether summer time applies.
  local.tm_isdst = -1;
  const auto base = std::chrono::system_clock::from_time_t(mktime(&local));
  const auto at7 = base + std::chrono::milliseconds(7);
  EXPECT_EQ(qlm::host::formatTimePoint(at7), "2022-03-01 10:02:03.7");
  EXPECT_EQ(qlm::host::formatTimePoint(base + std::chrono::milliseconds(250)), "2022-03-01 10:02:03.250");
  EXPECT_EQ(qlm::host::codeListText({{50000, at7}}), "[{\"50000\":\"2022-03-01 10:02:03.7\"}]");
  EXPECT_EQ(qlm::host::codeListText({}), "[]");
  unsetenv("TZ");
  tzset();
}

}  // namespace
