// The searches over a group topology: A* from a robot's position over the
// static base map (with its result cache), A* between two landmarks over a
// robot's penalised current map, and the reduction of a path to key points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <random>

#include "graph_reach.h"
#include "planning/astar_topology.h"
#include "search_graph.h"
#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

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

double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// One reached landmark of a search.
struct Record {
  int parent;  // index of the record it was reached from, -1 for the start
  double f;
  double g;
  double h;
  int32_t node;     // search-graph node
  double incoming;  // heading on arrival: the last heading of the path taken
};

// An entry of the open set: records are expanded by (f, landmark id), so
// records of equal f but different landmarks are all kept. An entry whose
// record was replaced by a better one is skipped when it comes up.
struct OpenEntry {
  double f;
  int32_t id;
  int record;
};
struct ExpandLater {
  bool operator()(const OpenEntry& a, const OpenEntry& b) const {
    return a.f > b.f || (!(b.f > a.f) && a.id > b.id);
  }
};

// Working lists of the searches, kept per thread so that a search does not
// allocate them again; only one search runs on a thread at a time.
struct SearchScratch {
  std::vector<Record> pool;
  std::vector<OpenEntry> open;
  std::vector<int> openRecord;  // node -> its record in the open set, -1 when none
  std::vector<char> closed;

  void prepare(size_t nodes) {
    pool.clear();
    open.clear();
    openRecord.assign(nodes, -1);
    closed.assign(nodes, 0);
  }
};

// The group's base map, read through its search graph.
struct BaseView {
  const SearchGraph& graph;
  static constexpr bool NEIGHBOUR_NEEDS_PATH = false;

  template <typename Visit>
  void forEachNeighbour(int32_t node, Visit visit) const {
    for (uint32_t e = graph.firstEdge(node); e != graph.firstEdge(node + 1); ++e) {
      visit(graph.target(e), [this, e]() -> const StepData& { return graph.step(e); });
    }
  }
  bool hasPath(int32_t node, int32_t target) const {
    for (uint32_t e = graph.firstEdge(node); e != graph.firstEdge(node + 1); ++e) {
      if (graph.target(e) == target && graph.step(e).exists) return true;
    }
    return false;
  }
};

// The flag of a recorded edge read at its base cost.
constexpr uint32_t UNRAISED_READ = uint32_t{1} << 31;

// A raiser's bit in an edge's set of raisers (several raisers share one);
// none for no raiser.
uint64_t raiserBit(int32_t by) { return by < 0 ? 0 : uint64_t{1} << (static_cast<uint32_t>(by) % 64); }

// A robot's current map (this pass's penalties) over its group's search
// graph: the base costs with the other robots' raises added in the order
// they were made, as a copy of the base map raised robot by robot would
// hold them. The raises are read per edge from the group's edge table.
// With `readEdges` and `readCosts` given, the edges whose steps the search
// reads are recorded there in reading order: an edge without raises as its
// index with UNRAISED_READ set (it cost its base cost), any other as its
// index with its cost the next of `readCosts`.
struct RobotView {
  const SearchGraph& graph;
  const TopoGraph::EdgeRaises& raises;
  int32_t self;  // the robot's raiser id (-1: none)
  std::vector<uint32_t>* readEdges = nullptr;
  std::vector<double>* readCosts = nullptr;
  static constexpr bool NEIGHBOUR_NEEDS_PATH = true;

  // The robot's cost of the edge: its base cost plus the other robots'
  // raises, added in the order they were made. Where the robot made none of
  // the edge's raises that is the table's sum of all of them, added in the
  // same order.
  double cost(uint32_t e) const {
    double sum = graph.step(e).cost;
    if (const std::vector<CostRaise>* raised = raises.lists[e]) {
      const TopoGraph::EdgeRaises::AllRaised& all = raises.allRaised[e];
      if ((all.raisers & raiserBit(self)) == 0 && all.count == raised->size()) return all.cost;
      for (const CostRaise& raise : *raised) {
        if (raise.by != self) sum += raise.amount;
      }
    }
    return sum;
  }

