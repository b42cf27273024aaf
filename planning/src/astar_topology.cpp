// Building the group topologies from the inserted maps, the per-pass cost
// raises (one table per group) and the placing of a robot on the network.
#include "planning/astar_topology.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "graph_reach.h"
#include "path_locator.h"
#include "search_graph.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace algorithm {

namespace {

// Merges inserted maps into one topology per robot group, derives the look-up tables of each group
// from it, and answers cost and position queries. insert() only stores paths, landmarks and bins;
// init() must follow, since it builds the base map with its costs and regions, then the search
// graph, reach and locator. Cost raises lie beside the base map in a table per group and are added
// when a robot's cost is read, so the base costs stay untouched. Mutex regions and block groups
// are shared by the groups, and regions must be in place before init() sorts paths by them.
const char* const TAG_INSERT = "insertTopo";
const char* const ARG_INSERT_ROBOT = "insertRobot";
const char* const ARG_NOT_IN_GROUP = "is not in the group";
const char* const ARG_INBLOCK = "inblockPath";
const char* const ARG_CROSSBLOCK = "crossblockPath";
const char* const ARG_UPDATE_BLOCK = "updateBlockPath";
const char* const TEXT_NO_ROBOT = "no robot ";
const char* const TEXT_NO_GROUP = "no group ";

// "a,b|c,d|" for the region log lines.
std::string pathListText(const std::vector<PathKey>& list) {
  std::string text;
  for (const auto& key : list) text += std::to_string(key.first) + "," + std::to_string(key.second) + "|";
  return text;
}

}  // namespace

AstarTopology::AstarTopology() : noiseEngine_(std::random_device{}()) {}

// The generation counter goes up here instead of back to zero, so a number noted before the clear
// does not come round again. Raiser ids restart from 0, which works only because the raises that
// carry them go away with the groups. The cache capacity and the noise settings are kept.
void AstarTopology::clear() {
  ++generation_;
  groups.clear();
  robotGroup.clear();
  mutexRegions.clear();
  avoidObsRegions.clear();
  blockGroups.clear();
  parkPointShares.clear();
  chargePointShares.clear();
  areas.clear();
  raiserIds_.clear();
  replanMemos_.clear();
  aheadCount_ = 0;
}

void AstarTopology::insert(const std::string& group, const std::string& robot, const std::string& area,
                           const std::string& mapBaseName, const std::map<PathKey, SharedCurve>& paths,
                           const std::map<int32_t, Landmark>& landmarks,
                           const std::unordered_map<std::string, BinLocation>& bins) {
  QLM_LOG(info, TAG_INSERT, group, robot, area, mapBaseName);
  ++generation_;
  robotGroup[robot] = group;
  TopoGraph& graph = groups[group];
  graph.name = group;
  graph.pathCache.setCapacity(pathCacheCapacity_);
  for (const auto& entry : paths) {
    // Null curves are dropped here because initGroup() and initRegions() follow the curve pointers
    // without a check. For a key that is already there, insert keeps the old entry, so the first
    // map to bring a path wins.
    if (entry.second) graph.paths.insert(entry);
  }
  for (const auto& entry : landmarks) graph.landmarks.insert(entry);
  // These three were built from the paths before the merge. Dropping them makes the accessors
  // below or the next init() build new ones.
  graph.locator.reset();
  graph.searchGraph.reset();
  graph.reach.reset();
  graph.edgeRaises.stale = true;
  for (const auto& entry : bins) graph.bins.insert(entry);
  // Unlike the merged tables above, the area's own entries are replaced by the latest call.
  graph.areaLandmarks[area] = landmarks;
  graph.areaMaps[area] = mapBaseName;
  graph.mapAreas[mapBaseName] = area;
  RobotTopo fresh;
  fresh.name = robot;
  graph.robots[robot] = std::move(fresh);
}

void AstarTopology::insertRobot(const std::string& group, const std::string& robot) {
  QLM_LOG(info, robot, ARG_INSERT_ROBOT);
  ++generation_;
  robotGroup[robot] = group;
  auto it = groups.find(group);
  if (it == groups.end()) {
    QLM_LOG(error, robot, ARG_NOT_IN_GROUP);
    return;
  }
  RobotTopo fresh;
  fresh.name = robot;
  it->second.robots[robot] = std::move(fresh);
}

