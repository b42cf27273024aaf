// The dispatcher's store of the site's road network, one TopoGraph per robot
// group, and the searches over it.
//
// Calling order: per scene load clear(), then insert()/insertRobot() for every
// area map and robot, then the owner fills mutexRegions, avoidObsRegions and
// blockGroups, then one init(). Once per dispatch pass resetRobotMaps(), then
// any number of updateCurrentmapByBlock()/updateCostByPath(), then searches
// and look-ups. No lock of its own: the dispatcher calls it from its cycle
// thread or from services holding the dispatcher lock.
//
// Failures are results, never exceptions: unknown robots, groups and
// landmarks give -1 or false together with a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/topo_graph.h"
#include "planning/topo_types.h"

namespace qlm {
namespace utils {
class ThreadPool;
}
namespace algorithm {

struct StepData;

class AstarTopology {
 public:
  // Source of the search heuristic's tie-breaking noise: values 0..32767.
  using NoiseSource = std::function<int()>;

  AstarTopology();

  // Empties every table filled from a scene (groups, robots, regions, block
  // groups, point shares, areas); keeps the cost factors, which come from the
  // robot model. Call before every scene load so that no stale path,
  // neighbour or cached route survives.
  void clear();

  // Adds one area's map for a robot of a group: paths, landmarks and bins
  // join the group's tables (existing keys are kept; the curves are shared,
  // not copied), the area's own landmark table and the area/map names are
  // set, and the robot gets a fresh entry. The group's indexes wait for the
  // next init.
  void insert(const std::string& group, const std::string& robot, const std::string& area,
              const std::string& mapBaseName, const std::map<PathKey, SharedCurve>& paths,
              const std::map<int32_t, Landmark>& landmarks,
              const std::unordered_map<std::string, BinLocation>& bins);
  // Registers a robot with a group that already holds its area's map.
  void insertRobot(const std::string& group, const std::string& robot);
  // Derives neighbours, name tables, base maps, mutex-region tables, path
  // names, the spatial index of the curves and the search graph of every
  // group, empties the result caches, then resetRobotMaps().
  // Running it again on the same tables gives the same result.
  void init();
  // Every robot's current map := its group's base map (drops the cost
  // raises of the last pass).
  void resetRobotMaps();
  // Raises, in every other robot's current map, both directions of every
  // path of `path` by `cost`.
  void updateCostByPath(const std::string& robot, const std::vector<PathKey>& path, double cost);
  // Raises, in every other robot's current map, both directions of the paths
  // crossing the block group's mutex regions and of its path-name blocks.
  void updateCurrentmapByBlock(const std::string& robot, const std::string& blockGroup, double cost);
  // The cost of a path in the robot's current map: the base cost plus the
  // other robots' raises of this pass, in the order they were made. False
  // for an unknown robot or path.
  bool robotPathCost(const std::string& robot, const PathKey& key, double& cost) const;
  // The robot's topological positions for a pose on an area's map: the best
  // scored path first, then every other path within 0.1 m. False (output
  // untouched) for an unknown robot or group or an empty network. Answered
  // from the group's spatial index of its curves, with the result a scan of
  // every curve and sample would give.
  bool locateOnPath(const std::string& robot, const Pose& pose, const std::string& area,
                    std::vector<TopoPos>& out);

