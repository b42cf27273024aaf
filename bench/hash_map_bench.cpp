// Cost of the bucketed hash map's find and insert with model-parameter-like
// keys, single-threaded and with several reader threads at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "utils/any.h"
#include "utils/hash_map.h"

namespace {
using qlm::utils::globaldata::Any;
using Map = qlm::utils::hashmap::HashMap<std::string, Any>;

std::vector<std::string> makeKeys(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  // The trailing index keeps every key distinct while the device part cycles through 64 values: i
  // = 70 gives "chassis.device6.param70".
  for (size_t i = 0; i < count; ++i) keys.push_back("chassis.device" + std::to_string(i % 64) + ".param" + std::to_string(i));
  return keys;
}

// Must be at least the largest Arg of BM_Find, whose keys are a prefix of this same sequence;
// otherwise some lookups would miss.
constexpr size_t kMaxKeys = 10000;

// Filled once (thread-safe static initialisation) with every key.
Map& sharedMap() {
  // Never deleted, so the reference stays valid for all reader threads and later runs.
  static Map* map = [] {
    auto* m = new Map();
    const auto keys = makeKeys(kMaxKeys);
    for (size_t i = 0; i < keys.size(); ++i) m->insert(keys[i], Any(static_cast<double>(i)));
    return m;
  }();
  return *map;
}

void BM_Find(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  Map& map = sharedMap();
  const auto keys = makeKeys(count);
  Any out;
  // Staggers the readers' starting keys: thread 3 begins at index 21.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i % count], out));
    ++i;
  }
}
BENCHMARK(BM_Find)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4);

void BM_InsertReplace(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  Map map;
  const auto keys = makeKeys(count);
  const Any value(1.0);
  size_t i = 0;
  for (auto _ : state) {
    // Only the first count iterations add new keys; later ones insert keys already present.
    map.insert(keys[i % count], value);
    ++i;
  }
}
BENCHMARK(BM_InsertReplace)->Arg(1000)->Arg(10000);
}  // namespace

BENCHMARK_MAIN();
