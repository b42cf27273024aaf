// The status push as a site with 100 robots sees it: a feeder publishes the
// robots' status at 10 Hz, the plug-in rebuilds the document every 50 ms
// (its default) and 20 real WebSocket clients on 127.0.0.1 subscribe at the
// default 100 ms. Over 30 s the counters give the process's CPU share
// (percent of one core, clients included), the frames per second each
// client received, the document's size, the rebuild time and how long the
// rebuild held the document's writer lock.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/log/core.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/order_adapter_fixture.h"
#include "support/ws_client.h"

namespace {

constexpr int kRobots = 100;
constexpr int kClients = 20;
constexpr auto kRun = std::chrono::seconds(30);

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A robot as a real one reports: parameters, position, battery, error lists.
qlm::protocol::vyr::Message_RobotsStatus fleet(int tick) {
  std::vector<qlm::protocol::vyr::Message_RobotStatus> list;
  for (int i = 0; i < kRobots; ++i) {
    auto s = order_test::robot("AMR-" + std::to_string(i), "floor1",
                               {{"ip", "\"192.168.4." + std::to_string(i) + "\""},
                                {"model", "\"AMB-300\""},
                                {"version", "\"3.4.6\""},
                                {"emergency", "false"},
                                {"vx", std::to_string(0.01 * tick)},
                                {"odo", std::to_string(1000 + tick)},
                                {"network_delay", "3"}});
    s.mutable_localization()->set_x(i + 0.001 * tick);
    s.mutable_localization()->set_y(2.5 * i);
    s.mutable_localization()->set_confidence(0.97);
    s.mutable_battery()->set_percetage(0.75);
    s.mutable_moves_status()->set_closest_target("LM" + std::to_string(i));
    s.set_errors(R"([{"desc":"laser blocked","times":2,"52001":1700000000}])");
    s.set_connection_status(1);
    list.push_back(std::move(s));
  }
  return order_test::robots(list);
}

void BM_WsFanout(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  order_test::UserData userData;
  if (!userData.ready()) throw std::runtime_error(userData.error());
  order_test::useFreeTcpPorts();
  core_test::LuaState lua;
  auto adapter = std::make_unique<VyrOrderAdapter>();
  order_test::setUpLikeTheHost(*adapter, "VyrOrderAdapter", lua.get());
  order_test::Feeder feeder;
  order_test::setUpLikeTheHost(feeder, "Feeder", lua.get());
  feeder.wire(*adapter);
  auto* portParam = dynamic_cast<qlm::MutableParam<uint16_t>*>(adapter->params().find("VyrWebSocketServerPort"));
  const uint16_t port = static_cast<uint16_t>(std::stoi(order_test::freeTcpPorts()));
  std::string error;
  if (!portParam->set(port, error)) throw std::runtime_error(error);
  feeder.publish(fleet(0));
  adapter->run();

  for (auto _ : state) {
    if (!order_test::waitUntil([&] { return !adapter->robotsStatus().is_null(); }, std::chrono::seconds(10))) {
      state.SkipWithError("no document");
      break;
    }
    std::vector<std::unique_ptr<order_test::WsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<order_test::WsClient>(port, "/robotsStatus"));
      clients.back()->countOnly();
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    int64_t buildNs = 0, lockedNs = 0, maxLockedNs = 0, samples = 0;
    for (int tick = 1; std::chrono::steady_clock::now() - start < kRun; ++tick) {
      feeder.publish(fleet(tick));
      const auto times = adapter->robotsStatusTimes();
      buildNs += times.build.count();
      lockedNs += times.locked.count();
      maxLockedNs = std::max<int64_t>(maxLockedNs, times.locked.count());
      ++samples;
      std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    size_t frames = 0;
    for (const auto& c : clients) frames += c->count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / seconds;
    state.counters["frames_per_s_per_client"] = frames / seconds / kClients;
    state.counters["document_bytes"] = static_cast<double>(adapter->robotsStatusText()->size());
    state.counters["rebuild_ms"] = buildNs / 1e6 / samples;
    state.counters["writer_lock_us"] = lockedNs / 1e3 / samples;
    state.counters["writer_lock_max_us"] = maxLockedNs / 1e3;
  }
}

BENCHMARK(BM_WsFanout)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