  // Length of the best path from a robot's position to a landmark over the
  // group's base map, with the path (ids in travel order) in `out`; -1 when
  // the robot, its group, the start or the target is unknown or no path
  // exists. Results are cached per (start landmark, target), up to the
  // cache capacity per group.
  double AStarAlgorithm(const std::string& robot, const TopoPos& start, int32_t target,
                        std::vector<int32_t>& out, bool logging);
  // Path between two landmarks over the robot's own current map (with this
  // pass's penalties); [start, start] when they are equal.
  bool AStarBasedOnPath(const std::string& robot, int32_t start, int32_t target, std::vector<int32_t>& out);
  // AStarBasedOnPath for the robot's re-planning of the rest of its path,
  // every pass: the robot's last such search is kept with the step costs it
  // read, and its result is given again without a search while the start,
  // the target, the search graph, the cost factors and every step cost it
  // read (base cost plus this pass's raises) are the same to the bit. A
  // search reads only the steps out of the landmarks it expands, so the
  // same values read make the same search (with the noise off; with it on,
  // the kept result is one draw of that same search). Same log lines as
  // AStarBasedOnPath; lastExpansions() gives 0 for a kept result.
  bool replanBasedOnPath(const std::string& robot, int32_t start, int32_t target, std::vector<int32_t>& out);
  // A robot's coming replanBasedOnPath call, as far as it can be told
  // before the robots' steps run.
  struct ReplanRequest {
    std::string robot;
    int32_t start = -1;
    int32_t target = -1;
  };
  // Runs ahead, on `pool`, the re-planning searches of `requests` (in robot
  // order) that the robots' kept searches cannot answer, reading the
  // current maps as they stand; the rest of the pass must not change the
  // topology's tables while it runs. Each search draws its noise from an
  // engine of its own, seeded by a number drawn from the main engine in the
  // order of `requests`. A later replanBasedOnPath of the robot takes the
  // search's result when the kept search would not hold but this one does
  // (same start, target, graph, generation, raiser, heading, factors and
  // every step cost it read, to the bit); otherwise it searches as before.
  // Fewer than `minimum` searches to run are left to replanBasedOnPath.
  // Any earlier searches not taken are dropped. Writes no log line.
  void prefetchReplans(const std::vector<ReplanRequest>& requests, utils::ThreadPool& pool, size_t minimum);
  // Drops the searches run ahead and not taken (their memos stay kept
  // searches).
  void dropPrefetchedReplans();
  // Counts of the searches run ahead: run, taken by replanBasedOnPath, and
  // found stale by it (searched again).
  struct PrefetchCounts {
    uint64_t run = 0;
    uint64_t taken = 0;
    uint64_t stale = 0;
  };
  const PrefetchCounts& prefetchCounts() const { return prefetchCounts_; }
  // The key points of a path: its first point, the points before the first
  // branch, branch and dead-end points, and the last point when no branch
  // was met.
  bool abstractPath(const std::string& robot, const std::vector<int32_t>& path, std::vector<int32_t>& out);

  // Whether AStarAlgorithm finds a path from `start` to `target` for the
  // robot (false wherever it gives -1), answered without a search from the
  // group's strongly connected components.
  bool pathExists(const std::string& robot, const TopoPos& start, int32_t target);
  // A lower bound of the cost AStarAlgorithm gives from `start` to `target`
  // when it finds a path, whatever the noise: the straight distance from the
  // start's landmark to the target scaled by the group's least ratio of
  // counted path length to straight distance. -1 where the search gives -1
  // for want of the robot, its group or a landmark.
  double pathCostLowerBound(const std::string& robot, const TopoPos& start, int32_t target);
  // The group's least ratio of counted path length to straight distance
  // (in [0, 1]); 0 for an unknown robot.
  double pathLengthRatio(const std::string& robot);
  // The position of a landmark of the robot's group; false when unknown.
  bool landmarkPosition(const std::string& robot, int32_t id, Point& out) const;
  // Changes whenever something a search over the base map reads may have
  // changed (a scene table, a cost factor): results kept from searches stay
  // valid while it stays the same.
  uint64_t generation() const { return generation_; }

  void setAngleFactor(double factor) {
    if (factor != angleFactor) ++generation_;
    angleFactor = factor;
  }
  void setCurveFactor(double factor) {
    if (factor != curveFactor) ++generation_;
    curveFactor = factor;
  }
  // Bounds every group's search-result cache (now and after later loads) to
  // `entries`, dropping the least recently used; 0 turns the cache off.
  void setPathCacheCapacity(size_t entries);
  size_t pathCacheCapacity() const { return pathCacheCapacity_; }
  // Reseeds the heuristic's noise (reproducible searches).
  void seedNoise(uint32_t seed);
  // Replaces the noise source; a source that always gives 0 removes the noise.
  void setNoiseSource(NoiseSource source);
  // Landmarks expanded by the last search (0 for a cache hit or a kept
  // re-planning result).
  int lastExpansions() const { return lastExpansions_; }