// Safe to repeat after further inserts, but it also drops the cost raises recorded so far.
void AstarTopology::init() {
  ++generation_;
  for (auto& [groupName, graph] : groups) initGroup(graph);
  resetRobotMaps();
}

void AstarTopology::initGroup(TopoGraph& graph) {
  graph.labelIds.clear();
  graph.nameIds.clear();

  // Neighbours are rebuilt from scratch so that a second init gives the same
  // lists. Walking the paths in key order visits, for each source, its
  // targets in id order.
  for (auto& [id, lm] : graph.landmarks) lm.neighbours.clear();
  for (const auto& [key, curve] : graph.paths) {
    auto from = graph.landmarks.find(key.first);
    // A path with an unknown end gives no neighbour, yet it still gets a base map entry below.
    if (from == graph.landmarks.end() || graph.landmarks.count(key.second) == 0) continue;
    from->second.neighbours.push_back(key.second);
  }

  for (const auto& [id, lm] : graph.landmarks) {
    // emplace keeps the first id met when two landmarks share a label or a name. Empty labels are
    // left out, empty names are not.
    if (!lm.label.empty()) graph.labelIds.emplace(lm.label, id);
    graph.nameIds.emplace(lm.name, id);
  }

  for (auto& [area, table] : graph.areaLandmarks) {
    for (auto& [id, lm] : table) {
      auto it = graph.landmarks.find(id);
      // The area tables hold their own landmark copies, so the fresh neighbour lists must be
      // carried over. A list may name landmarks of another area.
      lm.neighbours = it == graph.landmarks.end() ? std::vector<int32_t>{} : it->second.neighbours;
    }
  }

  graph.baseMap.clear();
  for (const auto& [key, curve] : graph.paths) {
    PathCost entry;
    entry.ids = key;
    // The cost is the last entry of the curve's running lengths: the shortened length if the curve
    // was cut by percentage, and 0 if it was not sampled yet.
    entry.cost = curve->getTotalLength();
    // For example, 3 to 7 is one-way unless the group also holds 7 to 3.
    entry.oneWay = graph.paths.count(PathKey{key.second, key.first}) == 0;
    // A plain pointer: the entry in graph.paths keeps the curve alive, so the base map must not
    // outlive it.
    entry.curve = curve.get();
    graph.baseMap.emplace(key, entry);
  }

  initRegions(graph);

  graph.pathNames.clear();
  // If curves share a name, the one with the lowest key keeps it.
  for (const auto& [key, curve] : graph.paths) graph.pathNames.emplace(curve->name, key);

  // The base map was rebuilt: earlier search results may be stale.
  graph.pathCache.clear();
  // The search graph needs the finished base map, and the reach below is built from the search
  // graph, so this order must stay.
  graph.searchGraph = std::make_shared<const SearchGraph>(graph.landmarks, graph.baseMap);
  graph.edgeRaises.stale = true;
  graph.reach = std::make_shared<const GraphReach>(*graph.searchGraph, graph.paths);
  graph.locator = std::make_shared<const PathLocator>(graph.paths);
}

// Builds on first use after insert() dropped the graph, from the base map as it stands. The
// reference holds only until the next reset or rebuild.
const SearchGraph& AstarTopology::searchGraphOf(TopoGraph& graph) {
  if (!graph.searchGraph) graph.searchGraph = std::make_shared<const SearchGraph>(graph.landmarks, graph.baseMap);
  return *graph.searchGraph;
}

const GraphReach& AstarTopology::reachOf(TopoGraph& graph) {
  if (!graph.reach) graph.reach = std::make_shared<const GraphReach>(searchGraphOf(graph), graph.paths);
  return *graph.reach;
}

const PathLocator& AstarTopology::locatorOf(TopoGraph& graph) {
  if (!graph.locator) graph.locator = std::make_shared<const PathLocator>(graph.paths);
  return *graph.locator;
}

