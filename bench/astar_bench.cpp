// Topological A* (with and without its result cache), locating a robot on
// the network, and the memory of a topology, on generated grids of about
// 1,000 and 10,000 landmarks with two-way straight edges of 1 m and on the
// demo site. In the same run it times references on the same graph:
//   BM_AStarUncached  reference_us: the Boost Graph Library's astar_search
//                     with the same edge costs and a Euclidean heuristic;
//                     ratio: our time / the reference's
//   BM_LocateOnPath   bruteforce_us: a plain nearest-segment scan of every
//                     curve; ratio: our time / the scan's
//   BM_TopologyMemory heap_MB: heap held by the built topology (tables,
//                     curves, indexes) with one robot; robot_MB: what each
//                     further robot adds (its own cost map and landmarks);
//                     samples, curves, landmarks
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>
#include <boost/log/core.hpp>

#include "planning/astar_topology.h"
#include "planning/topology_input.h"
#include "site_maps.h"

namespace {

using qlm::algorithm::AstarTopology;
using qlm::algorithm::CubicBezier;
using qlm::algorithm::MapInput;
using qlm::algorithm::MapTables;
using qlm::algorithm::Point;
using qlm::algorithm::Pose;
using qlm::algorithm::SampleBudget;
using qlm::algorithm::TopoGraph;
using qlm::algorithm::TopoPos;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Loads maps (area, map) into group "G" for robot "R1" as a scene load.
void load(AstarTopology& topo, const std::vector<std::pair<std::string, MapInput>>& maps) {
  topo.clear();
  SampleBudget budget;
  for (const auto& [area, map] : maps) {
    MapTables tables;
    std::string error;
    if (!qlm::algorithm::buildMapTables(area, map, tables, error, budget)) throw std::runtime_error(error);
    topo.insert("G", "R1", area, qlm::algorithm::mapBaseName(map.fileName), tables.paths, tables.landmarks,
                tables.bins);
  }
  topo.init();
}

struct Grid {
  int width = 0;
  int height = 0;
  AstarTopology topo;
  int32_t id(int col, int row) const { return row * width + col + 1; }
};

// One grid per landmark count, built once for all benchmarks.
Grid& grid(int landmarks) {
  static std::map<int, std::unique_ptr<Grid>> grids;
  auto& slot = grids[landmarks];
  if (slot) return *slot;
  slot = std::make_unique<Grid>();
  Grid& g = *slot;
  g.width = landmarks == 1000 ? 40 : 100;
  g.height = landmarks / g.width;
  load(g.topo, {{"A", qlm::algorithm::test::straightGrid(g.width, g.height)}});
  g.topo.seedNoise(1);
  return g;
}

// The reference: the group's base map as a graph of the Boost Graph Library.
class ReferenceSearch {
 public:
  explicit ReferenceSearch(const TopoGraph& topo) {
    for (const auto& [id, lm] : topo.landmarks) {
      index_[id] = points_.size();
      points_.push_back(Point{lm.x, lm.y});
    }
    graph_ = Graph(points_.size());
    for (const auto& [key, cost] : topo.baseMap) {
      boost::add_edge(index_.at(key.first), index_.at(key.second), cost.cost, graph_);
    }
  }

  // Length of the shortest path, -1 when there is none.
  double run(int32_t from, int32_t to) const {
    const size_t goal = index_.at(to);
    std::vector<size_t> predecessor(points_.size());
    std::vector<double> length(points_.size());
    try {
      boost::astar_search(graph_, index_.at(from), Heuristic{points_, points_[goal]},
                          boost::predecessor_map(predecessor.data()).distance_map(length.data()).visitor(Goal{goal}));
    } catch (const Found&) {
      return length[goal];
    }
    return -1.0;
  }

 private:
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                      boost::property<boost::edge_weight_t, double>>;
  struct Found {};
  struct Heuristic : boost::astar_heuristic<Graph, double> {
    Heuristic(const std::vector<Point>& points, Point goal) : points(&points), goal(goal) {}
    double operator()(size_t v) const { return qlm::algorithm::distance((*points)[v], goal); }
    const std::vector<Point>* points;
    Point goal;
  };
  struct Goal : boost::default_astar_visitor {
    explicit Goal(size_t goal) : goal(goal) {}
    void examine_vertex(size_t v, const Graph&) const {
      if (v == goal) throw Found{};
    }
    size_t goal;
  };

