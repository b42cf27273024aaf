// Point graph of the multi-agent planner: checked point and link access,
// the flag accessors and the planner's A* search.
#include "mapf/point_graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "mapf/error.h"
#include "mapf/random.h"

namespace mapf {

namespace {

// Weight of the Manhattan heuristic, just under 1/sqrt(2) so that it never
// overestimates a straight move.
constexpr double kHeuristicWeight = 0.7069;

// Numbers of the checks (reported as MapfError::place()).
constexpr int kDistCheck = 184;
constexpr int kManhCheck = 190;
constexpr int kHaveCheck = 196;
constexpr int kEdgeCheck = 201;
constexpr int kGetxCheck = 206;
constexpr int kGetyCheck = 207;
constexpr int kInitCheck = 216;
constexpr int kLinkFromCheck = 227;
constexpr int kLinkToCheck = 228;
constexpr int kAstarCheck = 234;

// Each call mixes a new serial number, and the atomic counter keeps two threads from drawing the
// same one, so graphs built in parallel still get different layouts.
std::uint64_t freshLayout() {
  static std::atomic<std::uint64_t> serial{0};
  return mixSeed(0x5eed0f9a0b1ULL, serial.fetch_add(1));
}

// Copies the exact bit pattern, so the slightest change of a coordinate or cost changes the hash;
// 0.0 and -0.0 also count as different.
std::uint64_t bitsOf(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The flag is chosen at compile time through a member pointer, so the is_ accessors share one
// index check; accessor is only the name reported on failure.
template <std::uint8_t apoint::*Flag>
bool readFlag(const PointGraph& graph, std::size_t i, const char* accessor) {
  if (i >= graph.size()) failFlag(accessor);
  return graph.points[i].*Flag != 0;
}

// Can only raise a flag. Clearing one means writing to the point directly.
template <std::uint8_t apoint::*Flag>
void writeFlag(PointGraph& graph, std::size_t i, const char* accessor) {
  if (i >= graph.size()) failFlag(accessor);
  graph.points[i].*Flag = 1;
}

// Unchecked forms for the search, whose indices are checked on entry or
// come from the graph itself.
double manhUnchecked(const PointGraph& graph, std::size_t i, std::size_t j) {
  const apoint& a = graph.points[i];
  const apoint& b = graph.points[j];
  if (a.key != b.key) return kUnreachable;
  return std::fabs(a.x - b.x) + std::fabs(a.y - b.y);
}

}  // namespace

PointGraph::PointGraph(std::size_t pointCount)
    : points(pointCount), links(pointCount), layout_(freshLayout()) {}

// A copy gets its own layout although its content is equal, so later edits to either graph cannot
// make them share cached paths. Call refreshLayout() on both to let equal graphs share again.
PointGraph::PointGraph(const PointGraph& other)
    : points(other.points), links(other.links), layout_(freshLayout()) {}

PointGraph& PointGraph::operator=(const PointGraph& other) {
  if (this != &other) {
    points = other.points;
    links = other.links;
    layout_ = freshLayout();
  }
  return *this;
}

// Replaces the serial layout with a hash of the content, so separately built graphs with the same
// points and links find each other's cached paths. init_apoint() and link() leave layout_ alone,
// so call this after editing a graph whose paths may already be cached. Flags are not hashed: the
// path caches search with allowRemoved set, where the remove flag has no effect.
void PointGraph::refreshLayout() {
  // Sums of mixed terms do not depend on the order of the hash maps.
  std::uint64_t h = mixSeed(points.size(), 0x1a40);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const apoint& p = points[i];
    // The index is part of each term, so swapping two points changes the sum even though addition
    // ignores order.
    h += mixSeed(mixSeed(mixSeed(i, bitsOf(p.x)), bitsOf(p.y)), static_cast<std::uint64_t>(p.key));
    for (const auto& [j, cost] : links[i]) h += mixSeed(mixSeed(i ^ 0x11c0ULL, j), bitsOf(cost));
  }
  layout_ = h;
}

// Overwrites position and key and raises active, which link() requires of both ends. Other flags
// and existing links of the point stay as they were.
void init_apoint(PointGraph& graph, std::size_t i, double x, double y, std::int64_t key) {
  if (i >= graph.size()) fail("init_apoint", kInitCheck);
  apoint& p = graph.points[i];
  p.x = x;
  p.y = y;
  p.key = key;
  set_active(graph, i);
}

// Adds one direction only; a two-way connection needs a second call with the ends swapped. A
// negative cost asks for the straight distance: with the same key, (0, 0) to (3, 4) at cost -1
// stores 5. A repeated call overwrites the earlier cost.
void link(PointGraph& graph, std::size_t i, std::size_t j, double cost) {
  constexpr const char* kLink = "link";
  if (i >= graph.size() || !graph.points[i].active) fail(kLink, kLinkFromCheck);
  if (j >= graph.size() || !graph.points[j].active) fail(kLink, kLinkToCheck);
  graph.links[i][j] = cost < 0.0 ? dist(graph, i, j) : cost;
}

// A point reaches itself at cost 0 whatever its links say, and a missing link reads as
// kUnreachable, so callers need no separate have() test.
double edge(const PointGraph& graph, std::size_t i, std::size_t j) {
  if (i >= graph.size() || j >= graph.size()) fail("edge", kEdgeCheck);
  if (i == j) return 0.0;
  const auto& out = graph.links[i];
  const auto it = out.find(j);
  return it == out.end() ? kUnreachable : it->second;
}

// Tests for an entry, not its cost: a link made with a negative cost between points of different
// keys exists here, yet edge() gives kUnreachable for it.
bool have(const PointGraph& graph, std::size_t i, std::size_t j) {
  if (i >= graph.size() || j >= graph.size()) fail("have", kHaveCheck);
  return i == j || graph.links[i].count(j) != 0;
}

// Points with different keys have no straight distance, however close their coordinates are.
double dist(const PointGraph& graph, std::size_t i, std::size_t j) {
  if (i >= graph.size() || j >= graph.size()) fail("dist", kDistCheck);
  const apoint& a = graph.points[i];
  const apoint& b = graph.points[j];
  if (a.key != b.key) return kUnreachable;
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

double manh(const PointGraph& graph, std::size_t i, std::size_t j) {
  if (i >= graph.size() || j >= graph.size()) fail("manh", kManhCheck);
  return manhUnchecked(graph, i, j);
}

double getx(const PointGraph& graph, std::size_t i) {
  if (i >= graph.size()) fail("getx", kGetxCheck);
  return graph.points[i].x;
}

double gety(const PointGraph& graph, std::size_t i) {
  if (i >= graph.size()) fail("gety", kGetyCheck);
  return graph.points[i].y;
}

bool is_active(const PointGraph& g, std::size_t i) { return readFlag<&apoint::active>(g, i, "is_active"); }
bool is_remove(const PointGraph& g, std::size_t i) { return readFlag<&apoint::remove>(g, i, "is_remove"); }
bool is_defect(const PointGraph& g, std::size_t i) { return readFlag<&apoint::defect>(g, i, "is_defect"); }
bool is_inpath(const PointGraph& g, std::size_t i) { return readFlag<&apoint::inpath>(g, i, "is_inpath"); }
bool is_fluent(const PointGraph& g, std::size_t i) { return readFlag<&apoint::fluent>(g, i, "is_fluent"); }
bool is_leaves(const PointGraph& g, std::size_t i) { return readFlag<&apoint::leaves>(g, i, "is_leaves"); }
bool is_busier(const PointGraph& g, std::size_t i) { return readFlag<&apoint::busier>(g, i, "is_busier"); }
bool is_switpt(const PointGraph& g, std::size_t i) { return readFlag<&apoint::switpt>(g, i, "is_switpt"); }
void set_active(PointGraph& g, std::size_t i) { writeFlag<&apoint::active>(g, i, "set_active"); }
void set_remove(PointGraph& g, std::size_t i) { writeFlag<&apoint::remove>(g, i, "set_remove"); }
void set_defect(PointGraph& g, std::size_t i) { writeFlag<&apoint::defect>(g, i, "set_defect"); }
void set_inpath(PointGraph& g, std::size_t i) { writeFlag<&apoint::inpath>(g, i, "set_inpath"); }
void set_fluent(PointGraph& g, std::size_t i) { writeFlag<&apoint::fluent>(g, i, "set_fluent"); }
void set_leaves(PointGraph& g, std::size_t i) { writeFlag<&apoint::leaves>(g, i, "set_leaves"); }
void set_busier(PointGraph& g, std::size_t i) { writeFlag<&apoint::busier>(g, i, "set_busier"); }
void set_switpt(PointGraph& g, std::size_t i) { writeFlag<&apoint::switpt>(g, i, "set_switpt"); }

namespace {

// Working arrays of one search, kept per thread so that the many searches
// of a scoring pass do not allocate; only the entries a search touched are
// reset before the next one.
struct SearchScratch {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  using Entry = std::pair<double, std::size_t>;  // key, then the smaller index first

  // v holds a point's heap key while it is open and its path cost once closed.
  std::vector<double> v;
  std::vector<std::size_t> predecessor;
  std::vector<char> closed;
  // May name a point twice when its key improved; resetting it again does no harm.
  std::vector<std::size_t> touched;
  std::vector<Entry> heap;  // a min-heap through std::greater

  // Must run before each search. Old entries are reset first, while touched still lists them. The
  // arrays only grow, so indices left by a search on a larger graph stay in range.
  void prepare(std::size_t n) {
    for (std::size_t i : touched) {
      v[i] = kUnreachable;
      predecessor[i] = kNone;
      closed[i] = 0;
    }
    touched.clear();
    heap.clear();
    if (v.size() < n) {
      v.resize(n, kUnreachable);
      predecessor.resize(n, kNone);
      closed.resize(n, 0);
    }
  }
  // An improved point is pushed again instead of being moved within the heap, so older entries for
  // it remain and the search has to skip them.
  void push(double key, std::size_t point) {
    heap.emplace_back(key, point);
    std::push_heap(heap.begin(), heap.end(), std::greater<Entry>());
  }
  void pop() {
    std::pop_heap(heap.begin(), heap.end(), std::greater<Entry>());
    heap.pop_back();
  }
};

}  // namespace

// Returns the points from start to goal, both included, or an empty path if the goal cannot be
// reached. With allowRemoved false, removed points are not entered, the goal included, but the
// start is not tested. If from equals to, the result is that single point even when it is removed.
Path astar(const PointGraph& graph, std::size_t from, std::size_t to, bool allowRemoved) {
  const std::size_t n = graph.size();
  if (from >= n || to >= n) fail("astar", kAstarCheck);
  if (from == to) return Path{to};

  thread_local SearchScratch s;
  s.prepare(n);
  // The start never enters the heap: it is closed at cost 0 and expanded first. It still has to be
  // listed in touched, or the next search on this thread would find it closed.
  s.v[from] = 0.0;
  s.closed[from] = 1;
  s.touched.push_back(from);
  std::size_t c = from;
  while (c != to) {
    for (const auto& [next, cost] : graph.links[c]) {
      // Since c is closed, v[c] is its plain cost. With v[c] = 2, a link of 3 and a Manhattan
      // distance of 10, the key is 2 + 3 + 7.069 = 12.069.
      const double key = cost + s.v[c] + kHeuristicWeight * manhUnchecked(graph, next, to);
      if (key < s.v[next]) {
        if (!allowRemoved && graph.points[next].remove) continue;
        s.v[next] = key;
        s.predecessor[next] = c;
        s.touched.push_back(next);
        s.push(key, next);
      }
    }
    while (!s.heap.empty() && s.closed[s.heap.front().second]) s.pop();
    // Entries of closed points have been dropped by now, so an empty heap means nothing reachable
    // is left to expand.
    if (s.heap.empty()) return Path{};
    c = s.heap.front().second;
    s.pop();
    s.closed[c] = 1;
    // Takes the heuristic back out so that v[c] is a path cost again, as the next expansion
    // expects: 12.069 - 7.069 = 5.
    s.v[c] -= kHeuristicWeight * manhUnchecked(graph, c, to);
  }

  Path reversed;
  // Walks back from the goal until the start, whose predecessor is kNone. The size limit ends the
  // walk even if the predecessors formed a loop.
  for (std::size_t p = to; p != SearchScratch::kNone && reversed.size() <= n; p = s.predecessor[p]) {
    reversed.push_back(p);
  }
  return Path(reversed.rbegin(), reversed.rend());
}

// An empty path, astar()'s sign of failure, counts as kUnreachable, while a single point has
// length 0. Costs come from edge(), so an index out of range fails there.
double path_length(const PointGraph& graph, const Path& path) {
  if (path.empty()) return kUnreachable;
  double length = 0.0;
  for (std::size_t k = 1; k < path.size(); ++k) length += edge(graph, path[k - 1], path[k]);
  return length;
}

double astar_length(const PointGraph& graph, std::size_t from, std::size_t to, bool allowRemoved) {
  return path_length(graph, astar(graph, from, to, allowRemoved));
}

// Also true for a graph without points.
bool all_active(const PointGraph& graph) {
  for (const apoint& p : graph.points) {
    if (!p.active) return false;
  }
  return true;
}

}  // namespace mapf