// Sorts the paths of each region's area by their sampled points: all inside goes to the inblock
// list, a mix to the crossblock list, all outside to neither. Samples in, in, out make a crossing
// path. Only crossing paths are entered in pathRegions.
void AstarTopology::initRegions(TopoGraph& graph) {
  graph.inblockPath.clear();
  graph.crossblockPath.clear();
  graph.pathRegions.clear();
  for (const auto& [regionName, region] : mutexRegions) {
    std::vector<PathKey> inside;
    std::vector<PathKey> cross;
    for (const auto& [key, curve] : graph.paths) {
      if (curve->areaName != region.area) continue;
      // A curve without samples counts as inside; the point test below would otherwise leave it in
      // neither list.
      if (curve->points.empty()) {
        inside.push_back(key);
        continue;
      }
      bool anyIn = false;
      bool anyOut = false;
      for (const auto& p : curve->points) {
        (pointInPolygon(p, region.polygon) ? anyIn : anyOut) = true;
        if (anyIn && anyOut) break;
      }
      if (anyIn && !anyOut) {
        inside.push_back(key);
      } else if (anyIn) {
        cross.push_back(key);
        graph.pathRegions[key].push_back(regionName);
      }
    }
    graph.inblockPath.emplace(regionName, inside);
    // Empty lists are stored too. updateCurrentmapByBlock() relies on finding the key to tell a
    // region from a path name.
    graph.crossblockPath.emplace(regionName, cross);
    QLM_LOG(info, graph.name, ARG_INBLOCK, regionName, pathListText(inside));
    QLM_LOG(info, graph.name, ARG_CROSSBLOCK, regionName, pathListText(cross));
  }
}

void AstarTopology::resetRobotMaps() {
  for (auto& [groupName, graph] : groups) {
    graph.raises.clear();
    graph.edgeRaises.stale = true;
  }
}

int32_t AstarTopology::raiserId(const std::string& robot) {
  // The size is read before the insertion, so new robots get 0, 1, 2 and so on, while a known
  // robot keeps its id.
  return raiserIds_.emplace(robot, static_cast<int32_t>(raiserIds_.size())).first->second;
}

int32_t AstarTopology::knownRaiserId(const std::string& robot) const {
  auto it = raiserIds_.find(robot);
  // Ids start at 0, so -1 matches no recorded raise: a robot that never raised anything pays for
  // every raise.
  return it == raiserIds_.end() ? -1 : it->second;
}

void AstarTopology::raiseBothDirections(TopoGraph& graph, const PathKey& key, int32_t by, double cost) {
  auto raise = [&](const PathKey& path) {
    // A direction missing from the base map is skipped, so a one-way path is raised once.
    if (!graph.baseMap.count(path)) return;
    auto entry = graph.raises.try_emplace(path);
    entry.first->second.push_back({by, cost});
    // Only a path's first raise marks the edge table stale; later ones lengthen a list that is
    // already in the table.
    if (entry.second) graph.edgeRaises.stale = true;
  };
  raise(key);
  raise(PathKey{key.second, key.first});
}

// A raise is recorded once per group; each robot of the group other than
// the raiser adds it to its cost of the path (robotPathCost and the robot's
// searches), so the costs are those of a raise in every other robot's copy.
void AstarTopology::updateCostByPath(const std::string& robot, const std::vector<PathKey>& path, double cost) {
  const int32_t by = raiserId(robot);
  for (auto& [groupName, graph] : groups) {
    // Skips groups where nobody but the raiser would pay. The other groups are raised even if the
    // raiser is not in them. Repeated calls add up: two raises of 10 cost the others 20 until the
    // raises are reset.
    if (graph.robots.empty() || (graph.robots.size() == 1 && graph.robots.count(robot))) continue;
    for (const auto& key : path) raiseBothDirections(graph, key, by, cost);
  }
}

void AstarTopology::updateCurrentmapByBlock(const std::string& robot, const std::string& blockGroup,
                                            double cost) {
  auto blocks = blockGroups.find(blockGroup);
  if (blocks == blockGroups.end()) return;
  const int32_t by = raiserId(robot);
  for (auto& [groupName, graph] : groups) {
    bool othersThere = false;
    // This loop only logs and finds out whether another robot is present. The raising happens once
    // per group after it, not once per robot.
    for (auto& [robotName, other] : graph.robots) {
      if (robotName == robot) continue;
      othersThere = true;
      for (const auto& block : blocks->second) {
        auto cross = graph.crossblockPath.find(block);
        if (cross != graph.crossblockPath.end()) {
          QLM_LOG(debug, robot, ARG_UPDATE_BLOCK, robotName, block, cross->second.size());
        }
      }
    }
    if (!othersThere) continue;
    for (const auto& block : blocks->second) {
      auto cross = graph.crossblockPath.find(block);
      if (cross != graph.crossblockPath.end()) {
        for (const auto& key : cross->second) raiseBothDirections(graph, key, by, cost);
        // A block that names a region never falls through to the path names, even when no path
        // crosses it.
        continue;
      }
      auto named = graph.pathNames.find(block);
      if (named != graph.pathNames.end()) raiseBothDirections(graph, named->second, by, cost);
    }
  }
}