  std::map<int32_t, size_t> index_;
  std::vector<Point> points_;
  Graph graph_;
};

// From the first edge of one corner to the opposite corner.
double query(Grid& g, std::vector<int32_t>& out) {
  return g.topo.AStarAlgorithm("R1", TopoPos{g.id(0, 0), g.id(1, 0), 0.0}, g.id(g.width - 1, g.height - 1), out,
                               false);
}

void BM_AStarUncached(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  const ReferenceSearch reference(g.topo.groups.at("G"));
  std::vector<int32_t> out;
  double ours = 0.0;
  double theirs = 0.0;
  for (auto _ : state) {
    g.topo.groups.at("G").pathCache.clear();
    const auto t0 = Clock::now();
    const double cost = query(g, out);
    const auto t1 = Clock::now();
    const double best = reference.run(g.id(1, 0), g.id(g.width - 1, g.height - 1));
    const auto t2 = Clock::now();
    if (cost < 0 || best < 0) state.SkipWithError("no path");
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds(t0, t1));
    ours += seconds(t0, t1);
    theirs += seconds(t1, t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["expansions"] = g.topo.lastExpansions();
  state.counters["reference_us"] = theirs / n * 1e6;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_AStarUncached)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AStarCached(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  std::vector<int32_t> out;
  query(g, out);
  for (auto _ : state) {
    query(g, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AStarCached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The plain way: distance to every segment of every curve of the area; the
// nearest curve.
const CubicBezier* nearestSegmentScan(const TopoGraph& topo, const Point& p) {
  double best = 1e300;
  const CubicBezier* nearest = nullptr;
  for (const auto& [key, curve] : topo.paths) {
    const auto& pts = curve->points;
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      const double dx = pts[i + 1].x - pts[i].x;
      const double dy = pts[i + 1].y - pts[i].y;
      const double len2 = dx * dx + dy * dy;
      double t = len2 > 0 ? ((p.x - pts[i].x) * dx + (p.y - pts[i].y) * dy) / len2 : 0.0;
      t = std::min(1.0, std::max(0.0, t));
      const double d = std::hypot(pts[i].x + t * dx - p.x, pts[i].y + t * dy - p.y);
      if (d < best) {
        best = d;
        nearest = curve.get();
      }
    }
  }
  return nearest;
}

// Robots on the grid: on edges, beside them and between them, any heading.
std::vector<Pose> robotPoses(const Grid& g) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> x(0, g.width - 1);
  std::uniform_real_distribution<double> y(0, g.height - 1);
  std::uniform_real_distribution<double> theta(-M_PI, M_PI);
  std::vector<Pose> poses;
  for (int k = 0; k < 64; ++k) {
    Pose p{x(rng), y(rng), theta(rng)};
    if (k % 2 == 0) p.y = std::round(p.y) + (k % 4 == 0 ? 0.0 : 0.05);  // on or beside a row's edges
    poses.push_back(p);
  }
  return poses;
}

void BM_LocateOnPath(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  const std::vector<Pose> poses = robotPoses(g);
  const TopoGraph& topo = g.topo.groups.at("G");
  const auto s0 = Clock::now();
  for (const Pose& p : poses) benchmark::DoNotOptimize(nearestSegmentScan(topo, Point{p.x, p.y}));
  const double scan = seconds(s0, Clock::now()) / static_cast<double>(poses.size());

  std::vector<TopoPos> out;
  size_t k = 0;
  double ours = 0.0;
  for (auto _ : state) {
    const Pose& pose = poses[k++ % poses.size()];
    const auto t0 = Clock::now();
    g.topo.locateOnPath("R1", pose, "A", out);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds(t0, t1));
    ours += seconds(t0, t1);
  }
  state.counters["bruteforce_us"] = scan * 1e6;
  state.counters["ratio"] = ours / static_cast<double>(state.iterations()) / scan;
}
BENCHMARK(BM_LocateOnPath)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// range(0): 0 the demo site, else a grid of that many landmarks.
void BM_TopologyMemory(benchmark::State& state) {
  std::vector<std::pair<std::string, MapInput>> maps;
  if (state.range(0) == 0) {
    maps = {{"Floor1", qlm::algorithm::test::demoFloor(1)}, {"Floor2", qlm::algorithm::test::demoFloor(2)}};
  } else {
    const int width = state.range(0) == 1000 ? 40 : 100;
    maps = {{"A", qlm::algorithm::test::straightGrid(width, static_cast<int>(state.range(0)) / width)}};
  }
  double heap = 0.0;
  double robot = 0.0;
  double samples = 0.0;
  double curves = 0.0;
  double landmarks = 0.0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = heapInUse();
    auto topo = std::make_unique<AstarTopology>();
    load(*topo, maps);
    heap = static_cast<double>(heapInUse() - before);
    const size_t oneRobot = heapInUse();
    constexpr int kMoreRobots = 4;
    for (int r = 2; r < 2 + kMoreRobots; ++r) topo->insertRobot("G", "R" + std::to_string(r));
    topo->resetRobotMaps();
    robot = static_cast<double>(heapInUse() - oneRobot) / kMoreRobots;
    const TopoGraph& g = topo->groups.at("G");
    samples = 0;
    for (const auto& entry : g.paths) samples += static_cast<double>(entry.second->points.size());
    curves = static_cast<double>(g.paths.size());
    landmarks = static_cast<double>(g.landmarks.size());
  }
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["robot_MB"] = robot / 1e6;
  state.counters["samples"] = samples;
  state.counters["curves"] = curves;
  state.counters["landmarks"] = landmarks;
  state.counters["bytes_per_sample"] = heap / samples;
}
BENCHMARK(BM_TopologyMemory)->Arg(0)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The topology logs every inserted map and region; keep the output to the figures.
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
