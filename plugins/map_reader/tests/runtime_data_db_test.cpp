// The runtime-data store on a real SQLite file: values survive reopening,
// keys are bound (a quote in a key is just a character), and a closed or
// refused store answers false.
#include <string>

#include <gtest/gtest.h>

#include "runtime_data_db.h"
#include "support/temp_dir.h"

namespace {

using qlm::utils::runtimedatadb::RuntimeDataDB;

TEST(RuntimeDataDBTest, ValuesSurviveReopening) {
  qlm_test::TempDir dir;
  {
    RuntimeDataDB store("map", dir.path() + "/db");
    ASSERT_TRUE(store.isOpen());
    EXPECT_FALSE(store.exists("map"));
    std::string value = "untouched";
    EXPECT_FALSE(store.get("map", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(store.add("map", "default"));
    EXPECT_FALSE(store.add("map", "other"));  // the key is taken
    EXPECT_TRUE(store.set("map", "floor1"));
    EXPECT_FALSE(store.set("absent", "x"));  // set changes, it does not add
    EXPECT_FALSE(store.exists("absent"));
  }
  RuntimeDataDB reopened("map", dir.path() + "/db");
  std::string value;
  ASSERT_TRUE(reopened.get("map", value));
  EXPECT_EQ(value, "floor1");
}

TEST(RuntimeDataDBTest, KeysAreBoundNotPastedIntoSql) {
  qlm_test::TempDir dir;
  RuntimeDataDB store("map", dir.path());
  ASSERT_TRUE(store.add("map", "default"));
  std::string value;
  // Pasted into the statement, this key would match every row.
  const std::string injected = "x' OR '1'='1";
  EXPECT_FALSE(store.get(injected, value));
  EXPECT_FALSE(store.exists(injected));
  EXPECT_TRUE(store.add(injected, "quoted"));
  ASSERT_TRUE(store.get(injected, value));
  EXPECT_EQ(value, "quoted");
  ASSERT_TRUE(store.get("map", value));
  EXPECT_EQ(value, "default");
}

TEST(RuntimeDataDBTest, EmptyKeyAndRefusedStoreAnswerFalse) {
  qlm_test::TempDir dir;
  RuntimeDataDB store("map", dir.path());
  std::string value;
  EXPECT_FALSE(store.add("", "x"));
  EXPECT_FALSE(store.get("", value));

  RuntimeDataDB refused("../escape", dir.path());
  EXPECT_FALSE(refused.isOpen());
  EXPECT_FALSE(refused.add("map", "x"));
  EXPECT_FALSE(refused.set("map", "x"));
  EXPECT_FALSE(refused.get("map", value));
}

}  // namespace
