// The lift's area-floor table (see area_floor_table.h).
#include "area_floor_table.h"

#include <nlohmann/json.hpp>

// Reads an area-to-floor map from JSON text and looks it up in both directions. parse clears the
// table first, collects entries in a local map and swaps that in only when all were accepted, so a
// failure partway leaves no partial table.
bool AreaFloorTable::parse(const std::string& text, AreaFloorTable& table, std::string& why) {
  table.floors_.clear();
  if (text.size() > kMaxText) {
    why = "longer than " + std::to_string(kMaxText) + " bytes";
    return false;
  }
  // With exceptions switched off, malformed text gives a discarded value, which is_object rejects
  // too.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    why = "not a JSON object";
    return false;
  }
  if (doc.size() > kMaxEntries) {
    why = "more than " + std::to_string(kMaxEntries) + " areas";
    return false;
  }
  std::map<std::string, std::string> floors;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->is_string()) {
      floors[it.key()] = it->get<std::string>();
    } else if (it->is_number_integer()) {
      // dump writes the integer in decimal, so 2 and "2" give the same floor text.
      floors[it.key()] = it->dump();
    } else {
      why = "the floor of area " + it.key() + " is neither a text nor an integer";
      return false;
    }
  }
  table.floors_.swap(floors);
  return true;
}

std::string AreaFloorTable::floorOf(const std::string& area) const {
  const auto found = floors_.find(area);
  return found == floors_.end() ? std::string() : found->second;
}

std::string AreaFloorTable::areaOf(const std::string& floor) const {
  for (const auto& entry : floors_) {
    if (entry.second == floor) return entry.first;
  }
  return std::string();
}

std::string AreaFloorTable::areaOrFloor(const std::string& floor) const {
  std::string area = areaOf(floor);
  return area.empty() ? floor : area;
}
