// The simulated robots' store of maps and bin tables.
#include "map_holder.h"

#include <functional>
#include <utility>

#include "utils/logger/logger.h"

namespace simutil {

namespace {
// Keeps maps, bin points and bins in three tables that share one kind of key, the map name without
// its suffix plus the robot group. Adds and lookups go through one pair of templates that build
// this key, so a map added as "hall.smap" is also found as "hall". The first value stored under a
// key stays until everything is cleared.
const std::string kMapSuffix = ".smap";
const char* const kTag = "SimMapHolder";
}  // namespace

std::string mapKeyName(const std::string& mapName) {
  // The length test comes first because a shorter name would make the unsigned subtraction wrap
  // and compare throw. One suffix is removed at most: "a.smap.smap" becomes "a.smap".
  if (mapName.size() >= kMapSuffix.size() &&
      mapName.compare(mapName.size() - kMapSuffix.size(), kMapSuffix.size(), kMapSuffix) == 0) {
    return mapName.substr(0, mapName.size() - kMapSuffix.size());
  }
  return mapName;
}

void buildBinMappings(const qlm::protocol::Message_Map& map, BinPointMapping& binPoints, BinMapping& bins) {
  for (const auto& row : map.bin_locations_list()) {
    for (const auto& bin : row.bin_location_list()) {
      // Assignment overwrites while emplace keeps, so for a bin listed with point P1 and then P2
      // this table says P2 and the other holds the P1 entry.
      binPoints[bin.instance_name()] = bin.point_name();
      bins.emplace(bin.instance_name(), bin);
    }
  }
}

size_t MapHolder::KeyHash::operator()(const Key& key) const {
  const std::hash<std::string> h;
  // The shift makes the order count; a plain XOR would give map A with group B the hash of map B
  // with group A, and 0 whenever both names are equal.
  return h(key.map) ^ (h(key.group) << 1);
}

MapHolder* MapHolder::instance() {
  static MapHolder holder;
  return &holder;
}

template <typename T>
void MapHolder::add(Table<T>& table, const char* operation, const std::string& mapName,
                    const std::string& groupName, T value) {
  QLM_LOG(debug, kTag, mapName, groupName, operation, "start");
  const bool added = table.try_emplace(Key{mapKeyName(mapName), groupName}, std::move(value)).second;
  QLM_LOG(debug, kTag, mapName, groupName, operation, added ? "done" : "skipped");
}

template <typename T>
const T* MapHolder::get(const Table<T>& table, const char* operation, const std::string& mapName,
                        const std::string& groupName) {
  QLM_LOG(debug, kTag, mapName, groupName, operation, "start");
  const auto it = table.find(Key{mapKeyName(mapName), groupName});
  // A miss leaves "start" in the log with no "done" after it.
  if (it == table.end()) return nullptr;
  QLM_LOG(debug, kTag, mapName, groupName, operation, "done");
  // Later adds do not move the value, since a rehash of an unordered_map keeps its elements in
  // place.
  return &it->second;
}

void MapHolder::addMap(const std::string& mapName, const std::string& groupName,
                       const qlm::protocol::Message_Map& map) {
  // The header name is rewritten in a copy, as the caller's map is const.
  qlm::protocol::Message_Map copy = map;
  copy.mutable_header()->set_map_name(mapKeyName(mapName));
  add(m_maps, "addMap", mapName, groupName, std::move(copy));
}

void MapHolder::addBinPointMapping(const std::string& mapName, const std::string& groupName,
                                   const BinPointMapping& mapping) {
  add(m_bin_point_mappings, "addBinPointMapping", mapName, groupName, mapping);
}

void MapHolder::addBinMapping(const std::string& mapName, const std::string& groupName, const BinMapping& mapping) {
  add(m_bin_mappings, "addBinMapping", mapName, groupName, mapping);
}

const qlm::protocol::Message_Map* MapHolder::getMap(const std::string& mapName, const std::string& groupName) const {
  return get(m_maps, "getMap", mapName, groupName);
}

const BinPointMapping* MapHolder::getBinPointMapping(const std::string& mapName,
                                                     const std::string& groupName) const {
  return get(m_bin_point_mappings, "getBinPointMapping", mapName, groupName);
}

const BinMapping* MapHolder::getBinMapping(const std::string& mapName, const std::string& groupName) const {
  return get(m_bin_mappings, "getBinMapping", mapName, groupName);
}

void MapHolder::clear() {
  QLM_LOG(info, kTag, "clear", m_maps.size(), m_bin_mappings.size());
  m_maps.clear();
  m_bin_point_mappings.clear();
  m_bin_mappings.clear();
}

}  // namespace simutil
