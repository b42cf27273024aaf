// The searches over a group topology: A* from a robot's position over the
// static base map (with its result cache), A* between two landmarks over a
// robot's penalised current map, and the reduction of a path to key points.
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "planning/astar_topology.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace algorithm {

namespace {

const char* const TEXT_NO_ROBOT = "no robot ";
const char* const TEXT_NO_PATH = "no path. fail to plan path";
const char* const TEXT_NO_START = "no start id";
const char* const TEXT_NO_END = "no end id";
const char* const TEXT_INVALID_LANDMARK = "The landmark is invalid. Id =  ";
const char* const ARG_SUCCESS_REACHED = "sucess1";
const char* const ARG_SUCCESS_ADJACENT = "sucess2";
const char* const ARG_ASTAR_COST = "AStartCost";
const char* const ARG_BASED_ON_PATH = "AStarBasedOnPath";
const char* const ARG_BASED_ON_PATH_COST = "AStartBasedOnPathCost";

// Cost of stepping onto a path that the map does not hold.
constexpr double UNREACHABLE_STEP = 1e9;

using Clock = std::chrono::steady_clock;

// The steady clock is monotonic, so a change of the system time cannot distort the measured
// duration.
double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// One reached landmark of a search.
struct Record {
  int parent = -1;  // index of the record it was reached from
  double f = 0.0;
  double g = 0.0;
  double h = 0.0;
  double x = 0.0;
  double y = 0.0;
  // Kept beside parent because the start record has no parent but may still have a landmark the
  // robot came from, which sets its incoming heading.
  int32_t from = -1;
  int32_t id = -1;
};

}  // namespace

// What a search reads: a cost map, a landmark table and whether a neighbour
// needs a path in the map to be taken.
struct AstarTopology::SearchSpace {
  // Both tables are held by reference, so they must outlive the search and stay unchanged while it
  // runs.
  const std::map<PathKey, PathCost>& costs;
  const std::map<int32_t, Landmark>& landmarks;
  bool neighbourNeedsPath;
};

// Takes the last heading of the curve from -> at as the direction in which the robot reaches the
// landmark. A missing path, curve or heading list gives 0.
double AstarTopology::incomingHeading(const SearchSpace& space, int32_t from, int32_t at) const {
  auto in = space.costs.find(PathKey{from, at});
  if (in != space.costs.end() && in->second.curve && !in->second.curve->pathHeadings.empty()) {
    return in->second.curve->pathHeadings.back();
  }
  return 0.0;
}

// Adds the turn onto the path and the net turn along it, weighted by angleFactor, to the path's
// own cost and its weighted curvature. Without headings, first and last stay equal to incoming, so
// both turns are zero.
double AstarTopology::stepCost(double incoming, const PathCost& step) const {
  double first = incoming;
  double last = incoming;
  double curvature = 0.0;
  if (step.curve) {
    if (!step.curve->pathHeadings.empty()) {
      first = step.curve->pathHeadings.front();
      last = step.curve->pathHeadings.back();
    }
    curvature = step.curve->maxCurvature;
  }
  // Normalising each difference keeps turns across the pi boundary small: from 3.1 to -3.1 is
  // about 0.08, not 6.2. With incoming 0, first 0.5 and last 1.0 the turns sum to 1.0, which is
  // multiplied by angleFactor.
  return (std::fabs(normalizeAngle(last - first)) + std::fabs(normalizeAngle(first - incoming))) * angleFactor +
         step.cost + curvature * curveFactor;
}