  template <typename Visit>
  void forEachNeighbour(int32_t node, Visit visit) const {
    for (uint32_t e = graph.firstEdge(node); e != graph.firstEdge(node + 1); ++e) {
      if (!graph.step(e).exists) continue;
      const int32_t to = graph.target(e);
      StepData step = graph.step(e);
      step.cost = cost(e);
      visit(to, [this, e, &step]() -> const StepData& {
        if (readEdges) {
          if (raises.lists[e]) {
            readEdges->push_back(e);
            readCosts->push_back(step.cost);
          } else {
            readEdges->push_back(e | UNRAISED_READ);
          }
        }
        return step;
      });
    }
  }
  bool hasPath(int32_t node, int32_t target) const { return graph.basePath(node, graph.node(target).id); }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether a kept re-planning search would run the same now: same inputs and
// every step it read costing the same to the bit (the steps' other data,
// their existence, the landmarks and the base paths belong to the search
// graph).
template <typename Memo>
bool keptSearchHolds(const Memo& memo, const SearchGraph& nodes, const RobotView& view, uint64_t generation,
                     int32_t start, int32_t target, double heading, double angleFactor, double curveFactor) {
  if (!memo.graph || memo.graph.get() != &nodes || memo.generation != generation || memo.start != start ||
      memo.target != target || memo.self != view.self || !sameBits(memo.heading, heading) ||
      !sameBits(memo.angleFactor, angleFactor) || !sameBits(memo.curveFactor, curveFactor)) {
    return false;
  }
  auto costRead = memo.readCosts.begin();
  for (const uint32_t read : memo.readEdges) {
    const uint32_t e = read & ~UNRAISED_READ;
    const double then = (read & UNRAISED_READ) ? nodes.step(e).cost : *costRead++;
    if (!sameBits(view.cost(e), then)) return false;
  }
  return true;
}

// The group's edge table of raises for its search graph, worked out again
// when stale.
const TopoGraph::EdgeRaises& edgeRaisesOf(TopoGraph& group, const SearchGraph& graph) {
  TopoGraph::EdgeRaises& table = group.edgeRaises;
  if (!table.stale && table.builtFor == &graph && table.lists.size() == graph.edgeCount()) return table;
  table.lists.assign(graph.edgeCount(), nullptr);
  table.allRaised.resize(graph.edgeCount());
  if (!group.raises.empty()) {
    for (int32_t node = 0; node < static_cast<int32_t>(graph.size()); ++node) {
      const int32_t id = graph.node(node).id;
      for (uint32_t e = graph.firstEdge(node); e != graph.firstEdge(node + 1); ++e) {
        auto raised = group.raises.find(PathKey{id, graph.node(graph.target(e)).id});
        if (raised == group.raises.end()) continue;
        table.lists[e] = &raised->second;
        TopoGraph::EdgeRaises::AllRaised& all = table.allRaised[e];
        all.cost = graph.step(e).cost;
        all.raisers = 0;
        for (const CostRaise& raise : raised->second) {
          all.cost += raise.amount;
          all.raisers |= raiserBit(raise.by);
        }
        all.count = raised->second.size();
      }
    }
  }
  table.builtFor = &graph;
  table.stale = false;
  return table;
}

// The arrival heading of the path (from, at) in a cost map.
double arrivalHeading(const std::map<PathKey, PathCost>& costs, int32_t from, int32_t at) {
  auto path = costs.find(PathKey{from, at});
  return path == costs.end() ? 0.0 : StepData::of(path->second).arrivalHeading();
}

}  // namespace

double AstarTopology::stepCost(double incoming, const StepData& step) const {
  // Without headings the path turns neither on itself nor from the way in.
  const double first = step.hasHeadings ? step.firstHeading : incoming;
  return (step.turn + std::fabs(normalizeAngle(first - incoming))) * angleFactor + step.cost +
         step.curvature * curveFactor;
}

