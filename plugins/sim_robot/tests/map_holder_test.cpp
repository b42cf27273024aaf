// The map holder's keys (map key name and robot group) and the bin tables
// built from a map's bin locations.
#include <string>

#include <gtest/gtest.h>

#include "map_holder.h"
#include "support/log_capture.h"

namespace {

using qlm::protocol::Message_Map;
using simutil::MapHolder;

// Checks how the map holder forms its keys, keeps the first entry of a key, separates groups and
// forgets everything on clear, and how bin tables are built from a map. Holder tests store small
// maps made by namedMap and recognise them by their version, since the holder rewrites the map
// name to the key name.
Message_Map namedMap(const std::string& headerName) {
  Message_Map map;
  map.mutable_header()->set_map_name(headerName);
  map.mutable_header()->set_version(headerName);  // tells the copies apart
  return map;
}

// The holder is one instance for the whole process, so it is cleared before and after each test;
// entries left by one test would make the next test's addMap skip its own.
class MapHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { MapHolder::instance()->clear(); }
  void TearDown() override { MapHolder::instance()->clear(); }
  MapHolder& holder = *MapHolder::instance();
};

// Just one ending is removed, so "a.smap.smap" keeps its first. ".smap" alone gives an empty key,
// while "smap" has no dot and stays whole.
TEST(MapKeyName, StripsOnlyAnExactSmapEnding) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"floor1.smap", "floor1"}, {"floor1", "floor1"},     {"floor1.SMAP", "floor1.SMAP"},
      {".smap", ""},             {"a.smap.smap", "a.smap"}, {"smap", "smap"},
  };
  for (const auto& c : cases) EXPECT_EQ(simutil::mapKeyName(c.name), c.key) << c.name;
}

TEST_F(MapHolderTest, SmapEndingNamesTheSameEntryButUpperCaseDoesNot) {
  holder.addMap("floor1.smap", "G", namedMap("first"));
  const Message_Map* map = holder.getMap("floor1", "G");
  ASSERT_NE(map, nullptr);
  // Comparing the pointers shows that both spellings reach the same stored map, not two equal
  // copies.
  EXPECT_EQ(map, holder.getMap("floor1.smap", "G"));
  EXPECT_EQ(map->header().map_name(), "floor1");  // the key name, not the file's
  EXPECT_EQ(holder.getMap("floor1.SMAP", "G"), nullptr);
}

TEST_F(MapHolderTest, PresentKeyKeepsTheFirstValueAndLogsSkipped) {
  qlm_test::LogCapture log;
  holder.addMap("m", "G", namedMap("first"));
  holder.addMap("m.smap", "G", namedMap("second"));
  EXPECT_EQ(holder.getMap("m", "G")->header().version(), "first");
  // The log line carries the name as it was given, "m.smap", although the entry is found under the
  // key "m".
  EXPECT_EQ(log.containing("[SimMapHolder][m.smap|G|addMap|skipped]").size(), 1u);

  holder.addBinPointMapping("m", "G", {{"A-01", "AP1"}});
  holder.addBinPointMapping("m", "G", {{"A-01", "AP2"}});
  EXPECT_EQ(holder.getBinPointMapping("m", "G")->at("A-01"), "AP1");
}

TEST_F(MapHolderTest, GroupsHoldIndependentEntries) {
  holder.addMap("m", "G1", namedMap("one"));
  holder.addMap("m", "G2", namedMap("two"));
  EXPECT_EQ(holder.getMap("m", "G1")->header().version(), "one");
  EXPECT_EQ(holder.getMap("m", "G2")->header().version(), "two");
  // Maps and bin tables are stored separately: adding a map does not create its bin mapping.
  EXPECT_EQ(holder.getBinMapping("m", "G1"), nullptr);
}

// A failed look-up logs its start line but no "done" line, which is how a miss can be told from a
// hit in the log.
TEST_F(MapHolderTest, MissingKeyGivesNoneAfterOnlyTheStartLine) {
  qlm_test::LogCapture log;
  EXPECT_EQ(holder.getMap("nothing", "G"), nullptr);
  EXPECT_EQ(holder.getBinPointMapping("nothing", "G"), nullptr);
  EXPECT_EQ(log.containing("[SimMapHolder][nothing|G|getMap|start]").size(), 1u);
  EXPECT_TRUE(log.containing("done").empty());
}

TEST_F(MapHolderTest, ClearForgetsEveryTable) {
  holder.addMap("m", "G", namedMap("old"));
  holder.addBinMapping("m", "G", {});
  holder.clear();
  EXPECT_EQ(holder.getMap("m", "G"), nullptr);
  EXPECT_EQ(holder.getBinMapping("m", "G"), nullptr);
  // Adding under the same key again proves that the key is free: had the old entry survived, it
  // would have been kept and "new" skipped.
  holder.addMap("m", "G", namedMap("new"));
  EXPECT_EQ(holder.getMap("m", "G")->header().version(), "new");
}

// The bin A-01 is listed twice, first at AP1 and then at AP2. The point table is overwritten and
// ends with AP2, while the bin table keeps the first location with AP1.
TEST(BinMappings, LaterLocationWinsThePointFirstKeepsTheBin) {
  Message_Map map;
  auto* row = map.add_bin_locations_list();
  for (const char* point : {"AP1", "AP2"}) {
    auto* bin = row->add_bin_location_list();
    bin->set_instance_name("A-01");
    bin->set_point_name(point);
  }
  // B-01 sits in a second row, so the test also shows that the builder goes beyond the first row.
  auto* other = map.add_bin_locations_list()->add_bin_location_list();
  other->set_instance_name("B-01");
  other->set_point_name("AP3");

  simutil::BinPointMapping points;
  simutil::BinMapping bins;
  simutil::buildBinMappings(map, points, bins);
  EXPECT_EQ(points, (simutil::BinPointMapping{{"A-01", "AP2"}, {"B-01", "AP3"}}));
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins.at("A-01").point_name(), "AP1");
}

}  // namespace
