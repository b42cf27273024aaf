// One pass of the bin monitor's worker over 500 bins of one monitor, without
// its 500 ms pause: the two one-item Modbus reads per bin (against a
// libmodbus slave on 127.0.0.1), the two single-row SQLite updates per bin
// (each its own transaction on a table of 500 rows), and both together as
// the worker runs them. The counters give the wall time per bin; the
// SQLite side is dominated by one synced commit per update.
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "modbus/modbustcp.h"
#include "support/modbus_test_server.h"
#include "support/scene_builder.h"
#include "support/temp_dir.h"
#include "utils/filesystem.h"
#include "vyr_binmonitor.h"

namespace {

constexpr int kBins = 500;

using device_test::ModbusTestServer;

// The slave, the plug-in with a table of 500 bins, and one monitor record
// connected to the slave with those bins (holding registers 2k and 2k+1).
class Site {
 public:
  Site() : server_({{0, 1}, {0, 1}, {0, 2 * kBins}, {0, 1}}) {
    boost::log::core::get()->set_logging_enabled(false);
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path());
    if (!server_.start()) throw std::runtime_error(server_.error());
    for (int k = 0; k < 2 * kBins; ++k) {
      server_.setRegister(ModbusTestServer::Table::HoldingRegisters, static_cast<uint16_t>(k), k % 9);
    }
    monitor_._funcode = 3;
    monitor_.client = std::make_unique<modbustcp>();
    monitor_.client->ip = "127.0.0.1";
    monitor_.client->port = server_.port();
    if (!monitor_.client->modbus_connect()) throw std::runtime_error("cannot connect to the slave");
    for (int k = 0; k < kBins; ++k) {
      monitor_.bins.push_back({"\"bin-" + std::to_string(k) + "\"", "\"area\"", static_cast<uint16_t>(2 * k),
                               static_cast<uint16_t>(2 * k + 1)});
    }
    // The plug-in's own table holds the same 500 bins, from a scene.
    nlohmann::json binjson = nlohmann::json::array();
    for (int k = 0; k < kBins; ++k) {
      binjson.push_back({{"binname", "bin-" + std::to_string(k)}, {"binareaname", "area"}, {"binaddress", 2 * k},
                         {"binholderaddress", 2 * k + 1}});
    }
    std::string error;
    if (!device_test::SceneBuilder()
             .binMonitor("bench", {device_test::textProperty("binjson", binjson.dump())})
             .apply(error)) {
      throw std::runtime_error(error);
    }
    plugin_ = std::make_unique<VyrBinmonitor>();
    plugin_->get_binmonitor_info();
    db_ = std::make_unique<SmartDB>(plugin_->dbPath() + ".bench");
    for (const auto& b : monitor_.bins) {
      db_->excecute("insert into binonmonitor values(?, 0, 0, 'goodsId', 'ambrel', ?)", {b.binName, b.areaName});
    }
  }

  VyrBinmonitor& plugin() { return *plugin_; }
  SmartDB& db() { return *db_; }
  VyrBinmonitor::binMonitor& monitor() { return monitor_; }

 private:
  qlm_test::TempDir dir_;
  ModbusTestServer server_;
  VyrBinmonitor::binMonitor monitor_;
  std::unique_ptr<VyrBinmonitor> plugin_;
  std::unique_ptr<SmartDB> db_;
};

Site& site() {
  static Site s;
  return s;
}

void perBin(benchmark::State& state) {
  state.counters["per_bin"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBins, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The Modbus side of a pass: two one-item register reads per bin.
void BM_PassModbusReads(benchmark::State& state) {
  auto& monitor = site().monitor();
  uint16_t value = 0;
  for (auto _ : state) {
    for (const auto& b : monitor.bins) {
      monitor.client->modbus_read_holding_registers(b.binAddress, 1, &value);
      monitor.client->modbus_read_holding_registers(b.binHolderAddress, 1, &value);
    }
  }
  benchmark::DoNotOptimize(value);
  perBin(state);
}
BENCHMARK(BM_PassModbusReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SQLite side of a pass: two single-row updates per bin by its name.
void BM_PassSqliteUpdates(benchmark::State& state) {
  auto& monitor = site().monitor();
  auto& db = site().db();
  int32_t value = 0;
  for (auto _ : state) {
    for (const auto& b : monitor.bins) {
      db.excecute("update binonmonitor set binstatus = ? where binname = ?", {++value % 2, b.binName});
      db.excecute("update binonmonitor set holder = ? where binname = ?", {value % 9, b.binName});
    }
  }
  perBin(state);
}
BENCHMARK(BM_PassSqliteUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole pass as the worker runs it: read and store each bin.
void BM_PassWhole(benchmark::State& state) {
  auto& monitor = site().monitor();
  auto& plugin = site().plugin();
  for (auto _ : state) {
    for (const auto& b : monitor.bins) plugin.updateBin(monitor, b);
  }
  perBin(state);
}
BENCHMARK(BM_PassWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