template <typename View>
AstarTopology::SearchEnd AstarTopology::search(const View& view, int32_t start, double startHeading,
                                               int32_t target, std::vector<int32_t>& reversed, SearchRun& run) {
  reversed.clear();
  run.expansions = 0;
  const SearchGraph& graph = view.graph;
  const SearchGraph::Node& goal = graph.node(target);
  const SearchGraph::Node& origin = graph.node(start);
  const Point goalAt{goal.x, goal.y};

  thread_local SearchScratch scratch;
  scratch.prepare(graph.size());
  std::vector<Record>& pool = scratch.pool;
  std::vector<OpenEntry>& open = scratch.open;
  std::vector<int>& openRecord = scratch.openRecord;
  std::vector<char>& closed = scratch.closed;

  pool.push_back(Record{-1, 0.0, 0.0, distance(Point{origin.x, origin.y}, goalAt), start, startHeading});
  pool.back().f = pool.back().h;
  open.push_back(OpenEntry{pool.back().f, origin.id, 0});
  openRecord[static_cast<size_t>(start)] = 0;

  SearchEnd end = SearchEnd::NONE;
  int finalIndex = -1;
  while (!open.empty()) {
    const OpenEntry top = open.front();
    std::pop_heap(open.begin(), open.end(), ExpandLater());
    open.pop_back();
    const size_t topNode = static_cast<size_t>(pool[static_cast<size_t>(top.record)].node);
    if (openRecord[topNode] != top.record) continue;  // replaced or already expanded
    const int current = top.record;
    openRecord[topNode] = -1;
    closed[topNode] = 1;
    ++run.expansions;
    const Record c = pool[static_cast<size_t>(current)];

    if (c.node == target) {
      finalIndex = current;
      end = SearchEnd::REACHED;
      break;
    }
    if (view.hasPath(c.node, target)) {
      pool.push_back(Record{current, 0.0, 0.0, 0.0, target, 0.0});
      finalIndex = static_cast<int>(pool.size()) - 1;
      end = SearchEnd::ADJACENT;
      break;
    }
    // The step's data is read only for a neighbour not yet expanded.
    view.forEachNeighbour(c.node, [&](int32_t n, auto stepOf) {
      if (closed[static_cast<size_t>(n)]) return;
      const StepData& step = stepOf();
      const SearchGraph::Node& at = graph.node(n);
      Record child{current, 0.0, 0.0, 0.0, n, step.arrivalHeading()};
      child.g = step.exists ? c.g + stepCost(c.incoming, step) : c.g + UNREACHABLE_STEP;
      // Small random noise breaks ties between equally good routes.
      child.h = distance(Point{at.x, at.y}, goalAt) + static_cast<double>(noise(run.engine)) / 32767.0;
      child.f = child.g + child.h;
      int& slot = openRecord[static_cast<size_t>(n)];
      if (slot >= 0 && pool[static_cast<size_t>(slot)].g <= child.g) return;
      pool.push_back(child);
      slot = static_cast<int>(pool.size()) - 1;
      open.push_back(OpenEntry{child.f, at.id, slot});
      std::push_heap(open.begin(), open.end(), ExpandLater());
    });
  }
  if (finalIndex < 0) return SearchEnd::NONE;
  for (int i = finalIndex; i >= 0; i = pool[static_cast<size_t>(i)].parent) {
    reversed.push_back(graph.node(pool[static_cast<size_t>(i)].node).id);
  }
  return end;
}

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
  const PathKey cacheKey{startNode, target};
  const CachedPath* cached = graph->pathCache.find(cacheKey);
  const bool cacheHit = cached != nullptr;
  CachedPath fresh;
  if (!cacheHit) {
    const SearchGraph& nodes = searchGraphOf(*graph);
    const int32_t from = nodes.indexOf(startNode);
    const int32_t to = nodes.indexOf(target);
    SearchEnd end = SearchEnd::NONE;
    if (from != SearchGraph::NO_NODE && to != SearchGraph::NO_NODE) {
      SearchRun run;
      end = search(BaseView{nodes}, from, arrivalHeading(graph->baseMap, start.sourceId, startNode), to, fresh.ids,
                   run);
      lastExpansions_ = run.expansions;
    }
    if (end != SearchEnd::NONE) {
      if (logging) QLM_LOG_TEXT(debug, end == SearchEnd::REACHED ? ARG_SUCCESS_REACHED : ARG_SUCCESS_ADJACENT);
      fresh.cost = 0.0;
      for (size_t k = 1; k < fresh.ids.size(); ++k) {
        auto path = graph->paths.find(PathKey{fresh.ids[k], fresh.ids[k - 1]});
        if (path != graph->paths.end()) fresh.cost += path->second->getTotalLength();
      }
    } else {
      fresh.ids.clear();
      fresh.cost = -1.0;
    }
    cached = &fresh;
  }

  // The cached ids run from the target back to the start node; the output
  // is written once from them, in travel order.
  const std::vector<int32_t>& reversed = cached->ids;
  const double stored = cached->cost;
  double result = -1.0;
  if (stored >= 0.0) {
    // The part of the robot's current path still ahead of it.
    auto remaining = [&]() {
      auto path = graph->paths.find(PathKey{start.sourceId, start.targetId});
      return path == graph->paths.end() ? 0.0 : path->second->getTotalLength() * (1.0 - start.percentage);
    };
    result = stored;
    const size_t m = reversed.size();
    const bool prefixed = m == 1 || (m >= 2 && reversed[m - 2] != start.sourceId &&
                                     start.sourceId != start.targetId && start.percentage + 1e-6 < 1.0);
    if (prefixed) result += remaining();
    out.reserve(m + (prefixed ? 1 : 0));
    if (prefixed) out.push_back(start.sourceId);
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
  }
  if (!cacheHit) graph->pathCache.put(cacheKey, std::move(fresh));
  if (logging) {
    QLM_LOG(debug, robot, ARG_ASTAR_COST, elapsedMs(began), lastExpansions_, stored, result, cacheHit,
            start.sourceId, start.targetId, start.percentage, target);
  }
  return result;
}

