// One page of 20 orders, each with its blocks, from an orders.sqlite of
// 100,000 orders of 5 blocks each: the first page, a page deep in the
// list, and a page filtered by a where clause.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/log/core.hpp>

#include "storekeep/dispatcher_storage.h"

namespace {

constexpr int kOrders = 100000;
constexpr int kBlocksPerOrder = 5;

// The seeded database, made once for all benchmarks of this program.
class SeededDatabase {
 public:
  SeededDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "order-query-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string path = dir_ + "/orders.sqlite";
    qlm::utils::db::DispatcherStorage::openAt(path);  // creates the tables
    seed(path);
    storage_ = qlm::utils::db::DispatcherStorage::openAt(path);
  }
  ~SeededDatabase() {
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  qlm::utils::db::DispatcherStorage& storage() { return *storage_; }

 private:
  // Rows go in through one transaction on a connection of its own: saving
  // 600,000 rows one by one would take most of the run.
  static void seed(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement order(db,
                            "INSERT INTO \"Order\" VALUES (?, ?, '', 0, 0, ?, ?, 0, 'b0,b1,b2,b3,b4', 0, ?, "
                            "'LM1,LM2', 'group', 0, '', ?, 0, ?)");
    SQLite::Statement block(db,
                            "INSERT INTO \"Block\" VALUES (?, ?, 'FINISHED', ?, 'JackLoad', '', '', '{}', '', "
                            "'', -1, ?)");
    const char* states[] = {"RUNNING", "FINISHED", "STOPPED", "WAITING"};
    for (int i = 0; i < kOrders; ++i) {
      const std::string id = "order-" + std::to_string(i);
      order.bind(1, id);
      order.bind(2, states[i % 4]);
      order.bind(3, static_cast<int64_t>(1700000000 + i));
      order.bind(4, static_cast<int64_t>(1700000000 + i));
      order.bind(5, "AGV-" + std::to_string(i % 40));
      order.bind(6, "ext-" + id);
      order.bind(7, static_cast<int64_t>(1700000000 + i));
      order.exec();
      order.reset();
      for (int b = 0; b < kBlocksPerOrder; ++b) {
        block.bind(1, "b" + std::to_string(b));
        block.bind(2, id);
        block.bind(3, "LM" + std::to_string(b));
        block.bind(4, static_cast<int64_t>(1700000000 + i));
        block.exec();
        block.reset();
      }
    }
    tx.commit();
  }

  std::string dir_;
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
