// simutil::MapHolder: the simulated robots' process-wide store of site maps
// and bin tables, keyed by (map key name, robot group name). The add worker
// of the plug-in fills it from the scene; every simulated robot of a group
// reads its maps from it to find the curve of a task, resolve a bin task,
// switch maps or take its start station.
//
// The holder has no lock of its own: the plug-in serialises every call
// (adds and clear() run while no robot exists, under its robot lock).
// Pointers returned by the getters stay valid until clear().
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "map/map.pb.h"

namespace simutil {

// Bin id (the bin location's instance name) -> the station that serves it.
using BinPointMapping = std::unordered_map<std::string, std::string>;
// Bin id -> the bin location.
using BinMapping = std::unordered_map<std::string, qlm::protocol::Message_BinLocation>;

// The map name without a trailing ".smap" (exact, case-sensitive).
std::string mapKeyName(const std::string& mapName);

// Both bin tables of a map, from its bin locations: in the bin-point mapping
// a later location of the same name replaces the point, in the bin mapping
// the first one stays.
void buildBinMappings(const qlm::protocol::Message_Map& map, BinPointMapping& binPoints, BinMapping& bins);

class MapHolder {
 public:
  static MapHolder* instance();

  // Each add stores a copy unless the key is present (then the first value
  // stays and the log says "skipped"). Names are taken with or without
  // ".smap"; a stored map's header map_name is its map key name.
  void addMap(const std::string& mapName, const std::string& groupName, const qlm::protocol::Message_Map& map);
  void addBinPointMapping(const std::string& mapName, const std::string& groupName, const BinPointMapping& mapping);
  void addBinMapping(const std::string& mapName, const std::string& groupName, const BinMapping& mapping);

  // The stored value, or nullptr.
  const qlm::protocol::Message_Map* getMap(const std::string& mapName, const std::string& groupName) const;
  const BinPointMapping* getBinPointMapping(const std::string& mapName, const std::string& groupName) const;
  const BinMapping* getBinMapping(const std::string& mapName, const std::string& groupName) const;

  // Forgets every map and bin table, so that robots created after a scene
  // change read the new scene's maps.
  void clear();

 private:
  struct Key {
    std::string map;    // map key name
    std::string group;  // robot group name
    bool operator==(const Key& other) const { return map == other.map && group == other.group; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  template <typename T>
  using Table = std::unordered_map<Key, T, KeyHash>;

  MapHolder() = default;

  template <typename T>
  static void add(Table<T>& table, const char* operation, const std::string& mapName, const std::string& groupName,
                  T value);
  template <typename T>
  static const T* get(const Table<T>& table, const char* operation, const std::string& mapName,
                      const std::string& groupName);

  Table<qlm::protocol::Message_Map> m_maps;
  Table<BinPointMapping> m_bin_point_mappings;
  Table<BinMapping> m_bin_mappings;
};

}  // namespace simutil
