// The road network of one robot group: the merged maps of every area its
// robots use, with the derived look-up tables, the mutex-region tables, the
// per-robot cost maps, the search-result cache and the indexes that the
// searches and the robot placement read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/path_result_cache.h"
#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

class GraphReach;
class PathLocator;
class SearchGraph;

class TopoGraph {
 public:
  // Copies share the curves and the indexes (neither changes once built)
  // and copy every other table; a copy's cost entries stay valid because
  // it holds the curves they point at.
  TopoGraph() = default;

  // Copies the landmark of that id in the area's own table into `out`; false
  // when the area or the id is missing.
  bool getLandmark(int32_t id, const std::string& area, Landmark& out) const;

  std::map<PathKey, SharedCurve> paths;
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
  // This pass's raises of path costs, per path in the order applied: a
  // robot's cost of a path is its base cost plus the other robots' raises,
  // added one by one in that order. One table for the whole group instead
  // of a copy of the base map per robot.
  std::unordered_map<PathKey, std::vector<CostRaise>, PathKeyHash> raises;
  // The raise list of each edge of the search graph (nullptr: no raise this
  // pass), so that a robot's search reads an edge's raises without a look-up
  // per step. Derived from `raises`: worked out again by the next robot
  // search once a path got its first raise of the pass, the raises were
  // dropped or the search graph was built anew; a copy of the group starts
  // without it, as it points into the group's own raise lists.
  struct EdgeRaises {
    // An edge's cost with all of its raises: its base cost plus each raise
    // in list order, worked out with the table. A robot that made none of
    // them reads it instead of adding the raises up again.
    struct AllRaised {
      double cost = 0.0;
      uint64_t raisers = 0;  // bit (raiser id % 64) of every raiser in the list
      size_t count = 0;      // the raises summed; a list grown since is summed anew
    };
    std::vector<const std::vector<CostRaise>*> lists;
    std::vector<AllRaised> allRaised;  // per edge, meaningful where lists[e] is set
    const void* builtFor = nullptr;  // the search graph they were worked out for
    bool stale = true;

    EdgeRaises() = default;
    EdgeRaises(const EdgeRaises&) {}
    EdgeRaises& operator=(const EdgeRaises&) {
      lists.clear();
      allRaised.clear();
      builtFor = nullptr;
      stale = true;
      return *this;
    }
  };
  EdgeRaises edgeRaises;
  PathResultCache pathCache;
  std::string name;

  // Derived by AstarTopology::init from the tables above (and dropped by
  // insert until the next init): the spatial index of the curves that
  // places robots, the dense adjacency the searches walk and what that
  // adjacency can reach.
  std::shared_ptr<const PathLocator> locator;
  std::shared_ptr<const SearchGraph> searchGraph;
  std::shared_ptr<const GraphReach> reach;
};

}  // namespace algorithm
}  // namespace qlm
