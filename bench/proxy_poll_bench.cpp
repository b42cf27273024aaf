// The device proxy polling a site of 50 field devices, each a libmodbus
// server on 127.0.0.1 carrying one door and one bin monitor of four bins
// (the first also a Modbus lift), while one device has vanished (its
// server gone: every connection pass retries it). Measured over the run:
//  - the device thread's period (connection and status pass, then 250 ms),
//    from the times the first device receives its door's status reads;
//  - the bin thread's period (bin pass, then 200 ms), from the times the
//    first device receives the first read of each bin pass;
//  - the CPU time of the proxy's two worker threads per wall-clock second;
//  - "CallDoor" to the open coil written on the device, and "CallLift" to
//    its return (a Modbus lift is written by the call itself).
// The bin pass stores every value read in the bin table (SQLite), as in
// production.
#include <pthread.h>
#include <time.h>

#include <boost/log/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using device_test::ModbusTestServer;
using device_test::SceneBuilder;
using nlohmann::json;
using Table = ModbusTestServer::Table;

constexpr int kDevices = 50;
constexpr int kVanished = kDevices - 1;
constexpr int kBinsPerMonitor = 4;
constexpr int kSamples = 40;
constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kWriteCoil = 5;
constexpr auto kGapBetweenPasses = std::chrono::milliseconds(50);

// The proxy with its worker threads' CPU clocks open to the benchmark.
class BenchProxy : public proxy_test::ProxyUnderTest {
 public:
  // CPU seconds the device and bin threads have used so far.
  double workerCpuSeconds() {
    return cpuSeconds(deviceThread_.native_handle()) + cpuSeconds(binThread_.native_handle());
  }

 private:
  static double cpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0;
  double p99 = 0;
  size_t n = 0;
};

Figures percentiles(std::vector<double> values) {
  Figures f;
  f.n = values.size();
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]; };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  return f;
}

void print(const char* what, const Figures& f, const char* against) {
  std::printf("%-34s p50 %8.1f ms   p99 %8.1f ms   (n = %zu)%s\n", what, f.p50, f.p99, f.n, against);
}

// Periods between the starts of the passes seen by one server: a request of
// `function` more than kGapBetweenPasses after the one before it starts a
// pass.
std::vector<double> passPeriods(const ModbusTestServer& server, uint8_t function, Clock::time_point from,
                                Clock::time_point to) {
  std::vector<Clock::time_point> starts;
  Clock::time_point last{};
  for (const auto& r : server.requests()) {
    if (r.function() != function || r.at < from || r.at > to) continue;
    if (starts.empty() || r.at - last > kGapBetweenPasses) starts.push_back(r.at);
    last = r.at;
  }
  std::vector<double> periods;
  for (size_t i = 1; i < starts.size(); ++i) periods.push_back(ms(starts[i] - starts[i - 1]));
  return periods;
}

// The time the server received its latest coil write, if it came after
// `after`.
bool coilWrittenAfter(const ModbusTestServer& server, Clock::time_point after, Clock::time_point& at) {
  const auto requests = server.requests();
  for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
    if (r->function() == kWriteCoil && r->at >= after) {
      at = r->at;
      return true;
    }
  }
  return false;
}

int runBench() {
  boost::log::core::get()->set_logging_enabled(false);
  proxy_test::userDataDir();

  std::vector<std::unique_ptr<ModbusTestServer>> servers;
  std::vector<proxy_test::ModelDevice> devices;
  SceneBuilder scene;
  for (int k = 0; k < kDevices; ++k) {
    servers.push_back(std::make_unique<ModbusTestServer>(proxy_test::deviceTables()));
    if (!servers.back()->start()) throw std::runtime_error(servers.back()->error());
    const std::string name = "dev-" + std::to_string(k);
    devices.push_back({name, servers.back()->port()});
    json bins = json::array();
    for (int b = 0; b < kBinsPerMonitor; ++b) {
      bins.push_back(proxy_test::binEntry("bin-" + std::to_string(k) + "-" + std::to_string(b), "area", 16 + 2 * b,
                                          17 + 2 * b));
    }
    scene.door("D" + std::to_string(k), proxy_test::modbusDoor(name));
    scene.binMonitor("M" + std::to_string(k), proxy_test::binMonitorProperties(name, 3, bins));
  }
  scene.lift("L0", proxy_test::modbusLift("dev-0", {{"A5", "5"}}, true));

  std::string error;
  if (!proxy_test::setProxyModel(devices, error) || !scene.apply(error)) throw std::runtime_error(error);
  core_test::LuaState lua;
  proxy_test::Caller caller;
  BenchProxy proxy;
  core_test::setUpPlugin(proxy, "VyrProxy", lua.get());
  core_test::setUpPlugin(caller, "VyrDispatcher", lua.get());
  if (!proxy.reloadIfChanged()) throw std::runtime_error("the proxy did not load the site");
  if (!qlm_test::waitUntil([&] {
        for (const auto& dev : proxy._devices) {
          if (!dev->connected.load()) return false;
        }
        return true;
      })) {
    throw std::runtime_error("the devices did not connect");
  }

  servers[kVanished]->stop();
  const Clock::time_point from = Clock::now();
  const double cpuFrom = proxy.workerCpuSeconds();

  std::vector<double> doorLatencies;
  for (int i = 0; i < kSamples; ++i) {
    ModbusTestServer& server = *servers[i % kVanished];
    server.setBit(Table::Coils, 16, false);
    const Clock::time_point called = Clock::now();
    caller.callDoor("D" + std::to_string(i % kVanished), 1);
    Clock::time_point written{};
    if (!qlm_test::waitUntil([&] { return coilWrittenAfter(server, called, written); })) {
      throw std::runtime_error("a door was not opened");
    }
    doorLatencies.push_back(ms(written - called));
  }
  std::vector<double> liftLatencies;
  for (int i = 0; i < kSamples; ++i) {
    const Clock::time_point called = Clock::now();
    caller.callLift("L0", "A5");
    liftLatencies.push_back(ms(Clock::now() - called));
    // Calls spread over the pass, as a dispatcher's would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
  }

  const Clock::time_point to = Clock::now();
  const double cpu = proxy.workerCpuSeconds() - cpuFrom;
  const double wall = std::chrono::duration<double>(to - from).count();

  std::printf("device proxy, %d devices (1 vanished), each a door and a monitor of %d bins; %.1f s measured\n",
              kDevices, kBinsPerMonitor, wall);
  print("device-thread period", percentiles(passPeriods(*servers[0], kReadCoils, from, to)), "   against 250 ms");
  print("bin-pass period", percentiles(passPeriods(*servers[0], kReadHoldingRegisters, from, to)),
        "   against 200 ms");
  std::printf("%-34s %.1f %% of one core (device and bin threads)\n", "proxy CPU share", 100.0 * cpu / wall);
  print("CallDoor to open coil written", percentiles(doorLatencies), "");
  print("CallLift (Modbus lift) return", percentiles(liftLatencies), "");
  return 0;
}

}  // namespace

int main() {
  try {
    return runBench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_poll_bench: %s\n", e.what());
    return 1;
  }
}
