// The multi-agent planner's point graph: one per agent, all with the same
// point indexing. Points carry coordinates, a group key and eight flag
// bytes; links are directed and weighted. The free functions below read and
// write them with checked indices (a failed check throws MapfError named
// after the function), and astar searches a path with the planner's own
// heuristic and tie-break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mapf {

// Distance, cost and length of anything unreachable.
inline constexpr double kUnreachable = 1e99;

// One planner point. Flags are 0 or 1.
struct apoint {
  double x = 0.0;
  double y = 0.0;
  // Points with different keys are unreachable from each other for
  // distances; foreign placeholders get -1.
  std::int64_t key = 0;
  std::uint8_t active = 0;  // initialised
  std::uint8_t remove = 0;  // not to be entered unless the caller allows it
  std::uint8_t defect = 0;  // a plan must not stop here unless it is the target
  std::uint8_t inpath = 0;  // on some agent's shortest path in this run
  std::uint8_t fluent = 0;  // inside a mutex area
  std::uint8_t leaves = 0;  // an end point (charge, park, dead end)
  std::uint8_t busier = 0;  // many paths meet head-on here
  std::uint8_t switpt = 0;  // a map-switch point
};
static_assert(sizeof(apoint) == 32, "apoint is a 32-byte record");

using Path = std::vector<std::size_t>;

class PointGraph {
 public:
  // pointCount points, all inactive and unlinked.
  explicit PointGraph(std::size_t pointCount = 0);
  PointGraph(const PointGraph& other);
  PointGraph& operator=(const PointGraph& other);
  PointGraph(PointGraph&&) noexcept = default;
  PointGraph& operator=(PointGraph&&) noexcept = default;

  std::size_t size() const { return points.size(); }

  // Identifies the graph's geometry and links for the path caches: two
  // graphs with the same points and links share cached paths once both
  // were refreshed; an unrefreshed graph shares with no other graph.
  std::uint64_t layout() const { return layout_; }
  // Recomputes layout() from the points' coordinates and keys and the
  // links. Call after the graph was built, before paths are cached.
  void refreshLayout();

  std::vector<apoint> points;
  // links[i]: target point index -> link cost.
  std::vector<std::unordered_map<std::size_t, double>> links;

 private:
  std::uint64_t layout_;
};

// Sets x, y and key of point i and marks it active.
void init_apoint(PointGraph& graph, std::size_t i, double x, double y, std::int64_t key);
// links[i][j] := cost; a negative cost means the straight distance.
void link(PointGraph& graph, std::size_t i, std::size_t j, double cost);
// 0 when i = j, the link cost i -> j, kUnreachable without a link.
double edge(const PointGraph& graph, std::size_t i, std::size_t j);
// True when i = j or a link i -> j exists.
bool have(const PointGraph& graph, std::size_t i, std::size_t j);
// Euclidean distance; kUnreachable when the keys differ.
double dist(const PointGraph& graph, std::size_t i, std::size_t j);
// |dx| + |dy|; kUnreachable when the keys differ.
double manh(const PointGraph& graph, std::size_t i, std::size_t j);
double getx(const PointGraph& graph, std::size_t i);
double gety(const PointGraph& graph, std::size_t i);

bool is_active(const PointGraph& graph, std::size_t i);
bool is_remove(const PointGraph& graph, std::size_t i);
bool is_defect(const PointGraph& graph, std::size_t i);
bool is_inpath(const PointGraph& graph, std::size_t i);
bool is_fluent(const PointGraph& graph, std::size_t i);
bool is_leaves(const PointGraph& graph, std::size_t i);
bool is_busier(const PointGraph& graph, std::size_t i);
bool is_switpt(const PointGraph& graph, std::size_t i);
void set_active(PointGraph& graph, std::size_t i);
void set_remove(PointGraph& graph, std::size_t i);
void set_defect(PointGraph& graph, std::size_t i);
void set_inpath(PointGraph& graph, std::size_t i);
void set_fluent(PointGraph& graph, std::size_t i);
void set_leaves(PointGraph& graph, std::size_t i);
void set_busier(PointGraph& graph, std::size_t i);
void set_switpt(PointGraph& graph, std::size_t i);

// Shortest path from -> to as point indices (from ... to); [to] when
// from = to, empty when to cannot be reached. Points flagged remove are
// entered only when allowRemoved is true. Equal heap keys expand the
// smaller point index first.
Path astar(const PointGraph& graph, std::size_t from, std::size_t to, bool allowRemoved);
// Sum of edge() over consecutive points; kUnreachable for an empty path.
double path_length(const PointGraph& graph, const Path& path);
// path_length of astar.
double astar_length(const PointGraph& graph, std::size_t from, std::size_t to, bool allowRemoved);
// True when every point is active (or there are none).
bool all_active(const PointGraph& graph);

}  // namespace mapf
