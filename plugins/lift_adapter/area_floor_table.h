// AreaFloorTable: a lift's "areaFloorTable" scene property, the scene area
// names the lift serves and the floor text the lift's controller or hoist
// understands for each ({"Floor1":"1","Floor2":"2"}). The dispatcher calls
// a lift to an area and expects the area back in the lift's status; the
// table translates both ways.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class AreaFloorTable {
 public:
  // Bounds of the property's text and of its entries.
  static constexpr size_t kMaxText = 64 * 1024;
  static constexpr size_t kMaxEntries = 1024;

  // Reads the JSON object text; each value is a text or an integer (written
  // in decimal). False, with the reason, for anything else; `table` is then
  // left empty.
  static bool parse(const std::string& text, AreaFloorTable& table, std::string& why);

  // The floor of `area`; empty when the table has none.
  std::string floorOf(const std::string& area) const;
  // The area standing at `floor`: the first by name when several share it;
  // empty when none.
  std::string areaOf(const std::string& floor) const;
  // The area at `floor`, or `floor` itself when no area has it.
  std::string areaOrFloor(const std::string& floor) const;
  bool empty() const { return floors_.empty(); }

 private:
  std::map<std::string, std::string> floors_;  // area -> floor, in area name order
};
