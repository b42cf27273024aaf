// The text map reader: a header section (extent, resolution and "Cairn:"
// object lines), then a "LINES" section of wall segments and a "DATA"
// section of laser points. See map_reader.h.
#include "map_reader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "utils/logger/logger.h"

namespace {

using qlm::protocol::Message_Map;

const char* const kOpenFailed = "Can not open file : ";
const char* const kMapType = "2D-Map";

// Header line keywords.
const char* const kMinPos = "MinPos:";
const char* const kMaxPos = "MaxPos:";
const char* const kLineMinPos = "LineMinPos:";
const char* const kLineMaxPos = "LineMaxPos:";
const char* const kNumPoints = "NumPoints:";
const char* const kNumLines = "NumLines:";
const char* const kResolution = "Resolution:";
const char* const kObject = "Cairn:";
const char* const kLinesSection = "LINES";
const char* const kDataSection = "DATA";

// Object classes.
const char* const kForbiddenArea = "ForbiddenArea";
const char* const kForbiddenLine = "ForbiddenLine";
const char* const kVirtualLine = "VirtualLine";
const char* const kDock = "Dock";
const char* const kRobotHome = "RobotHome";

// A token that is not a valid number reads as 0 (the stream also stops
// reading the rest of that line, which then reads as 0 too).
int32_t readInt(std::istream& in) {
  int32_t value = 0;
  if (!(in >> value)) value = 0;
  return value;
}

double readDouble(std::istream& in) {
  double value = 0.0;
  if (!(in >> value)) value = 0.0;
  return value;
}

std::string readWord(std::istream& in) {
  std::string word;
  in >> word;
  return word;
}

// A coordinate cut toward zero to a 32-bit integer; values beyond the range
// are held at its ends and NaN reads as 0, so no input makes the cast
// undefined.
int32_t cutToInt(double value) {
  if (std::isnan(value)) return 0;
  const double low = static_cast<double>(std::numeric_limits<int32_t>::min());
  const double high = static_cast<double>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::clamp(std::trunc(value), low, high));
}

void setLine(qlm::protocol::Message_MapLine* line, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  line->mutable_start_pos()->set_x(x1);
  line->mutable_start_pos()->set_y(y1);
  line->mutable_end_pos()->set_x(x2);
  line->mutable_end_pos()->set_y(y2);
}

}  // namespace

bool MapReader::ReadIn(const std::string& path, Message_Map& map) {
  std::ifstream file(path);
  if (!file.is_open()) {
    QLM_LOG_RAW(error, kOpenFailed + path);
    return false;
  }
  map.Clear();
  reset();

  std::string line;
  while (std::getline(file, line)) {
    // A carriage return before the newline belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    std::istringstream in(line);
    switch (section_) {
      case Section::Header:
        readHeaderLine(line, map);
        break;
      case Section::Lines: {
        std::istringstream first(line);
        if (readWord(first) == kDataSection) {
          section_ = Section::Points;
          break;
        }
        const int32_t x1 = readInt(in);
        const int32_t y1 = readInt(in);
        const int32_t x2 = readInt(in);
        const int32_t y2 = readInt(in);
        setLine(map.add_normal_line_list(), x1, y1, x2, y2);
        break;
      }
      case Section::Points: {
        const int32_t x = readInt(in);
        const int32_t y = readInt(in);
        auto* pos = map.add_normal_pos_list();
        pos->set_x(x);
        pos->set_y(y);
        break;
      }
    }
  }

  if (resolution_ <= 0) resolution_ = kDefaultResolution;  // zero or negative: unusable
  auto* header = map.mutable_header();
  header->set_map_type(kMapType);
  header->set_map_name(path);
  header->set_resolution(resolution_);
  header->mutable_min_pos()->set_x(minX_);
  header->mutable_min_pos()->set_y(minY_);
  header->mutable_max_pos()->set_x(maxX_);
  header->mutable_max_pos()->set_y(maxY_);
  return true;
}

void MapReader::reset() {
  section_ = Section::Header;
  resolution_ = kDefaultResolution;
  minX_ = kExtremeStart;
  minY_ = kExtremeStart;
  maxX_ = -kExtremeStart;
  maxY_ = -kExtremeStart;
}

void MapReader::takeExtremes(int32_t x, int32_t y) {
  minX_ = std::min(minX_, x);
  maxX_ = std::max(maxX_, x);
  minY_ = std::min(minY_, y);
  maxY_ = std::max(maxY_, y);
}

void MapReader::readHeaderLine(const std::string& line, Message_Map& map) {
  std::istringstream in(line);
  const std::string key = readWord(in);
  if (key == kMinPos || key == kMaxPos || key == kLineMinPos || key == kLineMaxPos) {
    const int32_t x = readInt(in);
    const int32_t y = readInt(in);
    takeExtremes(x, y);
  } else if (key == kNumPoints || key == kNumLines) {
    readInt(in);  // counts are not needed: the sections are read to their end
  } else if (key == kResolution) {
    resolution_ = readInt(in);
  } else if (key == kObject) {
    readObjectLine(in, map);
  } else if (key == kLinesSection) {
    section_ = Section::Lines;
  } else if (key == kDataSection) {
    section_ = Section::Points;
  }
  // "MapInfo:" and unknown lines are skipped.
}

void MapReader::readObjectLine(std::istream& in, Message_Map& map) {
  const std::string className = readWord(in);
  const double x = readDouble(in);
  const double y = readDouble(in);
  const double th = readDouble(in);
  readWord(in);
  readWord(in);
  const std::string instanceName = readWord(in);

  if (className == kForbiddenArea || className == kForbiddenLine || className == kVirtualLine) {
    const int32_t x1 = readInt(in);
    const int32_t y1 = readInt(in);
    const int32_t x2 = readInt(in);
    const int32_t y2 = readInt(in);
    takeExtremes(x1, y1);
    takeExtremes(x2, y2);
    if (className == kForbiddenArea) {
      auto* area = map.add_advanced_area_list();
      area->set_class_name(kForbiddenArea);
      area->set_instance_name(instanceName);
      const int32_t corners[4][2] = {{x1, y1}, {x1, y2}, {x2, y2}, {x2, y1}};
      for (const auto& corner : corners) {
        auto* pos = area->add_pos_group();
        pos->set_x(corner[0]);
        pos->set_y(corner[1]);
      }
      return;
    }
    // A forbidden line is followed by its virtual twin, as the JSON form
    // adds one for every forbidden line.
    std::vector<const char*> classes = {className == kForbiddenLine ? kForbiddenLine : kVirtualLine};
    if (className == kForbiddenLine) classes.push_back(kVirtualLine);
    for (const char* lineClass : classes) {
      auto* advanced = map.add_advanced_line_list();
      advanced->set_class_name(lineClass);
      advanced->set_instance_name(instanceName);
      setLine(advanced->mutable_line(), x1, y1, x2, y2);
    }
    return;
  }
  if (className == kDock || className == kRobotHome) {
    auto* point = map.add_advanced_point_list();
    point->set_class_name(className);
    point->set_instance_name(instanceName);
    point->mutable_pos()->set_x(x);
    point->mutable_pos()->set_y(y);
    point->set_dir(th);
    takeExtremes(cutToInt(x), cutToInt(y));
  }
  // Other classes are read and dropped.
}
