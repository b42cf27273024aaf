// One page of 20 orders, each with its blocks, from an orders.sqlite of
// 100,000 orders of 5 blocks each: the first page, a page deep in the
// list, and a page filtered by a where clause.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/log/core.hpp>

#include "storekeep/dispatcher_storage.h"
#include "support/seeded_orders.h"
#include "support/temp_dir.h"

namespace {

constexpr int kOrders = 100000;
constexpr int kBlocksPerOrder = 5;

// The seeded database, made once for all benchmarks of this program.
class SeededDatabase {
 public:
  SeededDatabase() {
    const std::string path = dir_.path() + "/orders.sqlite";
    bench_support::seedOrders(path, kOrders, kBlocksPerOrder);
    storage_ = qlm::utils::db::DispatcherStorage::openAt(path);
  }
  ~SeededDatabase() { storage_.reset(); }
  qlm::utils::db::DispatcherStorage& storage() { return *storage_; }

 private:
  qlm_test::TempDir dir_;
  std::unique_ptr<qlm::utils::db::DispatcherStorage> storage_;
};

SeededDatabase& database() {
  static SeededDatabase db;
  return db;
}

void runQuery(benchmark::State& state, int32_t page, const std::string& where) {
  boost::log::core::get()->set_logging_enabled(false);  // measure the query, not the log lines
  auto& storage = database().storage();
  for (auto _ : state) {
    std::string reply = storage.selectOrder(page, 20, "createTime", "descending", where);
    if (reply.compare(0, 8, "{\"list\":") != 0) state.SkipWithError(reply.c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_FirstPageOf20(benchmark::State& state) { runQuery(state, 1, ""); }
void BM_DeepPageOf20(benchmark::State& state) { runQuery(state, kOrders / 20 - 1, ""); }
void BM_FilteredPageOf20(benchmark::State& state) {
  runQuery(state, 1, R"({"relation":"AND","predicates":[["state","EQ","RUNNING"],["vehicle","LIKE","AGV-1%"]]})");
}

}  // namespace

BENCHMARK(BM_FirstPageOf20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageOf20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredPageOf20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