// Runs A* and fills reversed with landmark ids from target back to start, leaving it empty on
// failure. Both ids must be in the landmark table, since at() throws otherwise; both callers check
// this first. Records stay in pool for the whole search, so parent indices remain valid.
AstarTopology::SearchEnd AstarTopology::search(const SearchSpace& space, int32_t start, int32_t from,
                                               int32_t target, std::vector<int32_t>& reversed) {
  reversed.clear();
  lastExpansions_ = 0;
  SearchEnd end = SearchEnd::NONE;
  const Landmark& goal = space.landmarks.at(target);
  const Landmark& origin = space.landmarks.at(start);

  std::vector<Record> pool;
  // Open set ordered by (f, id): records of equal f but different landmarks
  // are all kept.
  std::set<std::pair<double, int32_t>> open;
  std::unordered_map<int32_t, int> openIndex;  // landmark id -> record in the open set
  std::unordered_set<int32_t> closed;

  Record first;
  first.from = from;
  first.id = start;
  first.x = origin.x;
  first.y = origin.y;
  first.h = distance(Point{origin.x, origin.y}, Point{goal.x, goal.y});
  first.f = first.h;
  pool.push_back(first);
  open.emplace(first.f, first.id);
  openIndex[first.id] = 0;

  int finalIndex = -1;
  while (!open.empty()) {
    // The set is ordered, so its first entry has the smallest f, with the lower id winning a tie.
    // Each open entry has exactly one openIndex entry, and both must be removed together.
    const int32_t currentId = open.begin()->second;
    open.erase(open.begin());
    const int current = openIndex[currentId];
    openIndex.erase(currentId);
    closed.insert(currentId);
    ++lastExpansions_;
    // This is a copy because the push_back calls below can reallocate pool and would leave a
    // reference dangling.
    const Record c = pool[static_cast<size_t>(current)];

    if (c.id == target) {
      finalIndex = current;
      end = SearchEnd::REACHED;
      break;
    }
    // A direct path to the target ends the search at once, without comparing it with the records
    // still open. The appended record leaves f and g at 0, as only its id and parent are read from
    // here on.
    if (space.costs.count(PathKey{c.id, target})) {
      Record last;
      last.parent = current;
      last.from = c.id;
      last.id = target;
      last.x = goal.x;
      last.y = goal.y;
      pool.push_back(last);
      finalIndex = static_cast<int>(pool.size()) - 1;
      end = SearchEnd::ADJACENT;
      break;
    }
    auto lm = space.landmarks.find(c.id);
    if (lm == space.landmarks.end()) continue;
    const double incoming = incomingHeading(space, c.from, c.id);
    for (const int32_t n : lm->second.neighbours) {
      auto step = space.costs.find(PathKey{c.id, n});
      if (space.neighbourNeedsPath && step == space.costs.end()) continue;
      // A closed landmark is never reopened, so each landmark is expanded at most once.
      if (closed.count(n)) continue;
      auto nLm = space.landmarks.find(n);
      if (nLm == space.landmarks.end()) continue;
      Record child;
      child.parent = current;
      child.from = c.id;
      child.id = n;
      child.x = nLm->second.x;
      child.y = nLm->second.y;
      // Where the map holds no path, the step costs 1e9, so such a link loses to a route of
      // ordinary step costs.
      child.g = step == space.costs.end() ? c.g + UNREACHABLE_STEP : c.g + stepCost(incoming, step->second);
      // Small random noise breaks ties between equally good routes.
      child.h = distance(Point{child.x, child.y}, Point{goal.x, goal.y}) + static_cast<double>(noise()) / 32767.0;
      child.f = child.g + child.h;
      auto existing = openIndex.find(n);
      if (existing != openIndex.end()) {
        const Record& old = pool[static_cast<size_t>(existing->second)];
        // On equal g the earlier record stays, so the open set keeps one record per landmark.
        if (old.g <= child.g) continue;
        // The entry is found by its stored f; recomputing it would draw new noise and miss the
        // entry. The old record itself stays in pool, no longer referenced by the open set.
        open.erase(std::make_pair(old.f, old.id));
      }
      pool.push_back(child);
      open.emplace(child.f, child.id);
      openIndex[n] = static_cast<int>(pool.size()) - 1;
    }
  }
  if (finalIndex < 0) return SearchEnd::NONE;
  // Follows the parents until the start record, whose parent is -1.
  for (int i = finalIndex; i >= 0; i = pool[static_cast<size_t>(i)].parent) {
    reversed.push_back(pool[static_cast<size_t>(i)].id);
  }
  return end;
}

