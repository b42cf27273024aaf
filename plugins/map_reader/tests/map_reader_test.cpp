// The text map reader: header lines, objects, the lines and points
// sections, extremes, resolution and the line ends it accepts.
#include <string>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "map_reader.h"
#include "support/chart_test_support.h"

namespace {

using qlm::protocol::Message_Map;
using google::protobuf::util::MessageDifferencer;

const int32_t kStart = MapReader::kExtremeStart;

class MapReaderTest : public ::testing::Test {
 protected:
  // Reads `text` written to a file; the map.
  Message_Map read(const std::string& text) {
    const std::string path = dir_.file("m.map");
    chart_test::writeText(path, text);
    Message_Map map;
    EXPECT_TRUE(MapReader().ReadIn(path, map));
    return map;
  }

  qlm_test::TempDir dir_;
};

TEST_F(MapReaderTest, HeaderObjectsLinesAndPoints) {
  const std::string path = chart_test::fixturePath("hall.map");
  Message_Map map;
  ASSERT_TRUE(MapReader().ReadIn(path, map));

  const auto& header = map.header();
  EXPECT_EQ(header.map_type(), "2D-Map");
  EXPECT_EQ(header.map_name(), path);
  EXPECT_DOUBLE_EQ(header.resolution(), 50.0);
  // Header positions and objects feed the extremes; normal lines and points
  // do not.
  EXPECT_DOUBLE_EQ(header.min_pos().x(), -20.0);
  EXPECT_DOUBLE_EQ(header.min_pos().y(), -100.0);
  EXPECT_DOUBLE_EQ(header.max_pos().x(), 5000.0);
  EXPECT_DOUBLE_EQ(header.max_pos().y(), 6000.0);

  ASSERT_EQ(map.advanced_area_list_size(), 1);
  const auto& area = map.advanced_area_list(0);
  EXPECT_EQ(area.class_name(), "ForbiddenArea");
  EXPECT_EQ(area.instance_name(), "FA1");
  ASSERT_EQ(area.pos_group_size(), 4);
  EXPECT_DOUBLE_EQ(area.pos_group(1).x(), 100.0);
  EXPECT_DOUBLE_EQ(area.pos_group(1).y(), 400.0);
  EXPECT_DOUBLE_EQ(area.pos_group(3).x(), 300.0);
  EXPECT_DOUBLE_EQ(area.pos_group(3).y(), 200.0);

  // The forbidden line comes with its virtual twin, then the plain virtual line.
  ASSERT_EQ(map.advanced_line_list_size(), 3);
  EXPECT_EQ(map.advanced_line_list(0).class_name(), "ForbiddenLine");
  EXPECT_EQ(map.advanced_line_list(1).class_name(), "VirtualLine");
  for (int i : {0, 1}) {
    EXPECT_EQ(map.advanced_line_list(i).instance_name(), "FL1");
    EXPECT_DOUBLE_EQ(map.advanced_line_list(i).line().end_pos().y(), 6000.0);
  }
  EXPECT_EQ(map.advanced_line_list(2).instance_name(), "VL1");

  ASSERT_EQ(map.advanced_point_list_size(), 2);  // the unknown class is dropped
  const auto& dock = map.advanced_point_list(0);
  EXPECT_EQ(dock.class_name(), "Dock");
  EXPECT_EQ(dock.instance_name(), "D1");
  EXPECT_DOUBLE_EQ(dock.pos().x(), 1.7);
  EXPECT_DOUBLE_EQ(dock.pos().y(), -2.9);
  EXPECT_DOUBLE_EQ(dock.dir(), 0.5);
  EXPECT_EQ(map.advanced_point_list(1).class_name(), "RobotHome");

  ASSERT_EQ(map.normal_line_list_size(), 2);
  EXPECT_DOUBLE_EQ(map.normal_line_list(1).end_pos().y(), 4000.0);
  ASSERT_EQ(map.normal_pos_list_size(), 3);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(2).x(), -50.0);

  // A second read of the same file gives the same map.
  Message_Map again;
  ASSERT_TRUE(MapReader().ReadIn(path, again));
  EXPECT_TRUE(MessageDifferencer::Equals(map, again));
}

