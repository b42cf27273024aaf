// The robot link with 100 real robots: 100 fake robots on their own
// 127.0.0.N addresses in a child process (so the CPU figures are the link's
// own), a scene of 100 real robots, warm connections.
//  - Command relay: a command list with one 3066 per robot, published as one
//    message and as 100 messages; the time from the publish call to the
//    frame's arrival at the fake robot (monotonic clock, shared by both
//    processes), p50 and p99.
//  - Status collection: every robot pushes a realistic status (about 2 KB of
//    internal_message) every 100 ms for 30 s; the link's CPU seconds per
//    wall second, publications per second, and the age of each status when
//    published (from the robot's push to the publication), p50 and p99.
// Logging is off: the figures are the link's work, not a console's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/robot_adapter_fixture.h"

namespace {

constexpr int kRobots = 100;
constexpr uint16_t kCommandPort = 19206;
constexpr auto kStatusRun = std::chrono::seconds(30);
constexpr int kRelayRounds = 20;

using Clock = std::chrono::steady_clock;

std::string idOf(int i) {
  char id[16];
  std::snprintf(id, sizeof(id), "R%03d", i);
  return id;
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ---- line protocol between the benchmark and the robots' process ----

bool writeLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool read(std::string& line) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A status as a robot reports it: about 2 KB of internal_message.
std::string pushBody(const std::string& id, int64_t pushedNs, int tick) {
  nlohmann::json params = nlohmann::json::array();
  for (const char* key : {"model", "version", "dsp_version", "robot_note", "model_md5", "controller_temp",
                          "controller_humi", "controller_voltage", "emergency", "soft_emc", "brake"}) {
    params.push_back({{"key", key}, {"string_value", "\"" + std::string(key) + "-value-0123456789\""}});
  }
  const nlohmann::json internal = {
      {"localization", {{"x", 12.5 + 0.01 * tick}, {"y", -3.25}, {"angle", 1.5707}, {"confidence", 0.97}}},
      {"moves_status",
       {{"closest_target", "LM12"}, {"task_status_package", {{"source_name", "LM11"}, {"target_name", "LM12"}}}}},
      {"battery", {{"percetage", 0.76}, {"charge_voltage", 48.2}, {"charge_current", 0.0}}},
      {"current_map", "floor1"},
      {"current_map_md5", "0123456789abcdef0123456789abcdef"},
      {"errors", R"([{"desc":"laser blocked at the front left corner","times":2,"52001":1700000000}])"},
      {"warnings", R"([{"desc":"battery below the charge threshold of the site","times":1,"54003":1700000100}])"},
      {"params", params}};
  const nlohmann::json message = {{"vehicle_id", id},     {"time", pushedNs},  {"vx", 0.5},
                                  {"vy", 0.0},            {"w", 0.01},         {"odo", 12345.6 + tick},
                                  {"today_odo", 321.5},   {"emergency", false}, {"model", "AMB-300"},
                                  {"version", "3.4.6.1"}, {"maps", nlohmann::json::array({"floor1", "floor2"})},
                                  {"internal_message", internal}};
  return message.dump();
}

// The robots' process: serves 100 fake robots, pushes their status every
// 100 ms and answers the benchmark's questions until it says "quit".
int runRobots(int fd) {
  raiseFileLimit();
  std::vector<std::unique_ptr<qlm_test::FakeRobot>> robots;
  std::string ips;
  for (int i = 0; i < kRobots; ++i) {
    robots.push_back(std::make_unique<qlm_test::FakeRobot>(std::vector<uint16_t>{kCommandPort, 19301}));
    ips += (i ? "," : "") + robots.back()->ip();
  }
  std::atomic<bool> running{true};
  std::thread pusher([&] {
    auto next = Clock::now();
    for (int tick = 0; running.load(); ++tick) {
      for (int i = 0; i < kRobots; ++i) robots[i]->push(pushBody(idOf(i), nowNs(), tick));
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  writeLine(fd, ips);
  LineReader in(fd);
  std::string line;
  while (in.read(line) && line != "quit") {
    if (line == "count") {
      size_t n = 0;
      for (const auto& r : robots) n += r->frames(kCommandPort).size();
      writeLine(fd, std::to_string(n));
    } else if (line == "arrivals") {
      // One line per robot: the arrival times of its command frames.
      for (const auto& r : robots) {
        std::string times;
        for (const auto& f : r->frames(kCommandPort))
          times += std::to_string(f.arrived.time_since_epoch() / std::chrono::nanoseconds(1)) + " ";
        writeLine(fd, times);
      }
    }
  }
  running.store(false);
  pusher.join();
  return 0;
}

int percentileIndex(size_t size, double p) {
  return static_cast<int>(std::min<double>(size - 1, std::max(0.0, p * (size - 1) + 0.5)));
}

double percentileMs(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return samples[percentileIndex(samples.size(), p)] / 1e6;
}

int robotsFd = -1;
pid_t robotsPid = -1;

// Reads the fleet status as the dispatcher would, keeping only what the
// figures need: when each publication came and the age of each status in
// it (the robot's push time travels in its "time" field).
class AgeSink : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setTopicCallBack<qlm::protocol::vyr::Message_RobotsStatus>(&AgeSink::received, this);
  }
  void run() override {}
  void received(google::protobuf::Message* message) {
    const int64_t now = nowNs();
    const auto* fleet = static_cast<const qlm::protocol::vyr::Message_RobotsStatus*>(message);
    std::lock_guard<std::mutex> lock(mutex_);
    ++publications_;
    if (!recording_) return;
    for (const auto& status : fleet->robots_status()) {
      const auto time = qlm_test::paramText(status, "time");
      if (time && !time->empty() && (*time)[0] != 'n') ages_.push_back(now - std::stoll(*time));
    }
  }
  // Starts recording ages; the publications counted so far.
  size_t record() {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = true;
    ages_.reserve(kRobots * 400);
    return publications_;
  }
  size_t publications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publications_;
  }
  std::vector<int64_t> ages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ages_;
  }

 private:
  std::mutex mutex_;
  bool recording_ = false;
  size_t publications_ = 0;
  std::vector<int64_t> ages_;
};

// The benchmark's side: the plug-in set up as the host sets it up, a peer
// publishing the dispatcher's command lists and a sink reading the fleet.
class LinkUnderTest {
 public:
  LinkUnderTest() {
    if (!qlm::ParamsServer::Instance()->init(dir.path(), "robot.param")) throw std::runtime_error("robot.param");
    core_test::setUpPlugin(peer, "FleetPeer", lua.get());
    core_test::setUpPlugin(sink, "AgeSink", lua.get());
    adapter.setName("VyrRobotAdapter");
    adapter.setOriginalName("VyrRobotAdapter");
    adapter.initialize();
    core_test::setUpPlugin(adapter, "VyrRobotAdapter", lua.get());
    adapter.saveParam();
    peer.connectTo(&adapter, "qlm.protocol.vyr.Message_VyrCMD");
    adapter.connectTo(&sink, "qlm.protocol.vyr.Message_RobotsStatus");
  }
  ~LinkUnderTest() {
    adapter.shutdown();
    peer.disconnectTo(&adapter, "qlm.protocol.vyr.Message_VyrCMD");
    adapter.disconnectTo(&sink, "qlm.protocol.vyr.Message_RobotsStatus");
  }

