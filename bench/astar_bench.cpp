// Topological A* (with and without its result cache) and locating a robot on
// the network, on generated square-ish grids of about 1,000 and 10,000
// landmarks with two-way straight edges of 1 m.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include <boost/log/core.hpp>

#include "planning/astar_topology.h"
#include "planning/topology_input.h"

namespace {

using qlm::algorithm::AstarTopology;
using qlm::algorithm::CurveInput;
using qlm::algorithm::MapInput;
using qlm::algorithm::MapTables;
using qlm::algorithm::Point;
using qlm::algorithm::PointInput;
using qlm::algorithm::TopoPos;

struct Grid {
  int width;
  int height;
  AstarTopology topo;
  int32_t id(int col, int row) const { return row * width + col + 1; }
};

std::string pointName(int32_t id) { return "LM" + std::to_string(id); }

void link(MapInput& map, const Grid& g, int c0, int r0, int c1, int r1) {
  CurveInput c;
  c.className = "StraightPath";
  c.startName = pointName(g.id(c0, r0));
  c.endName = pointName(g.id(c1, r1));
  c.name = c.startName + "-" + c.endName;
  c.start = Point{static_cast<double>(c0), static_cast<double>(r0)};
  c.end = Point{static_cast<double>(c1), static_cast<double>(r1)};
  map.curves.push_back(c);
}

// One grid per landmark count, built once for all benchmarks.
Grid& grid(int landmarks) {
  static std::map<int, std::unique_ptr<Grid>> grids;
  auto& slot = grids[landmarks];
  if (slot) return *slot;
  slot = std::make_unique<Grid>();
  Grid& g = *slot;
  g.width = landmarks == 1000 ? 40 : 100;
  g.height = landmarks / g.width;
  MapInput map;
  map.fileName = "grid.smap";
  for (int r = 0; r < g.height; ++r) {
    for (int c = 0; c < g.width; ++c) {
      map.points.push_back(PointInput{pointName(g.id(c, r)), "", Point{double(c), double(r)}, 0.0, false});
      if (c + 1 < g.width) {
        link(map, g, c, r, c + 1, r);
        link(map, g, c + 1, r, c, r);
      }
      if (r + 1 < g.height) {
        link(map, g, c, r, c, r + 1);
        link(map, g, c, r + 1, c, r);
      }
    }
  }
  MapTables tables;
  std::string error;
  qlm::algorithm::buildMapTables("A", map, tables, error);
  g.topo.insert("G", "R1", "A", "grid", tables.paths, tables.landmarks, tables.bins);
  g.topo.init();
  g.topo.seedNoise(1);
  return g;
}

// From the first edge of one corner to the opposite corner.
void query(Grid& g, std::vector<int32_t>& out, benchmark::State& state) {
  const double cost = g.topo.AStarAlgorithm("R1", TopoPos{g.id(0, 0), g.id(1, 0), 0.0},
                                            g.id(g.width - 1, g.height - 1), out, false);
  if (cost < 0) state.SkipWithError("no path");
}

void BM_AStarUncached(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  std::vector<int32_t> out;
  for (auto _ : state) {
    g.topo.groups.at("G").pathCache.clear();
    query(g, out, state);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["expansions"] = g.topo.lastExpansions();
}
BENCHMARK(BM_AStarUncached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_AStarCached(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  std::vector<int32_t> out;
  query(g, out, state);
  for (auto _ : state) {
    query(g, out, state);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AStarCached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_LocateOnPath(benchmark::State& state) {
  Grid& g = grid(static_cast<int>(state.range(0)));
  std::vector<TopoPos> out;
  const qlm::algorithm::Pose pose{g.width / 2 + 0.3, g.height / 2.0, 0.0};
  for (auto _ : state) {
    g.topo.locateOnPath("R1", pose, "A", out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LocateOnPath)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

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
