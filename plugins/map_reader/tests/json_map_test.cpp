// JSON map loading: conversion, completion and scaling of a ".smap" file,
// the two MD5s, and the failure of each step.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chart_reader.h"
#include "support/chart_test_support.h"
#include "utils/code.h"

namespace {

using qlm::protocol::Message_Map;
using Load = ChartReader::MapLoad;

// Checks the JSON path of the map reader without building a plug-in object. Most tests pass text
// through load(), which writes it to a temporary file, reads it back and converts it. Both steps
// work on one MapLoad, which ends up holding the map and its two MD5s, or a fatal code with an
// error text. The scaling step is also called directly on messages built in memory, where its
// limits can be set exactly.
class JsonMapTest : public ::testing::Test {
 protected:
  // Writes `text` as a map file and loads it; the load's outcome.
  bool load(const std::string& text, Load& out) {
    // The same file is overwritten by each call, and conversion is skipped when reading fails. The
    // name "m" given to the conversion is the one that appears in its error texts.
    const std::string path = dir_.file("m.smap");
    chart_test::writeText(path, text);
    return ChartReader::readMapFile(path, out) && ChartReader::convertJsonMap("m", out);
  }
  nlohmann::json hall() const { return nlohmann::json::parse(chart_test::readText(chart_test::fixturePath("hall.smap"))); }

  qlm_test::TempDir dir_;
};

TEST_F(JsonMapTest, MapIsCompletedDeduplicatedAndScaledToMillimetres) {
  const std::string text = chart_test::readText(chart_test::fixturePath("hall.smap"));
  Load out;
  ASSERT_TRUE(load(text, out)) << out.error;
  EXPECT_EQ(out.fileMd5, qlm::utils::code::md5(text));
  const Message_Map& map = *out.map;

  // Lengths go from metres to millimetres, a factor of 1000, so a resolution of 0.02 becomes 20
  // and a corner at -1 becomes -1000.
  EXPECT_DOUBLE_EQ(map.header().resolution(), 20.0);
  EXPECT_DOUBLE_EQ(map.header().min_pos().x(), -1000.0);
  EXPECT_DOUBLE_EQ(map.header().max_pos().y(), 6000.0);

  // (1,2) (1,3) (1,2) (0.5,4): sorted by x then y, the repeat dropped.
  ASSERT_EQ(map.normal_pos_list_size(), 3);
  // The order after sorting is (0.5,4), (1,2), (1,3), so x of the first point is 500 and y of the
  // other two is 2000 and 3000.
  EXPECT_DOUBLE_EQ(map.normal_pos_list(0).x(), 500.0);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(1).y(), 2000.0);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(2).y(), 3000.0);
  ASSERT_EQ(map.rssi_pos_list_size(), 1);
  EXPECT_DOUBLE_EQ(map.rssi_pos_list(0).x(), 2000.0);

  EXPECT_DOUBLE_EQ(map.normal_line_list(1).end_pos().y(), 6000.0);
  EXPECT_DOUBLE_EQ(map.reflector_pos_list(0).y(), 3000.0);
  EXPECT_DOUBLE_EQ(map.tag_pos_list(0).x(), 4000.0);
  // A tag's value is an identifier and not a length, so it must come through unscaled.
  EXPECT_EQ(map.tag_pos_list(0).tag_value(), 7u);
  EXPECT_DOUBLE_EQ(map.advanced_point_list(0).pos().x(), 2000.0);
  EXPECT_DOUBLE_EQ(map.advanced_point_list(0).dir(), 1.5);  // headings stay radians
  const auto& curve = map.advanced_curve_list(0);
  EXPECT_DOUBLE_EQ(curve.start_pos().pos().x(), 2000.0);
  EXPECT_DOUBLE_EQ(curve.end_pos().pos().x(), 8000.0);
  EXPECT_DOUBLE_EQ(curve.control_pos1().y(), 4000.0);
  EXPECT_DOUBLE_EQ(curve.control_pos2().x(), 6000.0);
  EXPECT_DOUBLE_EQ(map.advanced_area_list(0).pos_group(2).y(), 6000.0);
  EXPECT_EQ(map.external_device_list_size(), 1);

  // The forbidden line got its virtual twin, scaled like every advanced line.
  ASSERT_EQ(map.advanced_line_list_size(), 2);
  const auto& virtualLine = map.advanced_line_list(1);
  EXPECT_EQ(virtualLine.class_name(), "VirtualLine");
  EXPECT_EQ(virtualLine.instance_name(), "FL1");
  // The twin must be scaled exactly once: 5 becomes 5000. A copy left out of the scaling would
  // still read 5, and one scaled twice would read 5000000.
  EXPECT_DOUBLE_EQ(virtualLine.line().start_pos().x(), 5000.0);
  EXPECT_DOUBLE_EQ(virtualLine.line().end_pos().y(), 2000.0);
}