// The checks below are those AStarAlgorithm makes before it searches, in
// the same order, without its log lines.
bool AstarTopology::pathExists(const std::string& robot, const TopoPos& start, int32_t target) {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) return false;
  auto group = groups.find(rg->second);
  if (group == groups.end()) return false;
  TopoGraph& graph = group->second;
  if (graph.paths.empty() || !graph.landmarks.count(start.targetId) || !graph.landmarks.count(target)) return false;
  const SearchGraph& nodes = searchGraphOf(graph);
  const int32_t from = nodes.indexOf(start.targetId);
  const int32_t to = nodes.indexOf(target);
  if (from == SearchGraph::NO_NODE || to == SearchGraph::NO_NODE) return false;
  return reachOf(graph).reaches(from, to);
}

double AstarTopology::pathCostLowerBound(const std::string& robot, const TopoPos& start, int32_t target) {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) return -1.0;
  auto group = groups.find(rg->second);
  if (group == groups.end()) return -1.0;
  TopoGraph& graph = group->second;
  auto a = graph.landmarks.find(start.targetId);
  auto b = graph.landmarks.find(target);
  if (graph.paths.empty() || a == graph.landmarks.end() || b == graph.landmarks.end()) return -1.0;
  const double straight = distance(Point{a->second.x, a->second.y}, Point{b->second.x, b->second.y});
  // The margin covers the rounding of the sums the search adds up.
  return std::max(0.0, reachOf(graph).lengthRatio() * straight * (1.0 - 1e-9) - 1e-9);
}

double AstarTopology::pathLengthRatio(const std::string& robot) {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) return 0.0;
  auto group = groups.find(rg->second);
  return group == groups.end() ? 0.0 : reachOf(group->second).lengthRatio();
}

bool AstarTopology::landmarkPosition(const std::string& robot, int32_t id, Point& out) const {
  auto rg = robotGroup.find(robot);
  if (rg == robotGroup.end()) return false;
  auto group = groups.find(rg->second);
  if (group == groups.end()) return false;
  auto lm = group->second.landmarks.find(id);
  if (lm == group->second.landmarks.end()) return false;
  out = Point{lm->second.x, lm->second.y};
  return true;
}