  qlm_test::TempDir dir;
  core_test::LuaState lua;
  link_test::FleetPeer peer;
  AgeSink sink;
  VyrRobotAdapter adapter;
};

class Robots {
 public:
  Robots() : in_(robotsFd) {}
  std::vector<std::string> ips() {
    std::string line;
    if (!in_.read(line)) throw std::runtime_error("robots' process ended");
    std::vector<std::string> out;
    std::stringstream s(line);
    for (std::string ip; std::getline(s, ip, ',');) out.push_back(ip);
    return out;
  }
  size_t count() {
    writeLine(robotsFd, "count");
    std::string line;
    if (!in_.read(line)) throw std::runtime_error("robots' process ended");
    return std::stoul(line);
  }
  // Per robot, the arrival times of its command frames.
  std::vector<std::vector<int64_t>> arrivals() {
    writeLine(robotsFd, "arrivals");
    std::vector<std::vector<int64_t>> out(kRobots);
    for (auto& times : out) {
      std::string line;
      if (!in_.read(line)) throw std::runtime_error("robots' process ended");
      std::stringstream s(line);
      for (int64_t t; s >> t;) times.push_back(t);
    }
    return out;
  }

 private:
  LineReader in_;
};

qlm::protocol::vyr::Message_RobotCMD command(int robot) {
  qlm::protocol::vyr::Message_RobotCMD cmd;
  cmd.set_uuid(idOf(robot));
  cmd.set_port(kCommandPort);
  cmd.set_code(3066);
  cmd.set_cmd(R"({"move_task_list":[{"id":"LM12","source_id":"LM11","task_id":"t1"}]})");
  return cmd;
}

bool waitFor(Robots& robots, size_t frames) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (robots.count() >= frames) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void BM_RobotLink(benchmark::State& state) {
  for (auto _ : state) {
    Robots robots;
    const auto ips = robots.ips();
    LinkUnderTest link;
    std::vector<link_test::SceneRobot> scene;
    for (int i = 0; i < kRobots; ++i) scene.push_back({idOf(i), link_test::SceneRobot::False, ips.at(i)});
    std::string error;
    link.adapter.run();
    if (!qlm::scene::Scene::Instance()->set(link_test::sceneArchive(scene), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Every record connected and pushing.
    const auto connected = [&] {
      const auto records = link.adapter.robots();
      if (records.size() != kRobots) return false;
      for (const auto& r : records)
        if (r.second->getRobotStatus().connection_status() == 0) return false;
      return true;
    };
    if (!qlm_test::waitUntil(connected, std::chrono::seconds(60))) {
      state.SkipWithError("robots not connected");
      return;
    }

    // Warm connections: one command to every robot first.
    size_t expected = 0;
    qlm::protocol::vyr::Message_VyrCMD warm;
    for (int i = 0; i < kRobots; ++i) *warm.add_robot_cmds() = command(i);
    link.peer.publishTopic(warm);
    expected += kRobots;
    if (!waitFor(robots, expected)) {
      state.SkipWithError("warm-up commands not delivered");
      return;
    }

    // Relay: rounds as one message, then as 100 messages; the publish times
    // per robot and round, matched with the arrivals in order.
    std::vector<std::vector<int64_t>> published(kRobots);
    std::vector<int64_t> oneMessage, manyMessages;
    for (int mode = 0; mode < 2; ++mode) {
      for (int round = 0; round < kRelayRounds; ++round) {
        if (mode == 0) {
          qlm::protocol::vyr::Message_VyrCMD all;
          for (int i = 0; i < kRobots; ++i) *all.add_robot_cmds() = command(i);
          const int64_t t0 = nowNs();
          for (int i = 0; i < kRobots; ++i) published[i].push_back(t0);
          link.peer.publishTopic(all);
        } else {
          for (int i = 0; i < kRobots; ++i) {
            qlm::protocol::vyr::Message_VyrCMD one;
            *one.add_robot_cmds() = command(i);
            published[i].push_back(nowNs());
            link.peer.publishTopic(one);
          }
        }
        expected += kRobots;
        if (!waitFor(robots, expected)) {
          state.SkipWithError("commands not delivered");
          return;
        }
      }
    }
    const auto arrived = robots.arrivals();
    for (int i = 0; i < kRobots; ++i) {
      for (size_t k = 0; k < published[i].size(); ++k) {
        const int64_t latency = arrived[i].at(k + 1) - published[i][k];  // the first was the warm-up
        (k < kRelayRounds ? oneMessage : manyMessages).push_back(latency);
      }
    }

    // Status collection for 30 s.
    const size_t fleetsBefore = link.sink.record();
    const double cpuBefore = cpuSeconds();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(kStatusRun);
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const size_t publications = link.sink.publications() - fleetsBefore;
    const auto ages = link.sink.ages();

    state.counters["relay_one_message_p50_ms"] = percentileMs(oneMessage, 0.5);
    state.counters["relay_one_message_p99_ms"] = percentileMs(oneMessage, 0.99);
    state.counters["relay_100_messages_p50_ms"] = percentileMs(manyMessages, 0.5);
    state.counters["relay_100_messages_p99_ms"] = percentileMs(manyMessages, 0.99);
    state.counters["status_cpu_s_per_s"] = cpu / wall;
    state.counters["publications_per_s"] = publications / wall;
    state.counters["status_age_p50_ms"] = percentileMs(ages, 0.5);
    state.counters["status_age_p99_ms"] = percentileMs(ages, 0.99);
  }
}

BENCHMARK(BM_RobotLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The robots' process is forked first, while this one has no thread.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  robotsPid = fork();
  if (robotsPid < 0) return 1;
  if (robotsPid == 0) {
    ::close(fds[0]);
    boost::log::core::get()->set_logging_enabled(false);
    _exit(runRobots(fds[1]));
  }
  ::close(fds[1]);
  robotsFd = fds[0];
  raiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  boost::log::core::get()->set_logging_enabled(false);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  writeLine(robotsFd, "quit");
  int status = 0;
  waitpid(robotsPid, &status, 0);
  return 0;
}
