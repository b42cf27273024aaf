// The order interface's HTTP API under load, on loopback, with file logging
// at the levels of the shipped log.cfg (the console sink left out):
//  - POST /setOrder handed to an idle fake dispatcher: requests per second
//    and p50/p99 latency over 64 keep-alive connections, and over 200
//    (more connections than the server has workers);
//  - GET /orders through the route over 100,000 stored orders of 5 blocks
//    each, the query interval at its minimum (10 ms): the first page, a
//    deep page, a filtered page, and a page answered from the cache.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/params_server.h"
#include "support/core_test_support.h"
#include "support/fake_plugin.h"
#include "support/free_ports.h"
#include "support/host_setup.h"
#include "support/seeded_orders.h"
#include "support/temp_dir.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"
#include "vyr_order_adapter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOrders = 100000;
constexpr int kBlocksPerOrder = 5;
constexpr std::chrono::seconds kLoadTime{3};

// The shipped log.cfg without its console sink, writing into `folder`.
std::string fileLogConfig(const std::string& folder) {
  std::ifstream in(std::string(QLM_SOURCE_ROOT) + "/assets/runtime/log.cfg");
  std::stringstream out;
  std::string line;
  bool console = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') console = line == "[Sinks.Console]";
    if (console) continue;
    if (line.rfind("FileName=", 0) == 0) line = "FileName=\"" + folder + "/qlm_%Y%m%d_%H%M%S_%3N.log\"";
    if (line.rfind("Target=", 0) == 0) line = "Target=\"" + folder + "\"";
    out << line << "\n";
  }
  return out.str();
}

// The order interface as the host runs it, over a seeded orders.sqlite,
// with its HTTP API on a free port of 127.0.0.1 and an idle fake
// dispatcher. Made once per program.
class Server {
 public:
  Server() {
    const std::string ud = folder_.path() + "/";
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(ud);
    qlm::utils::filesystem::checkAndInitDir(ud + "resources/params");
    qlm::utils::filesystem::checkAndInitDir(ud + "resources/db");
    qlm::utils::filesystem::checkAndInitDir(ud + "log");
    qlm::ParamsServer::Instance()->init(ud + "resources/params", "robot.param");
    bench_support::seedOrders(ud + "resources/db/orders.sqlite", kOrders, kBlocksPerOrder);
    {
      std::ofstream(ud + "log.cfg") << fileLogConfig(ud + "log");
    }
    qlm::Logger::initFromConfig(ud + "log.cfg");

    vyr::http::Settings settings;
    settings.server.address = "127.0.0.1";
    settings.port = 0;
    order_test::useFreeTcpPorts();
    adapter_ = std::make_unique<VyrOrderAdapter>(settings);
    order_test::setUpLikeTheHost(*adapter_, "VyrOrderAdapter", lua_.get());
    dispatcher_.addService("setOrderList", 1, order_test::FakePlugin::Returns::Text);
    order_test::setUpLikeTheHost(dispatcher_, "VyrDispatcher", lua_.get());
    auto* interval = dynamic_cast<qlm::MutableParam<uint32_t>*>(adapter_->params().find("VyrOrderReqMinInterval"));
    std::string error;
    if (!interval || !interval->set(10u, error)) throw std::runtime_error("VyrOrderReqMinInterval cannot be set");
    adapter_->run();
    core_test::waitUntil([&] { return adapter_->httpPort() > 0; });
  }
  ~Server() {
    adapter_.reset();
    qlm::Logger::destroy();
  }

  int port() const { return adapter_->httpPort(); }
  order_test::FakePlugin& dispatcher() { return dispatcher_; }

 private:
  qlm_test::TempDir folder_;
  core_test::LuaState lua_;
  order_test::FakePlugin dispatcher_{"VyrDispatcher"};
  std::unique_ptr<VyrOrderAdapter> adapter_;
};

Server& server() {
  static Server s;
  return s;
}

std::unique_ptr<httplib::Client> client() {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", server().port());
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(60, 0);
  return c;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// Every connection posts orders one after another for kLoadTime.
void BM_SetOrder(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  server();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> errors{0};
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        auto http = client();
        const std::string prefix = R"({"id":"order-)" + std::to_string(c) + "-";
        for (size_t i = 0; !stop; ++i) {
          const std::string body = prefix + std::to_string(i) +
                                   R"(","blocks":[{"blockId":"b1","location":"AP12","operation":"JackLoad"}]})";
          const auto sent = Clock::now();
          auto res = http->Post("/setOrder", body, "application/json");
          const auto took = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
          if (!res || res->status != 200) ++errors;
          latencies[c].push_back(took);
        }
      });
    }
    std::this_thread::sleep_for(kLoadTime);
    stop = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    size_t starved = 0;
    for (auto& l : latencies) starved += l.size() <= 1;
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["max_us"] = all.empty() ? 0 : all.back();
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["starved_conns"] = static_cast<double>(starved);
    server().dispatcher().clearCalls();
  }
}

// One GET /orders per iteration, each after the query interval (timed:
// the request only), or, for `cached`, right after a query of the same key.
void runOrders(benchmark::State& state, const std::string& target, bool cached) {
  auto http = client();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
    if (cached) http->Get(target.c_str());  // the query that fills the cache
    const auto sent = Clock::now();
    auto res = http->Get(target.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : "no reply");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
}

void BM_OrdersFirstPage(benchmark::State& state) { runOrders(state, "/orders", false); }
void BM_OrdersDeepPage(benchmark::State& state) {
  runOrders(state, "/orders?page=" + std::to_string(kOrders / 20 - 1), false);
}
void BM_OrdersFilteredPage(benchmark::State& state) {
  runOrders(state,
            "/orders?where=" + httplib::detail::encode_query_param(
                                   R"({"relation":"AND","predicates":[["state","EQ","RUNNING"],["vehicle","LIKE","AGV-1%"]]})"),
            false);
}
void BM_OrdersCachedPage(benchmark::State& state) { runOrders(state, "/orders?page=7", true); }

}  // namespace

BENCHMARK(BM_SetOrder)->Arg(64)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdersFirstPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_OrdersDeepPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_OrdersFilteredPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_OrdersCachedPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK_MAIN();
