// The dispatcher's scene load (VyrDispatcher::initScene) on a generated
// site of 30 robots in 3 groups, 3 areas and 1,000 points per map: the first
// load into a dispatcher without robots, and a reload of the same site into
// one that holds them. Reported in milliseconds per load.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/log/core.hpp>

#include "scene/scene.h"
#include "support/site_builder.h"
#include "vyr_dispatcher.h"

namespace {

// Puts the generated site into the scene store once.
void loadSite() {
  static const bool loaded = [] {
    dispatcher_test::GridSite site;
    site.robots = 30;
    site.groups = 3;
    site.areas = 3;
    site.pointsPerMap = 1000;
    std::string error;
    if (!qlm::scene::Scene::Instance()->set(dispatcher_test::gridSiteArchive(site), error, false)) {
      throw std::runtime_error(error);
    }
    return true;
  }();
  (void)loaded;
}

void BM_SceneFirstLoad(benchmark::State& state) {
  loadSite();
  for (auto _ : state) {
    state.PauseTiming();
    auto dispatcher = std::make_unique<VyrDispatcher>();
    state.ResumeTiming();
    dispatcher->initScene();
    state.PauseTiming();
    if (dispatcher->m_robots.size() != 30) state.SkipWithError("the robots were not loaded");
    dispatcher.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SceneFirstLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SceneReload(benchmark::State& state) {
  loadSite();
  VyrDispatcher dispatcher;
  dispatcher.initScene();
  for (auto _ : state) dispatcher.initScene();
  if (dispatcher.m_topology.groups.size() != 3) state.SkipWithError("the groups were not loaded");
}
BENCHMARK(BM_SceneReload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