// Returns the route's length in curve lengths, not the search cost with its turn and curvature
// terms, or -1.0 on failure. The cached part runs from the robot's next landmark to the target;
// what is left of its current path is added afresh on each call. An unknown robot leaves out
// untouched, while other failures leave it empty.
double AstarTopology::AStarAlgorithm(const std::string& robot, const TopoPos& start, int32_t target,
                                     std::vector<int32_t>& out, bool logging) {
  lastExpansions_ = 0;
  TopoGraph* graph = findGroupOfRobot(robot);
  if (!graph) return -1.0;
  out.clear();
  if (graph->paths.empty()) {
    QLM_LOG_TEXT(error, TEXT_NO_PATH);
    return -1.0;
  }
  const int32_t startNode = start.targetId;
  if (!graph->landmarks.count(startNode)) {
    QLM_LOG_TEXT(error, TEXT_NO_START);
    return -1.0;
  }
  if (!graph->landmarks.count(target)) {
    QLM_LOG_TEXT(error, TEXT_NO_END);
    return -1.0;
  }

  const auto began = Clock::now();
  // The robot's progress on its current path is not part of the key, so nothing that depends on it
  // may be stored in the entry.
  const PathKey cacheKey{startNode, target};
  auto cached = graph->pathCache.find(cacheKey);
  const bool cacheHit = cached != graph->pathCache.end();
  if (!cacheHit) {
    CachedPath fresh;
    const SearchSpace space{graph->baseMap, graph->landmarks, false};
    const SearchEnd end = search(space, startNode, start.sourceId, target, fresh.ids);
    if (end != SearchEnd::NONE) {
      if (logging) QLM_LOG_TEXT(debug, end == SearchEnd::REACHED ? ARG_SUCCESS_REACHED : ARG_SUCCESS_ADJACENT);
      fresh.cost = 0.0;
      for (size_t k = 1; k < fresh.ids.size(); ++k) {
        // The ids run backwards, so the later index is where a path begins: for ids 7, 5, 3 the
        // loop adds 5 -> 7, then 3 -> 5. A pair without a path adds nothing.
        auto path = graph->paths.find(PathKey{fresh.ids[k], fresh.ids[k - 1]});
        if (path != graph->paths.end()) fresh.cost += path->second.getTotalLength();
      }
    } else {
      // A failed search is cached too, with cost -1, so asking again for the same pair does not
      // repeat it.
      fresh.ids.clear();
      fresh.cost = -1.0;
    }
    cached = graph->pathCache.emplace(cacheKey, std::move(fresh)).first;
  }

  // Works on a copy, because the source landmark may be appended below and must not end up in the
  // cache.
  std::vector<int32_t> reversed = cached->second.ids;
  const double stored = cached->second.cost;
  double result = -1.0;
  if (stored >= 0.0) {
    // The part of the robot's current path still ahead of it.
    auto remaining = [&]() {
      auto path = graph->paths.find(PathKey{start.sourceId, start.targetId});
      // On a path of length 10 at percentage 0.25, 7.5 remains.
      return path == graph->paths.end() ? 0.0 : path->second.getTotalLength() * (1.0 - start.percentage);
    };
    result = stored;
    // A single id means the robot is already heading for the target. With source 3 and target 5,
    // the list 5 becomes 5, 3 and out receives 3, 5.
    if (reversed.size() == 1) {
      result += remaining();
      // The second-last id is the first landmark after the start. When it equals the source, the
      // route goes straight back, so neither the source nor the remaining length is added. The
      // same holds for a robot with equal source and target ids, or one within 1e-6 of its path's
      // end.
      reversed.push_back(start.sourceId);
    } else if (reversed.size() >= 2 && reversed[reversed.size() - 2] != start.sourceId &&
               start.sourceId != start.targetId && start.percentage + 1e-6 < 1.0) {
      result += remaining();
      reversed.push_back(start.sourceId);
    }
    out.assign(reversed.rbegin(), reversed.rend());
  }
  if (logging) {
    QLM_LOG(debug, robot, ARG_ASTAR_COST, elapsedMs(began), lastExpansions_, stored, result, cacheHit,
            start.sourceId, start.targetId, start.percentage, target);
  }
  return result;
}