TEST_F(MapReaderTest, PointsOnlyKeepStartExtremesAndDefaultResolution) {
  const Message_Map map = read("DATA\n1 2\n3 4\n");
  ASSERT_EQ(map.normal_pos_list_size(), 2);
  EXPECT_DOUBLE_EQ(map.header().resolution(), 20.0);
  EXPECT_DOUBLE_EQ(map.header().min_pos().x(), kStart);
  EXPECT_DOUBLE_EQ(map.header().min_pos().y(), kStart);
  EXPECT_DOUBLE_EQ(map.header().max_pos().x(), -kStart);
  EXPECT_DOUBLE_EQ(map.header().max_pos().y(), -kStart);
}

TEST_F(MapReaderTest, ResolutionBelowOneBecomesTwenty) {
  const std::pair<const char*, double> cases[] = {{"0", 20}, {"-5", 20}, {"50", 50}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_DOUBLE_EQ(read(std::string("Resolution: ") + c.first + "\n").header().resolution(), c.second);
  }
}

TEST_F(MapReaderTest, EmptyLineEndsReadingAndBlankLineDoesNot) {
  const Message_Map map = read("DATA\n1 1\n  \n2 2\n\n3 3\n4 4\n");
  ASSERT_EQ(map.normal_pos_list_size(), 3);  // the blank line is a point (0, 0)
  EXPECT_DOUBLE_EQ(map.normal_pos_list(1).x(), 0.0);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(2).x(), 2.0);
}

TEST_F(MapReaderTest, SectionWordInsideThePointsSectionIsAPoint) {
  const Message_Map map = read("LINES\n1 2 3 4\nDATA\n5 6\nLINES\n7 8 9 10\n");
  EXPECT_EQ(map.normal_line_list_size(), 1);
  ASSERT_EQ(map.normal_pos_list_size(), 3);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(2).x(), 7.0);
  EXPECT_DOUBLE_EQ(map.normal_pos_list(2).y(), 8.0);
}

TEST_F(MapReaderTest, CrLfFileReadsLikeLfFile) {
  std::string lf = chart_test::readText(chart_test::fixturePath("hall.map"));
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Message_Map fromLf = read(lf);
  Message_Map fromCrLf = read(crlf);
  EXPECT_EQ(fromCrLf.normal_pos_list_size(), 3);
  EXPECT_EQ(fromCrLf.advanced_line_list(0).instance_name(), "FL1");  // no "\r" left in words
  EXPECT_TRUE(MessageDifferencer::Equals(fromLf, fromCrLf));

  // An empty CRLF line ends the reading as an empty LF line does.
  EXPECT_EQ(read("DATA\r\n1 1\r\n\r\n2 2\r\n").normal_pos_list_size(), 1);
}

TEST_F(MapReaderTest, BadNumbersReadAsZeroAndDoNotDisturbTheNextLine) {
  const Message_Map map = read("Cairn: Dock 1 2e300 0 - - D1\nLINES\n1 a 3 4\n5 6 7 8\n");
  ASSERT_EQ(map.advanced_point_list_size(), 1);
  EXPECT_DOUBLE_EQ(map.advanced_point_list(0).pos().y(), 2e300);
  // A coordinate beyond the integer range feeds the extremes with the range's end.
  EXPECT_DOUBLE_EQ(map.header().max_pos().y(), 2147483647.0);
  ASSERT_EQ(map.normal_line_list_size(), 2);
  EXPECT_DOUBLE_EQ(map.normal_line_list(0).start_pos().y(), 0.0);
  EXPECT_DOUBLE_EQ(map.normal_line_list(1).start_pos().x(), 5.0);
}

TEST_F(MapReaderTest, MissingFileLeavesTheMapAsItWas) {
  Message_Map map;
  map.add_normal_pos_list()->set_x(9);
  EXPECT_FALSE(MapReader().ReadIn(dir_.file("absent.map"), map));
  EXPECT_EQ(map.normal_pos_list_size(), 1);
}

}  // namespace
