// The robot link with a fleet of real robots (100 by default, --robots=N
// for another size, up to 10,000): the fake robots on their own
// 127.77.X.Y addresses in a child process (so the CPU figures are the
// link's own), served by a few event loops there so that a large fleet does
// not load the machine; a scene of N real robots, warm connections.
//  - Command relay: a command list with one 3066 per robot, published as one
//    message and as one message per robot; the time from the publish call to
//    the frame's arrival at the fake robot (monotonic clock, shared by both
//    processes), p50 and p99.
//  - Status collection: every robot pushes a realistic status (about 2 KB of
//    internal_message) every 100 ms for 30 s, the robots' pushes spread over
//    the period; the link's CPU seconds per wall second, its largest thread
//    count, publications per second, and the age of each status when
//    published (from the robot's push to the publication), p50 and p99.
// Logging is off: the figures are the link's work, not a console's.
//
//   robot_link_bench                 100 robots
//   robot_link_bench --robots=1000   1,000 robots
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/robot_adapter_fixture.h"
#include "utils/network/protocol_header.h"

namespace {

int kRobots = 100;
constexpr int kMaxRobots = 10000;
constexpr uint16_t kCommandPort = 19206;
constexpr uint16_t kPushPort = 19301;
constexpr uint16_t kRecipeType = 9300;
constexpr auto kStatusRun = std::chrono::seconds(30);
constexpr auto kPushPeriod = std::chrono::milliseconds(100);
// The pushes of the fleet are spread over this many slots of the period.
constexpr int kPushSlots = 10;
constexpr int kRelayRounds = 20;
constexpr int kFleetLoops = 4;

using Clock = std::chrono::steady_clock;

std::string idOf(int i) {
  char id[16];
  std::snprintf(id, sizeof(id), "R%04d", i);
  return id;
}

std::string ipOf(int i) { return "127.77." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's thread count now.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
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

// A status as a robot reports it: about 2 KB of internal_message. Its
// "time" is the push time, filled in at each push: the text before and after
// the number.
struct PushTemplate {
  std::string before, after;
};

PushTemplate pushTemplate(const std::string& id) {
  nlohmann::json params = nlohmann::json::array();
  for (const char* key : {"model", "version", "dsp_version", "robot_note", "model_md5", "controller_temp",
                          "controller_humi", "controller_voltage", "emergency", "soft_emc", "brake"}) {
    params.push_back({{"key", key}, {"string_value", "\"" + std::string(key) + "-value-0123456789\""}});
  }
  const nlohmann::json internal = {
      {"localization", {{"x", 12.5}, {"y", -3.25}, {"angle", 1.5707}, {"confidence", 0.97}}},
      {"moves_status",
       {{"closest_target", "LM12"}, {"task_status_package", {{"source_name", "LM11"}, {"target_name", "LM12"}}}}},
      {"battery", {{"percetage", 0.76}, {"charge_voltage", 48.2}, {"charge_current", 0.0}}},
      {"current_map", "floor1"},
      {"current_map_md5", "0123456789abcdef0123456789abcdef"},
      {"errors", R"([{"desc":"laser blocked at the front left corner","times":2,"52001":1700000000}])"},
      {"warnings", R"([{"desc":"battery below the charge threshold of the site","times":1,"54003":1700000100}])"},
      {"params", params}};
  constexpr int64_t kMark = 7777777777777777;
  const nlohmann::json message = {{"vehicle_id", id},     {"time", kMark},      {"vx", 0.5},
                                  {"vy", 0.0},            {"w", 0.01},          {"odo", 12345.6},
                                  {"today_odo", 321.5},   {"emergency", false}, {"model", "AMB-300"},
                                  {"version", "3.4.6.1"}, {"maps", nlohmann::json::array({"floor1", "floor2"})},
                                  {"internal_message", internal}};
  const std::string text = message.dump();
  const std::string mark = std::to_string(kMark);
  const size_t at = text.find(mark);
  return {text.substr(0, at), text.substr(at + mark.size())};
}

std::string frameOf(uint16_t type, const std::string& body) {
  const auto frame = qlm::encodeFrame(qlm::ProtocolHeader::request(type), body);
  return std::string(frame.begin(), frame.end());
}

// The fake fleet: every robot listens on the command port and the push port
// of its own address; a few event loops serve them all. A request is
// answered {} at once (command frames are recorded with their arrival
// time); a recipe on the push port starts the robot's pushes.
class FakeFleet {
 public:
  explicit FakeFleet(int robots) : robots_(robots), arrivals_(robots) {
    for (int i = 0; i < robots; ++i) templates_.push_back(pushTemplate(idOf(i)));
    for (int l = 0; l < kFleetLoops; ++l) loops_.push_back(std::make_unique<Loop>());
    for (int i = 0; i < robots; ++i) {
      Loop& loop = *loops_[i % kFleetLoops];
      for (uint16_t port : {kCommandPort, kPushPort}) listen(loop, i, port);
    }
    for (auto& loop : loops_) loop->thread = std::thread([this, l = loop.get()] { run(*l); });
  }
  ~FakeFleet() {
    stopping_.store(true);
    for (auto& loop : loops_) {
      const uint64_t one = 1;
      (void)::write(loop->wake, &one, sizeof one);
      loop->thread.join();
      for (auto& c : loop->conns) ::close(c.first);
      ::close(loop->epoll);
      ::close(loop->wake);
    }
  }

  size_t commandFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& a : arrivals_) n += a.size();
    return n;
  }
  std::vector<std::vector<int64_t>> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  struct Conn {
    int robot = 0;
    uint16_t port = 0;
    bool pushing = false;
    std::string in, out;
  };
  struct Loop {
    Loop() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = kWake;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e);
    }
    int epoll, wake;
    std::thread thread;
    std::map<int, int> listeners;  // fd -> robot * 65536 + port
    std::map<int, Conn> conns;
  };
  static constexpr uint64_t kWake = ~0ull;
  static constexpr uint64_t kListener = 1ull << 40;

  void listen(Loop& loop, int robot, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ipOf(robot).c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
      throw std::runtime_error("fake fleet: cannot listen on " + ipOf(robot) + ":" + std::to_string(port) + ": " +
                               std::strerror(errno));
    loop.listeners[fd] = robot * 65536 + port;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListener | static_cast<uint64_t>(fd);
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &e);
  }

  void run(Loop& loop) {
    const auto start = Clock::now();
    const auto slot = kPushPeriod / kPushSlots;
    int64_t nextSlot = 1;
    epoll_event events[256];
    while (!stopping_.load()) {
      const auto due = start + slot * nextSlot;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      const int n = ::epoll_wait(loop.epoll, events, 256, static_cast<int>(std::max<int64_t>(0, wait + 1)));
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kWake) continue;
        if (data & kListener) {
          accept(loop, static_cast<int>(data & 0xffffffff));
          continue;
        }
        const int fd = static_cast<int>(data);
        if (!receive(loop, fd) || !flush(loop, fd)) drop(loop, fd);
      }
      if (Clock::now() >= due) {
        pushSlot(loop, static_cast<int>(nextSlot % kPushSlots));
        ++nextSlot;
      }
    }
  }

  void accept(Loop& loop, int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const int code = loop.listeners[listener];
      Conn& c = loop.conns[fd];
      c.robot = code / 65536;
      c.port = static_cast<uint16_t>(code % 65536);
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT | EPOLLET;
      e.data.u64 = static_cast<uint64_t>(fd);
      ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &e);
    }
  }

  void drop(Loop& loop, int fd) {
    ::close(fd);
    loop.conns.erase(fd);
  }

  // Reads what came and answers every complete frame; false when the peer
  // closed.
  bool receive(Loop& loop, int fd) {
    auto it = loop.conns.find(fd);
    if (it == loop.conns.end()) return true;
    Conn& c = it->second;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    const int64_t now = nowNs();
    while (c.in.size() >= qlm::ProtocolHeader::kSize) {
      const auto h = qlm::ProtocolHeader::decode(reinterpret_cast<const uint8_t*>(c.in.data()));
      if (h.length > (1u << 24)) return false;
      if (c.in.size() < qlm::ProtocolHeader::kSize + h.length) break;
      c.in.erase(0, qlm::ProtocolHeader::kSize + h.length);
      if (c.port == kCommandPort) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_[c.robot].push_back(now);
      }
      if (c.port == kPushPort && h.type == kRecipeType) c.pushing = true;
      c.out += frameOf(h.type, "{}");
    }
    return true;
  }

  bool flush(Loop& loop, int fd) {
    auto it = loop.conns.find(fd);
    if (it == loop.conns.end()) return true;
    std::string& out = it->second.out;
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return false;
      out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // The robots of this slot push their status; a link that does not read
  // misses pushes instead of piling them up.
  void pushSlot(Loop& loop, int slot) {
    std::vector<int> broken;
    for (auto& entry : loop.conns) {
      Conn& c = entry.second;
      if (!c.pushing || (c.robot / kFleetLoops) % kPushSlots != slot || c.out.size() > (1u << 18)) continue;
      const PushTemplate& t = templates_[c.robot];
      c.out += frameOf(kRecipeType, t.before + std::to_string(nowNs()) + t.after);
      if (!flush(loop, entry.first)) broken.push_back(entry.first);
    }
    for (int fd : broken) drop(loop, fd);
  }

  const int robots_;
  std::vector<PushTemplate> templates_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards arrivals_
  std::vector<std::vector<int64_t>> arrivals_;
};

