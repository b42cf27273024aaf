// Looking robot orders up by id, as the dispatch pass does once or more per
// robot: the order table against a plain ordered map of the same orders.
// Every held id is looked up once per iteration in a shuffled order, from a
// copy of the id (as a robot holds its current order's id). "cold" walks
// through a buffer larger than the caches between look-ups, as the rest of
// a pass does between two of them. Reports the time per look-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orders/order_table.h"

namespace {

std::vector<std::string> orderIds(int count) {
  std::vector<std::string> ids;
  for (int k = 0; k < count / 2; ++k) {
    ids.push_back("bench-" + std::to_string(k) + "-load");
    ids.push_back("bench-" + std::to_string(k) + "-unload");
  }
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  return ids;
}

RobotOrder orderOf(const std::string& id) {
  RobotOrder order;
  order.id = id;
  order.priority = static_cast<int32_t>(id.size());
  return order;
}

// Touches `lines` cache lines of a buffer larger than the caches.
int64_t stir(std::vector<int64_t>& buffer, size_t& at, int lines) {
  int64_t sum = 0;
  for (int i = 0; i < lines; ++i) {
    at = (at + 4099 * 8) % buffer.size();
    sum += ++buffer[at];
  }
  return sum;
}

template <class Table>
void lookUps(benchmark::State& state, Table& table, const std::vector<std::string>& ids) {
  const int stirLines = static_cast<int>(state.range(1));
  std::vector<int64_t> buffer(stirLines > 0 ? (64u << 20) / sizeof(int64_t) : 1);
  size_t at = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      auto it = table.find(id);
      if (it != table.end()) sum += it->second.priority;
      if (stirLines > 0) sum += stir(buffer, at, stirLines);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}

void BM_MapFind(benchmark::State& state) {
  const auto ids = orderIds(static_cast<int>(state.range(0)));
  std::map<std::string, RobotOrder> table;
  for (const auto& id : ids) table.emplace(id, orderOf(id));
  lookUps(state, table, ids);
}

void BM_OrderTableFind(benchmark::State& state) {
  const auto ids = orderIds(static_cast<int>(state.range(0)));
  OrderTable table;
  for (const auto& id : ids) table.emplace(id, orderOf(id));
  lookUps(state, table, ids);
}

// {orders held, cache lines stirred between look-ups}
#define ORDER_SIZES ->Args({1000, 0})->Args({5000, 0})->Args({20000, 0})->Args({5000, 32})->Args({20000, 32})
BENCHMARK(BM_MapFind) ORDER_SIZES;
BENCHMARK(BM_OrderTableFind) ORDER_SIZES;

}  // namespace

BENCHMARK_MAIN();
