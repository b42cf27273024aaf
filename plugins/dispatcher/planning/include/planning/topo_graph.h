// The road network of one robot group: the merged maps of every area its
// robots use, with the derived look-up tables, the mutex-region tables, the
// per-robot cost maps and the search-result cache.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

class TopoGraph {
 public:
  TopoGraph() = default;
  // Copies every table; the copy's cost entries point at the copy's curves.
  TopoGraph(const TopoGraph& other);
  TopoGraph& operator=(const TopoGraph& other);
  TopoGraph(TopoGraph&&) = default;
  TopoGraph& operator=(TopoGraph&&) = default;

  // Copies the landmark of that id in the area's own table into `out`; false
  // when the area or the id is missing.
  bool getLandmark(int32_t id, const std::string& area, Landmark& out) const;

  std::map<PathKey, CubicBezier> paths;
  std::map<PathKey, PathCost> baseMap;
  std::unordered_map<std::string, std::map<int32_t, Landmark>> areaLandmarks;
  std::map<int32_t, Landmark> landmarks;
  std::map<std::string, int32_t> labelIds;
  std::map<std::string, int32_t> nameIds;
  std::map<std::string, PathKey> pathNames;
  std::unordered_map<std::string, BinLocation> bins;
  std::unordered_map<std::string, std::string> areaMaps;  // area -> map base name
  std::unordered_map<std::string, std::string> mapAreas;  // map base name -> area
  std::map<std::string, std::vector<PathKey>> inblockPath;     // region -> paths wholly inside
  std::map<std::string, std::vector<PathKey>> crossblockPath;  // region -> paths crossing its border
  std::map<PathKey, std::vector<std::string>> pathRegions;     // path -> regions it crosses
  std::unordered_map<std::string, RobotTopo> robots;
  std::map<PathKey, CachedPath> pathCache;
  std::string name;

 private:
  // Points every cost entry at this graph's own curve of the same key.
  void rebindCurves();
};

}  // namespace algorithm
}  // namespace qlm
