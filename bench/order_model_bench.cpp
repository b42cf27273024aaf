// 1,000 orders of 5 blocks each, built through the order manager and driven
// through their state changes on a real orders.sqlite, as the dispatch pass
// does it (every change is written through at once). Reports the orders
// built per second and the time of one state change with its write, both
// in wall-clock time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/log/core.hpp>

#include "orders/order_manager.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/filesystem.h"

using nlohmann::json;

namespace {

constexpr int kOrders = 1000;
constexpr int kBlocksPerOrder = 5;
// Per order: RUNNING, then RUNNING and FINISHED for each block, then FINISHED.
constexpr int kChangesPerOrder = 2 + 2 * kBlocksPerOrder;

// The user-data directory in a temporary folder, made before the storage
// singleton opens orders.sqlite in it and removed after it closed the file.
class UserData {
 public:
  static void ensure() { static UserData dir; }

 private:
  UserData() {
    std::string pattern = (std::filesystem::temp_directory_path() / "order-model-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_);
    boost::log::core::get()->set_logging_enabled(false);  // measure the model and its writes, not log lines
  }
  ~UserData() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

json request(int n) {
  json blocks = json::array();
  for (int b = 0; b < kBlocksPerOrder; ++b)
    blocks.push_back({{"blockId", "b" + std::to_string(b)},
                      {"location", "LM" + std::to_string(n % 100 + b)},
                      {"operation", b == kBlocksPerOrder - 1 ? "JackUnload" : "Wait"},
                      {"operation_args", {{"recognize", true}}}});
  return {{"id", "order-" + std::to_string(n)}, {"vehicle", "AMR-" + std::to_string(n % 20)}, {"priority", n % 3},
          {"externalId", "ext-" + std::to_string(n)}, {"complete", true}, {"blocks", std::move(blocks)}};
}

void buildOrders(OrderManager& manager) {
  for (int n = 0; n < kOrders; ++n) {
    json r = request(n);
    manager.addOrder(r, ChargeType::NORMAL);
  }
}

void BM_BuildOrders(benchmark::State& state) {
  UserData::ensure();
  for (auto _ : state) {
    state.PauseTiming();
    qlm::utils::db::dispatcherStorage().clear();
    auto manager = std::make_unique<OrderManager>();
    state.ResumeTiming();
    buildOrders(*manager);
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["orders_per_second"] =
      benchmark::Counter(static_cast<double>(kOrders) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_StateChanges(benchmark::State& state) {
  UserData::ensure();
  for (auto _ : state) {
    state.PauseTiming();
    qlm::utils::db::dispatcherStorage().clear();
    auto manager = std::make_unique<OrderManager>();
    buildOrders(*manager);
    state.ResumeTiming();
    for (auto& entry : manager->orders) {
      RobotOrder& order = entry.second;
      order.syncOrderState(ORDERSTATE::RUNNING);
      for (order.currentBlockIndex = 0; order.currentBlockIndex < kBlocksPerOrder; ++order.currentBlockIndex) {
        order.syncBlockState(ORDERSTATE::RUNNING);
        order.syncBlockState(ORDERSTATE::FINISHED);
      }
      order.syncOrderState(ORDERSTATE::FINISHED);
    }
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  // Seconds per state change (order or block), its write included.
  state.counters["time_per_state_change"] =
      benchmark::Counter(static_cast<double>(kOrders) * kChangesPerOrder * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Wall-clock time: the pass waits for each write to reach the disk.
BENCHMARK(BM_BuildOrders)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StateChanges)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