bool AstarTopology::AStarBasedOnPath(const std::string& robot, int32_t start, int32_t target,
                                     std::vector<int32_t>& out) {
  return AStarBasedOnPath(robot, start, target, out, nullptr);
}

bool AstarTopology::replanBasedOnPath(const std::string& robot, int32_t start, int32_t target,
                                      std::vector<int32_t>& out) {
  return AStarBasedOnPath(robot, start, target, out, &replanMemos_[robot]);
}

bool AstarTopology::AStarBasedOnPath(const std::string& robot, int32_t start, int32_t target,
                                     std::vector<int32_t>& out, ReplanMemo* memo) {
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
  if (!graph->landmarks.count(start)) {
    QLM_LOG_TEXT(error, TEXT_NO_START);
    return false;
  }
  if (!graph->landmarks.count(target)) {
    QLM_LOG_TEXT(error, TEXT_NO_END);
    return false;
  }
  const auto began = Clock::now();
  const SearchGraph& nodes = searchGraphOf(*graph);
  const int32_t from = nodes.indexOf(start);
  const int32_t to = nodes.indexOf(target);
  if (from == SearchGraph::NO_NODE || to == SearchGraph::NO_NODE) return false;
  const double heading = arrivalHeading(graph->baseMap, start, start);
  RobotView view{nodes, edgeRaisesOf(*graph, nodes), knownRaiserId(robot)};

  // Recorded edge indexes leave the top bit free for UNRAISED_READ.
  if (nodes.edgeCount() > UNRAISED_READ) memo = nullptr;

  auto holds = [&](const ReplanMemo& kept) {
    return keptSearchHolds(kept, nodes, view, generation_, start, target, heading, angleFactor, curveFactor);
  };
  // A search run ahead is taken like a kept search, with its own count of
  // expansions and time.
  const bool ahead = memo && memo->ahead;
  if (ahead) memo->ahead = false;
  double searchMs = -1.0;  // of a search run ahead and taken

  bool found = false;
  if (memo && holds(*memo)) {
    if (ahead) {
      ++prefetchCounts_.taken;
      lastExpansions_ = memo->aheadExpansions;
      searchMs = memo->aheadMs;
    }
    found = memo->found;
    if (found) out = memo->path;
  } else {
    if (ahead) ++prefetchCounts_.stale;
    if (memo) {
      memo->found = false;  // kept only once the search below ran
      memo->graph.reset();
      memo->readEdges.clear();
      memo->readCosts.clear();
      view.readEdges = &memo->readEdges;
      view.readCosts = &memo->readCosts;
    }
    std::vector<int32_t> reversed;
    SearchRun run;
    found = search(view, from, heading, to, reversed, run) != SearchEnd::NONE;
    lastExpansions_ = run.expansions;
    if (found) {
      if (reversed.size() == 1) {
        out = {start, start};
      } else {
        out.assign(reversed.rbegin(), reversed.rend());
      }
    }
    if (memo) {
      memo->graph = graph->searchGraph;
      memo->generation = generation_;
      memo->start = start;
      memo->target = target;
      memo->self = view.self;
      memo->heading = heading;
      memo->angleFactor = angleFactor;
      memo->curveFactor = curveFactor;
      memo->found = found;
      memo->path = out;
    }
  }
  if (!found) return false;
  QLM_LOG(debug, robot, ARG_BASED_ON_PATH_COST, searchMs >= 0.0 ? searchMs : elapsedMs(began), lastExpansions_);
  return true;
}

void AstarTopology::dropPrefetchedReplans() {
  if (aheadCount_ == 0) return;
  for (auto& entry : replanMemos_) entry.second.ahead = false;
  aheadCount_ = 0;
}

