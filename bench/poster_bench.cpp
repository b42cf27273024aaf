// The poster's pass step (Poster::run) with 1,000 notifications under way to
// a local HTTP server that holds every answer for 2 s. The pass must never
// wait for the network: one run costs the same whether the server answers
// at once or not at all. Reports the first run (which hands all 1,000
// requests to the thread pool) as "first_run_ms", and the time of each
// later run while every request is still outstanding, in wall-clock time.
// Log lines are switched off: the figure is the poster's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/log/core.hpp>

#include "orders/poster.h"
#include "support/http_sink.h"
#include "support/wait_until.h"

using nlohmann::json;

namespace {

constexpr int kJobs = 1000;
constexpr auto kServerDelay = std::chrono::seconds(2);

void BM_PosterRunWithSlowServer(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  orders_test::HttpSink sink;
  sink.delayAnswers(kServerDelay);
  orders_test::HttpPostDevice device;
  device.name = "notify";
  device.port = sink.port();
  std::string error;
  if (!orders_test::setHttpPostModel({device}, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Poster& poster = Poster::instance();
  const json message = {{"id", "simple-order"}, {"state", "RUNNING"}, {"fromLoc", "A"}, {"toLoc", "B"}};
  for (int i = 0; i < kJobs; ++i) poster.submitPostJob("notify", message);

  const auto start = std::chrono::steady_clock::now();
  poster.run();
  const double firstRunMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  for (auto _ : state) poster.run();

  // Every job was still waiting for its answer while the runs were timed.
  size_t waiting = 0;
  for (const auto& job : poster.pendingJobs())
    waiting += job.second->getState() == actions::PostActionState::WaitingResult ? 1 : 0;
  state.counters["first_run_ms"] = firstRunMs;
  state.counters["jobs_waiting"] = static_cast<double>(waiting);

  // The server goes away; the remaining requests are refused and the jobs end.
  sink.stop();
  qlm_test::waitUntil(
      [&] {
        poster.run();
        return poster.pendingJobs().empty();
      },
      std::chrono::seconds(60));
  boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_PosterRunWithSlowServer)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
