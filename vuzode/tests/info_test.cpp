// The robot information record: values put in at JSON pointers.
#include <gtest/gtest.h>

#include "chasis/info.h"

using qlm::chasis::Info;

// Info is a singleton, so the null check holds as long as nothing in the same process has set a
// value earlier.
TEST(InfoRecord, ValuesAtJsonPointers) {
  Info* info = Info::Instance();
  EXPECT_TRUE(info->getJson().is_null());
  std::string error;
  ASSERT_TRUE(info->setValue("/CURRENT_MAP", std::string("hall-1"), error));
  EXPECT_EQ(info->getJson(), nlohmann::json::parse(R"({"CURRENT_MAP":"hall-1"})"));
  ASSERT_TRUE(info->setValue("/CURRENT_MAP", std::string("hall-2"), error));
  // The object "robot" does not exist yet and is created on the way to count.
  ASSERT_TRUE(info->setValue("/robot/count", 3, error));
  EXPECT_EQ(info->getJson(), nlohmann::json::parse(R"({"CURRENT_MAP":"hall-2","robot":{"count":3}})"));

  const nlohmann::json before = info->getJson();
  EXPECT_FALSE(info->setValue("CURRENT_MAP", 1, error));  // no leading "/"
  EXPECT_NE(error.find("parse_error"), std::string::npos) << error;
  error.clear();
  // CURRENT_MAP holds a text, which has no members to step into. The record must come out of both
  // failures unchanged.
  EXPECT_FALSE(info->setValue("/CURRENT_MAP/deeper/x", 1, error));  // through a text
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(info->getJson(), before);
}
