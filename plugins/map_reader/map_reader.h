// MapReader: reads the older line-oriented text map (".map" files) into a
// map message. Text maps carry integer millimetre coordinates and are used
// as they stand: no MD5, no de-duplication, no scaling, no content check.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "map/map.pb.h"

class MapReader {
 public:
  // Fills `map` from the text map at `path`. False (and `map` untouched)
  // when the file cannot be opened; otherwise the file is read to its end or
  // to its first empty line and the result is true.
  bool ReadIn(const std::string& path, qlm::protocol::Message_Map& map);

  // Start values of the running extremes: the 32-bit truncation of plus and
  // minus 10000000000, kept because maps without header lines report them.
  static constexpr int32_t kExtremeStart = 1410065408;
  static constexpr int32_t kDefaultResolution = 20;

 private:
  enum class Section { Header, Lines, Points };

  void reset();
  void readHeaderLine(const std::string& line, qlm::protocol::Message_Map& map);
  void readObjectLine(std::istream& in, qlm::protocol::Message_Map& map);
  void takeExtremes(int32_t x, int32_t y);

  Section section_ = Section::Header;
  int32_t resolution_ = kDefaultResolution;
  int32_t minX_ = kExtremeStart;
  int32_t minY_ = kExtremeStart;
  int32_t maxX_ = -kExtremeStart;
  int32_t maxY_ = -kExtremeStart;
};