void AstarTopology::prefetchReplans(const std::vector<ReplanRequest>& requests, utils::ThreadPool& pool,
                                    size_t minimum) {
  dropPrefetchedReplans();
  // One search to run ahead, with what it reads prepared here: the lazily
  // built tables are built before any worker reads them.
  struct Job {
    const ReplanRequest* request;
    const SearchGraph* nodes;
    const TopoGraph::EdgeRaises* raises;
    std::shared_ptr<const SearchGraph> graph;
    int32_t self;
    int32_t from;
    int32_t to;
    double heading;
    uint32_t seed;
    ReplanMemo* memo;  // the robot's, written by the search run ahead
    bool done;
  };
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  for (const ReplanRequest& request : requests) {
    // The checks of AStarBasedOnPath, without its log lines: a request that
    // fails one is left to it.
    auto rg = robotGroup.find(request.robot);
    if (rg == robotGroup.end()) continue;
    auto group = groups.find(rg->second);
    if (group == groups.end()) continue;
    TopoGraph& graph = group->second;
    if (!graph.robots.count(request.robot) || graph.paths.empty() || !graph.landmarks.count(request.start) ||
        !graph.landmarks.count(request.target)) {
      continue;
    }
    const SearchGraph& nodes = searchGraphOf(graph);
    const int32_t from = nodes.indexOf(request.start);
    const int32_t to = nodes.indexOf(request.target);
    if (from == SearchGraph::NO_NODE || to == SearchGraph::NO_NODE || nodes.edgeCount() > UNRAISED_READ) continue;
    const double heading = arrivalHeading(graph.baseMap, request.start, request.start);
    const RobotView view{nodes, edgeRaisesOf(graph, nodes), knownRaiserId(request.robot)};
    ReplanMemo& kept = replanMemos_[request.robot];
    if (keptSearchHolds(kept, nodes, view, generation_, request.start, request.target, heading, angleFactor,
                        curveFactor)) {
      continue;  // answered by the kept search
    }
    jobs.push_back(Job{&request, &nodes, &view.raises, graph.searchGraph, view.self, from, to, heading, 0u, &kept,
                       false});
  }
  if (jobs.empty() || jobs.size() < minimum) return;
  // The seeds in request order: one stream of the main engine per pass.
  if (!noiseSource_) {
    for (Job& job : jobs) job.seed = static_cast<uint32_t>(noiseEngine_());
  }

  // A kept search that did not hold is replaced: the robot's step would
  // search anew.
  auto runJob = [this](Job& job) {
    const auto began = Clock::now();
    ReplanMemo& memo = *job.memo;
    memo.graph.reset();
    memo.found = false;
    memo.path.clear();
    memo.readEdges.clear();
    memo.readCosts.clear();
    RobotView view{*job.nodes, *job.raises, job.self};
    view.readEdges = &memo.readEdges;
    view.readCosts = &memo.readCosts;
    std::mt19937 engine(job.seed);
    SearchRun run;
    run.engine = &engine;
    std::vector<int32_t> reversed;
    memo.found = search(view, job.from, job.heading, job.to, reversed, run) != SearchEnd::NONE;
    if (memo.found) {
      if (reversed.size() == 1) {
        memo.path = {job.request->start, job.request->start};
      } else {
        memo.path.assign(reversed.rbegin(), reversed.rend());
      }
    }
    memo.graph = job.graph;
    memo.generation = generation_;
    memo.start = job.request->start;
    memo.target = job.request->target;
    memo.self = job.self;
    memo.heading = job.heading;
    memo.angleFactor = angleFactor;
    memo.curveFactor = curveFactor;
    memo.aheadExpansions = run.expansions;
    memo.aheadMs = elapsedMs(began);
    job.done = true;
  };
  // Workers and this thread take the jobs in turn.
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      try {
        runJob(jobs[i]);
      } catch (...) {
        // Left unkept: replanBasedOnPath searches again.
        jobs[i].memo->graph.reset();
        jobs[i].done = false;
      }
    }
  };
  const size_t helpers = std::min(pool.size(), jobs.size() - 1);
  std::vector<std::future<void>> helping;
  helping.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) helping.push_back(pool.enqueue(work));
  work();
  for (std::future<void>& helper : helping) {
    try {
      helper.get();
    } catch (...) {
      // A pool shut down runs nothing: this thread took its jobs.
    }
  }
  for (Job& job : jobs) {
    if (!job.done) continue;
    ++prefetchCounts_.run;
    job.memo->ahead = true;
    ++aheadCount_;
  }
}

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
