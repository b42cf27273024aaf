// qlm's resident memory under hostile peers, against the real qlm with the
// default scripts and the order interface (QLM_BENCH_FLEET=1 adds the
// dispatcher, the robot link and the six simulated robots, for a larger
// status document). The figures, in MiB above qlm's idle figure, are the peak while
//  - four clients upload 600 MiB scenes at once with their length declared
//    (refused before the body is read);
//  - four clients upload 600 MiB scenes at once in chunks (read until the
//    upload limit or the body budget stops them);
//  - four clients post 600 MiB to a path no route serves, in chunks;
//  - 100 WebSocket clients subscribe to the status push every 50 ms and
//    never read (each is closed once its unsent data passes the limit);
// and what stays above idle once they are gone.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/frame_client.h"
#include "support/qlm_install.h"
#include "support/ws_client.h"

namespace {

constexpr size_t kUpload = size_t(600) << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// Resident bytes of a process.
size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The largest resident figure of `pid` while `load` runs, sampled every
// 20 ms.
size_t peakDuring(pid_t pid, const std::function<void()>& load) {
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{residentBytes(pid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  load();
  done = true;
  sampler.join();
  return std::max(peak.load(), residentBytes(pid));
}

// One upload of kUpload bytes: the head, then the body until it is all
// sent or the server stops taking it.
void upload(int port, const std::string& path, bool chunked) {
  qlm_test::FrameClient client(static_cast<uint16_t>(port));
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/zip\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n";
  if (!client.send(std::vector<uint8_t>(head.begin(), head.end()))) return;
  const std::vector<uint8_t> piece(1 << 20, 'z');
  char sizeLine[32];
  const int sizeLength = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
  for (size_t sent = 0; sent < kUpload; sent += piece.size()) {
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 20000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
    if (chunked && !client.send(std::vector<uint8_t>(sizeLine, sizeLine + sizeLength))) return;
    if (!client.send(piece)) return;
    if (chunked && !client.send(std::vector<uint8_t>{'\r', '\n'})) return;
  }
  if (chunked) client.send(std::vector<uint8_t>{'0', '\r', '\n', '\r', '\n'});
  client.waitClosed(std::chrono::seconds(30));
}

void fourUploads(int port, const std::string& path, bool chunked) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([=] { upload(port, path, chunked); });
  for (auto& c : clients) c.join();
}

void BM_HostilePeersMemory(benchmark::State& state) {
  for (auto _ : state) {
    host_test::InstallTree tree;
    order_test::installDefaults(tree);
    const char* fleetVariable = std::getenv("QLM_BENCH_FLEET");
    const bool fleet = fleetVariable && std::string(fleetVariable) == "1";
    if (fleet) order_test::addPlugins(tree, {"VyrRobotAdapter", "VyrSimRobot", "VyrDispatcher"});
    const order_test::Rows ports = order_test::movePorts(tree);
    order_test::storeParams(tree.userData("resources/params/robot.param"), {{"VyrWSProcessingDataFreq", "50"}});
    const int httpPort = std::stoi(ports.at("VyrHTTPServerPort"));
    const int wsPort = std::stoi(ports.at("VyrWebSocketServerPort"));
    // A quiet log: the figures are about the servers, not the console.
    qlm_test::writeText(tree.path("log.cfg"), "[Core]\nFilter=\"%Severity% >= warning\"\n"
                                              "[Sinks.Console]\nDestination=ColorConsole\nAutoFlush=true\n");
    std::vector<std::string> args{tree.userDataOption()};
    if (fleet) args.push_back("--simulation=true");
    auto qlm = host_test::startQlm(tree, args);
    httplib::Client client("127.0.0.1", httpPort);
    if (!host_test::waitUntil([&] { return static_cast<bool>(client.Get("/ping")); }, std::chrono::seconds(60))) {
      state.SkipWithError("qlm did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the fleet settles
    const pid_t pid = qlm->pid();
    const size_t idle = residentBytes(pid);
    const auto above = [idle](size_t bytes) { return bytes > idle ? (bytes - idle) / kMiB : 0.0; };

    state.counters["idle_MiB"] = idle / kMiB;
    state.counters["declared_uploads_MiB"] =
        above(peakDuring(pid, [&] { fourUploads(httpPort, "/uploadScene", false); }));
    state.counters["chunked_uploads_MiB"] =
        above(peakDuring(pid, [&] { fourUploads(httpPort, "/uploadScene", true); }));
    state.counters["unrouted_uploads_MiB"] =
        above(peakDuring(pid, [&] { fourUploads(httpPort, "/nowhere", true); }));

    std::vector<int> silent;
    state.counters["silent_ws_MiB"] = above(peakDuring(pid, [&] {
      for (int i = 0; i < 100; ++i) silent.push_back(order_test::openSilentClient(wsPort, "/robotsStatus"));
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }));
    for (int s : silent) {
      if (s >= 0) ::close(s);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["after_MiB"] = above(residentBytes(pid));
    state.counters["alive"] = qlm->running() && client.Get("/ping") ? 1 : 0;
    qlm->signal(SIGINT);
    qlm->wait();
  }
}

BENCHMARK(BM_HostilePeersMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