  std::map<std::string, TopoGraph> groups;
  std::unordered_map<std::string, std::string> robotGroup;
  std::map<std::string, Region> mutexRegions;
  std::map<std::string, Region> avoidObsRegions;
  std::map<std::string, std::vector<std::string>> blockGroups;
  std::map<std::string, std::vector<int32_t>> parkPointShares;
  std::map<std::string, std::vector<int32_t>> chargePointShares;
  std::vector<std::string> areas;
  double angleFactor = 1.0;
  double curveFactor = 0.01;

 private:
  friend class PathLengthFront;

  // How a search ended: target expanded, target adjacent to the expanded
  // landmark, or open set exhausted.
  enum class SearchEnd { NONE, REACHED, ADJACENT };

  // A robot's last re-planning search: what it ran on and from, the step
  // costs it read (edge and cost, in reading order) and its result.
  struct ReplanMemo {
    std::shared_ptr<const SearchGraph> graph;  // held so that its address names it
    uint64_t generation = 0;
    int32_t start = -1;
    int32_t target = -1;
    int32_t self = -1;
    double heading = 0.0;
    double angleFactor = 0.0;
    double curveFactor = 0.0;
    bool found = false;
    std::vector<int32_t> path;
    std::vector<uint32_t> readEdges;
    std::vector<double> readCosts;
    // Set while it holds a search run ahead (prefetchReplans) that the
    // robot's next replanBasedOnPath has not looked at: the landmarks it
    // expanded and the time it took.
    bool ahead = false;
    int aheadExpansions = 0;
    double aheadMs = 0.0;
  };

  // How a search draws its noise: from `engine` when given (a search run
  // ahead) or the main engine; the noise source when set.
  struct SearchRun {
    std::mt19937* engine = nullptr;
    int expansions = 0;
  };

  TopoGraph* findGroupOfRobot(const std::string& robot);
  // AStarBasedOnPath, keeping and reusing the search in `memo` when given
  // (the same name, so that the log lines name the same function).
  bool AStarBasedOnPath(const std::string& robot, int32_t start, int32_t target, std::vector<int32_t>& out,
                        ReplanMemo* memo);
  // The raiser id of a robot's name, made on its first raise.
  int32_t raiserId(const std::string& robot);
  // Its id, -1 when it raised nothing yet.
  int32_t knownRaiserId(const std::string& robot) const;
  // Records a raise of both directions of `key` by `by` in `graph`, for the
  // directions it holds.
  static void raiseBothDirections(TopoGraph& graph, const PathKey& key, int32_t by, double cost);
  void initGroup(TopoGraph& graph);
  void initRegions(TopoGraph& graph);
  // The group's indexes, built now when init has not built them since the
  // last insert.
  static const SearchGraph& searchGraphOf(TopoGraph& graph);
  static const PathLocator& locatorOf(TopoGraph& graph);
  static const GraphReach& reachOf(TopoGraph& graph);
  // The shared search loop over a view of a cost map (the base map or a
  // robot's current map) on search-graph nodes; `startHeading` is the
  // heading the robot arrives at the start with. On success fills
  // `reversed` with ids from the target back to the start.
  template <typename View>
  SearchEnd search(const View& view, int32_t start, double startHeading, int32_t target,
                   std::vector<int32_t>& reversed, SearchRun& run);
  // Cost of taking `step` after arriving with heading `incoming`: turns,
  // path cost and curvature (without the cost so far).
  double stepCost(double incoming, const StepData& step) const;
  int noise(std::mt19937* engine);

  std::unordered_map<std::string, int32_t> raiserIds_;  // robot name -> raiser id
  std::unordered_map<std::string, ReplanMemo> replanMemos_;  // robot name -> its last re-planning search
  size_t aheadCount_ = 0;  // memos marked ReplanMemo::ahead by the last prefetchReplans
  PrefetchCounts prefetchCounts_;
  std::mt19937 noiseEngine_;
  NoiseSource noiseSource_;
  int lastExpansions_ = 0;
  size_t pathCacheCapacity_ = PathResultCache::DEFAULT_CAPACITY;
  uint64_t generation_ = 0;
};

}  // namespace algorithm
}  // namespace qlm