// Gives the base cost plus the raises made by other robots. With base 100 and raises of 50 by A
// and 30 by B, A gets 130, B 150 and a third robot 180. On false, cost is left as it was.
bool AstarTopology::robotPathCost(const std::string& robot, const PathKey& key, double& cost) const {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) return false;
  auto group = groups.find(rg->second);
  if (group == groups.end() || !group->second.robots.count(robot)) return false;
  const TopoGraph& graph = group->second;
  auto base = graph.baseMap.find(key);
  if (base == graph.baseMap.end()) return false;
  cost = base->second.cost;
  auto raised = graph.raises.find(key);
  if (raised == graph.raises.end()) return true;
  const int32_t self = knownRaiserId(robot);
  for (const CostRaise& raise : raised->second) {
    if (raise.by != self) cost += raise.amount;
  }
  return true;
}

TopoGraph* AstarTopology::findGroupOfRobot(const std::string& robot) {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) {
    QLM_LOG_TEXT(error, TEXT_NO_ROBOT + robot);
    return nullptr;
  }
  auto it = groups.find(rg->second);
  if (it == groups.end()) {
    QLM_LOG_TEXT(error, TEXT_NO_GROUP + rg->second);
    return nullptr;
  }
  // Points into the groups map, so it must not be kept across clear().
  return &it->second;
}

bool AstarTopology::locateOnPath(const std::string& robot, const Pose& pose, const std::string& area,
                                 std::vector<TopoPos>& out) {
  TopoGraph* graph = findGroupOfRobot(robot);
  // On this early return the caller's list keeps its old content; past it the list is cleared and
  // gets at least one position. The check also guarantees the first path that the fallback below
  // takes.
  if (!graph || graph->paths.empty()) return false;
  out.clear();

  PathLocator::Match best;
  std::vector<TopoPos> candidates;
  locatorOf(*graph).locate(pose, area, best, candidates);
  if (!best.curve) {
    // No curve qualifies: the first path, at its start.
    best = PathLocator::Match{graph->paths.begin()->first, graph->paths.begin()->second.get(), 0};
  }
  const double bestTotal = best.curve->getTotalLength();
  TopoPos first{best.key.first, best.key.second, 0.0};
  // Guards the division for a curve of almost no length and the look-up for an index past the
  // lengths; the share then stays 0. With lengths 0, 10, 40 and index 1 it is 10 / 40 = 0.25.
  if (bestTotal > 1e-6 && best.index < best.curve->lengths.size()) {
    first.percentage = best.curve->lengths[best.index] / bestTotal;
  }
  out.push_back(first);
  for (const auto& c : candidates) {
    // The best match already stands first, so its path is not listed again; the rest keep the
    // locator's order.
    if (c.sourceId != best.key.first || c.targetId != best.key.second) out.push_back(c);
  }
  return true;
}

void AstarTopology::setPathCacheCapacity(size_t entries) {
  // Remembered as well as applied, because insert() hands it to groups that come later.
  pathCacheCapacity_ = entries;
  for (auto& [groupName, graph] : groups) graph.pathCache.setCapacity(entries);
}

void AstarTopology::seedNoise(uint32_t seed) {
  // noise() prefers a source over the engine, so the seed would have no effect while one is set.
  noiseSource_ = nullptr;
  noiseEngine_.seed(seed);
}

void AstarTopology::setNoiseSource(NoiseSource source) { noiseSource_ = std::move(source); }

// Yields a value from 0 to 32767. A set source wins and its result is clamped to that range, so -5
// becomes 0; otherwise the caller's engine is drawn from, or the member engine when none is
// passed.
int AstarTopology::noise(std::mt19937* engine) {
  if (noiseSource_) {
    if (!engine) return std::min(std::max(noiseSource_(), 0), 32767);
    // Searches run ahead share the source one call at a time.
    static std::mutex sourceMutex;
    const std::lock_guard<std::mutex> lock(sourceMutex);
    return std::min(std::max(noiseSource_(), 0), 32767);
  }
  return std::uniform_int_distribution<int>(0, 32767)(engine ? *engine : noiseEngine_);
}

}  // namespace algorithm
}  // namespace qlm