TEST_F(JsonMapTest, NormalMapMd5FollowsOnlyTheNormalLists) {
  Load base;
  // The base is written with dump(1), as are the edited maps, so those differ from it only in the
  // edited values. The reformatted map alone uses another layout.
  ASSERT_TRUE(load(hall().dump(1), base));

  nlohmann::json advanced = hall();
  advanced["advanced_point_list"][0]["pos"]["x"] = 2.5;
  advanced["header"]["version"] = "2.0";
  Load advancedOnly;
  ASSERT_TRUE(load(advanced.dump(1), advancedOnly));
  EXPECT_NE(advancedOnly.fileMd5, base.fileMd5);
  // An equal normal MD5 is what lets changeMap answer 1 for an edit like this one.
  EXPECT_EQ(advancedOnly.normalMd5, base.normalMd5);

  Load reformatted;  // other whitespace, same content
  ASSERT_TRUE(load(hall().dump(), reformatted));
  // The file's MD5 covers raw bytes, so whitespace alone changes it. The normal MD5 follows the
  // content and does not move.
  EXPECT_NE(reformatted.fileMd5, base.fileMd5);
  EXPECT_EQ(reformatted.normalMd5, base.normalMd5);

  nlohmann::json normal = hall();
  normal["normal_pos_list"][0]["y"] = 2.25;
  Load normalChanged;
  ASSERT_TRUE(load(normal.dump(1), normalChanged));
  EXPECT_NE(normalChanged.normalMd5, base.normalMd5);
}

TEST_F(JsonMapTest, EachFailingStepRaisesItsCode) {
  const auto withOnly = [](const char* list, const nlohmann::json& entries) {
    // The header carries a valid resolution, so a map built here can fail only because of the list
    // it is given.
    nlohmann::json map = {{"header", {{"resolution", 0.02}}}};
    map[list] = entries;
    return map.dump();
  };
  // json::array keeps the outer level a list, and the inner pairs become one object:
  // [{"x":1,"y":1}].
  const nlohmann::json point = nlohmann::json::array({{{"x", 1}, {"y", 1}}});
  struct Case {
    std::string what;
    std::string text;
    uint16_t fatal;
    std::string error;
  };
  // In the last case the empty header is present and passes the header check. Its unset resolution
  // reads as 0, so the load fails only at the scaling step.
  const std::vector<Case> cases = {
      {"broken JSON", "{\"header\": {", ChartReader::kParseError, "Parse map m error: "},
      {"no header", R"({"normal_pos_list": [{"x": 1, "y": 1}]})", ChartReader::kNoHeaderError,
       "Parse map error: map m's header is not found"},
      {"only reflectors", withOnly("reflector_pos_list", point), ChartReader::kNoContentError,
       "Parse map error: map m has no normal point or line"},
      {"only tags", withOnly("tag_pos_list", point), ChartReader::kNoContentError,
       "Parse map error: map m has no normal point or line"},
      {"zero resolution", R"({"header": {}, "normal_pos_list": [{"x": 1, "y": 1}]})", ChartReader::kResolutionError,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh result for each case keeps a code or text from the case before out of the checks.
    Load out;
    EXPECT_FALSE(load(c.text, out));
    EXPECT_EQ(out.fatal, c.fatal);
    // Only the start of the text is compared, because the parser adds its own details after it. An
    // empty expectation matches whatever text is there.
    EXPECT_EQ(out.error.substr(0, c.error.size()), c.error);
    // A failed load hands out no map, even when the failure comes as late as the scaling.
    EXPECT_EQ(out.map, nullptr);
  }
  // Unlike reflectors and tags, rssi points alone are enough content for a map.
  Load rssiOnly;
  EXPECT_TRUE(load(withOnly("rssi_pos_list", point), rssiOnly)) << rssiOnly.error;

  Load missing;
  // load() writes its file before reading it, so the open failure is reached by calling
  // readMapFile directly with a path that was never written.
  EXPECT_FALSE(ChartReader::readMapFile(dir_.file("absent.smap"), missing));
  EXPECT_EQ(missing.fatal, ChartReader::kOpenError);
  EXPECT_EQ(missing.error, "Can not open map: " + dir_.file("absent.smap"));
}

TEST(JsonMapScaling, ResolutionBoundary) {
  Message_Map map;
  map.mutable_header()->mutable_max_pos()->set_x(3);
  map.add_normal_pos_list()->set_x(2);
  map.mutable_header()->set_resolution(0.0);
  // A refused map is still partly changed: the resolution ends as 20 and the header's corner grows
  // from 3 to 3000, while the points keep their values. A caller must therefore drop the map on
  // false.
  EXPECT_FALSE(ChartReader::scaleMapToMillimetres(map));
  EXPECT_DOUBLE_EQ(map.header().resolution(), 20.0);
  EXPECT_DOUBLE_EQ(map.header().max_pos().x(), 3000.0);  // extremes are scaled first
  EXPECT_DOUBLE_EQ(map.normal_pos_list(0).x(), 2.0);     // nothing else is

  Message_Map edge;
  edge.mutable_header()->set_resolution(1e-6);
  // A resolution of 1e-6 is still accepted and scales to 0.001.
  EXPECT_TRUE(ChartReader::scaleMapToMillimetres(edge));
  EXPECT_DOUBLE_EQ(edge.header().resolution(), 0.001);

  Message_Map notANumber;
  notANumber.mutable_header()->set_resolution(std::nan(""));
  // Comparisons with NaN are false, so a check that only asks whether the value is too small would
  // let it through. It must be refused like zero.
  EXPECT_FALSE(ChartReader::scaleMapToMillimetres(notANumber));
}

}  // namespace