// The robots' process: serves the fake fleet and answers the benchmark's
// questions until it says "quit".
int runRobots(int fd) {
  raiseFileLimit();
  std::unique_ptr<FakeFleet> fleet;
  try {
    fleet = std::make_unique<FakeFleet>(kRobots);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    writeLine(fd, "failed");
    return 1;
  }
  std::string ips;
  for (int i = 0; i < kRobots; ++i) ips += (i ? "," : "") + ipOf(i);
  writeLine(fd, ips);
  LineReader in(fd);
  std::string line;
  while (in.read(line) && line != "quit") {
    if (line == "count") {
      writeLine(fd, std::to_string(fleet->commandFrames()));
    } else if (line == "arrivals") {
      // One line per robot: the arrival times of its command frames.
      for (const auto& robot : fleet->arrivals()) {
        std::string times;
        for (int64_t t : robot) times += std::to_string(t) + " ";
        writeLine(fd, times);
      }
    }
  }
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
    if (line == "failed") throw std::runtime_error("the fake fleet could not listen");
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
      if (records.size() != static_cast<size_t>(kRobots)) return false;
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

    // Relay: rounds as one message, then as one message per robot; the publish times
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

    // Status collection for 30 s; the thread count sampled every second.
    const size_t fleetsBefore = link.sink.record();
    const double cpuBefore = cpuSeconds();
    const auto begin = Clock::now();
    int threads = threadCount();
    while (Clock::now() - begin < kStatusRun) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      threads = std::max(threads, threadCount());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const size_t publications = link.sink.publications() - fleetsBefore;
    const auto ages = link.sink.ages();

    state.counters["relay_one_message_p50_ms"] = percentileMs(oneMessage, 0.5);
    state.counters["relay_one_message_p99_ms"] = percentileMs(oneMessage, 0.99);
    state.counters["relay_message_per_robot_p50_ms"] = percentileMs(manyMessages, 0.5);
    state.counters["relay_message_per_robot_p99_ms"] = percentileMs(manyMessages, 0.99);
    state.counters["robots"] = kRobots;
    state.counters["threads"] = threads;
    state.counters["status_cpu_s_per_s"] = cpu / wall;
    state.counters["publications_per_s"] = publications / wall;
    state.counters["status_age_p50_ms"] = percentileMs(ages, 0.5);
    state.counters["status_age_p99_ms"] = percentileMs(ages, 0.99);
  }
}

BENCHMARK(BM_RobotLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --robots=N is ours; the rest goes to the benchmark library.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--robots=", 0) == 0) {
      kRobots = std::max(1, std::min(kMaxRobots, std::atoi(arg.c_str() + 9)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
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
