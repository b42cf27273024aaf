// Bin lookups by name on a bin-monitor.sqlite of 2,000 bins, as the
// dispatcher asks them for every unload it decides on: a name not read
// before, a name read before, a name read before just after the storage
// wrote another bin's holder, and a bin polled again with the status it
// already holds.
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <memory>
#include <string>

#include "storekeep/bin_monitor_storage.h"
#include "support/temp_dir.h"

namespace {

using qlm::utils::db::BinMonitorStorage;

constexpr int kBins = 2000;

std::string binName(int k) { return "B" + std::to_string(k); }

class BinsFile {
 public:
  BinsFile() {
    boost::log::core::get()->set_logging_enabled(false);
    storage_ = BinMonitorStorage::openAt(dir_.path() + "/bin-monitor.sqlite");
    for (int k = 0; k < kBins; ++k) {
      qlm::utils::db::BinDO bin;
      bin.binname = binName(k);
      bin.binarea = "area" + std::to_string(k % 20);
      storage_->saveBinMonitorDO(bin);
    }
  }
  BinMonitorStorage& storage() { return *storage_; }

 private:
  qlm_test::TempDir dir_;
  std::unique_ptr<BinMonitorStorage> storage_;
};

BinMonitorStorage& bins() {
  static BinsFile file;
  return file.storage();
}

void BM_NameNotReadBefore(benchmark::State& state) {
  auto& storage = bins();
  int next = 0;
  for (auto _ : state) {
    // Absent names: each is read from the file once.
    auto bin = storage.getBin("N" + std::to_string(next++));
    benchmark::DoNotOptimize(bin);
  }
}

void BM_NameReadBefore(benchmark::State& state) {
  auto& storage = bins();
  for (int k = 0; k < 100; ++k) storage.getBin(binName(k));
  int next = 0;
  for (auto _ : state) {
    auto bin = storage.getBin(binName(next++ % 100));
    benchmark::DoNotOptimize(bin);
  }
}

// The written bin is not the one read: what the storage wrote itself does
// not make it read the others again.
void BM_NameReadBeforeAfterAnotherBinsWrite(benchmark::State& state) {
  auto& storage = bins();
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage.getBin(binName(1 + next % 100));
    storage.updateHolder(binName(0), next % 2);
    state.ResumeTiming();
    auto bin = storage.getBin(binName(1 + next % 100));
    benchmark::DoNotOptimize(bin);
    ++next;
  }
}

// A sensor polled again: status, connection, holder, connection, with the
// values the bin holds, then the dispatcher's lookup of the same bin.
void BM_UnchangedPollThenLookup(benchmark::State& state) {
  auto& storage = bins();
  int next = 0;
  for (auto _ : state) {
    const std::string name = binName(next++ % 100);
    storage.updateBinstatus(name, 0);
    storage.updateConnectionStatus(name, 0);
    storage.updateHolder(name, 0);
    storage.updateConnectionStatus(name, 0);
    auto bin = storage.getBin(name);
    benchmark::DoNotOptimize(bin);
  }
}

}  // namespace

BENCHMARK(BM_NameNotReadBefore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameReadBefore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameReadBeforeAfterAnotherBinsWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedPollThenLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