// Searches the robot's own landmarks and current map rather than the group's base map, and
// bypasses the result cache. Only neighbours with a path in that map are entered.
bool AstarTopology::AStarBasedOnPath(const std::string& robot, int32_t start, int32_t target,
                                     std::vector<int32_t>& out) {
  QLM_LOG(debug, robot, ARG_BASED_ON_PATH, start, target);
  lastExpansions_ = 0;
  TopoGraph* graph = findGroupOfRobot(robot);
  if (!graph) return false;
  auto entry = graph->robots.find(robot);
  if (entry == graph->robots.end()) {
    QLM_LOG_TEXT(error, TEXT_NO_ROBOT + robot);
    return false;
  }
  out.clear();
  if (graph->paths.empty()) {
    QLM_LOG_TEXT(error, TEXT_NO_PATH);
    return false;
  }
  const RobotTopo& view = entry->second;
  if (!view.landmarks.count(start)) {
    QLM_LOG_TEXT(error, TEXT_NO_START);
    return false;
  }
  if (!view.landmarks.count(target)) {
    QLM_LOG_TEXT(error, TEXT_NO_END);
    return false;
  }
  const auto began = Clock::now();
  const SearchSpace space{view.currentMap, view.landmarks, true};
  std::vector<int32_t> reversed;
  // With start passed as its own predecessor, the first incoming heading is 0 unless the map holds
  // a path from start to itself.
  if (search(space, start, start, target, reversed) == SearchEnd::NONE) return false;
  // When start equals target the id is doubled, so a successful result has at least two entries.
  if (reversed.size() == 1) {
    out = {start, start};
  } else {
    out.assign(reversed.rbegin(), reversed.rend());
  }
  QLM_LOG(debug, robot, ARG_BASED_ON_PATH_COST, elapsedMs(began), lastExpansions_);
  return true;
}

// Thins a path by looking at the ways leading off each inner landmark. Paths of fewer than three
// points have no inner landmark and are returned as they are. An unknown inner landmark empties
// out and gives false.
bool AstarTopology::abstractPath(const std::string& robot, const std::vector<int32_t>& path,
                                 std::vector<int32_t>& out) {
  out.clear();
  const TopoGraph* graph = findGroupOfRobot(robot);
  if (!graph) return false;
  const size_t n = path.size();
  if (n < 3) {
    out = path;
    return true;
  }
  out.push_back(path[0]);
  bool branchSeen = false;
  for (size_t i = 1; i + 1 < n; ++i) {
    auto lm = graph->landmarks.find(path[i]);
    if (lm == graph->landmarks.end()) {
      QLM_LOG_TEXT(error, TEXT_INVALID_LANDMARK + std::to_string(path[i]));
      out.clear();
      return false;
    }
    const auto& neighbours = lm->second.neighbours;
    if (neighbours.size() < 2) {
      out.push_back(path[i]);  // a dead end or a single way on
      continue;
    }
    bool branch = false;
    for (const int32_t nb : neighbours) {
      // The path's own previous and next landmarks are not side ways. Of the others, one counts as
      // a branch only if the base map holds a path to it that is not oneWay.
      if (nb == path[i - 1] || nb == path[i + 1]) continue;
      auto side = graph->baseMap.find(PathKey{path[i], nb});
      if (side != graph->baseMap.end() && !side->second.oneWay) {
        branch = true;
        break;
      }
    }
    if (branch) {
      out.push_back(path[i]);
      branchSeen = true;
    } else if (!branchSeen) {
      out.push_back(path[i]);
    }
  }
  if (!branchSeen) out.push_back(path[n - 1]);
  return true;
}

}  // namespace algorithm
}  // namespace qlm
