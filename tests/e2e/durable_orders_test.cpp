// What an answer of code 0 promises: the order is stored. Two runs of the
// real qlm on the demo site:
//  - a burst of order posts from several clients, qlm killed with SIGKILL
//    while they are still being answered: after the restart on the same
//    user data every order answered with code 0 exists once (its two
//    blocks, not four), /orderDetails finds it, and all of them finish;
//    new orders of a higher priority posted then go to their robots ahead
//    of the restored ones still waiting;
//  - a full disk (the orders database on a small file system filled up):
//    posts are refused with 500 and code 50004, error 52130 shows in
//    /robotsStatus, and once space returns and qlm restarts every order
//    answered with code 0 is there. The file system needs root to mount;
//    without it the case is skipped.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/e2e_site.h"
#include "e2e/support/shuttles.h"

namespace {

using e2e::json;
using e2e::binToBin;
using e2e::lastLines;
using e2e::shuttles;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  json body;
};

// POST /setOrder with the status kept (the shared client drops non-200).
Answer post(const e2e::Site& site, const json& order) {
  httplib::Client client("127.0.0.1", site.httpPort());
  client.set_connection_timeout(5);
  client.set_read_timeout(20);
  Answer answer;
  auto reply = client.Post("/setOrder", order.dump(), "application/json");
  if (!reply) return answer;
  answer.status = reply->status;
  answer.body = json::parse(reply->body, nullptr, false);
  return answer;
}

// Rows of the Order and Block tables for the test's orders.
struct Rows {
  std::map<std::string, std::string> state;  // order id -> state
  std::map<std::string, int> blocks;         // order id -> stored blocks
  std::map<std::string, int64_t> ended;      // order id -> when it ended (s; 0: not yet)
};

Rows readRows(const e2e::Site& site, const std::string& prefix) {
  Rows rows;
  try {
    SQLite::Database db(site.ordersFile(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(2000);
    SQLite::Statement orders(db, "SELECT id, state, terminate_time FROM \"Order\" WHERE id LIKE ?");
    orders.bind(1, prefix + "%");
    while (orders.executeStep()) {
      const std::string id = orders.getColumn(0).getString();
      rows.state[id] = orders.getColumn(1).getString();
      rows.ended[id] = orders.getColumn(2).getInt64();
    }
    SQLite::Statement blocks(db, "SELECT order_id, count(*) FROM \"Block\" WHERE order_id LIKE ? GROUP BY order_id");
    blocks.bind(1, prefix + "%");
    while (blocks.executeStep()) rows.blocks[blocks.getColumn(0).getString()] = blocks.getColumn(1).getInt();
  } catch (const std::exception&) {
    return Rows();
  }
  return rows;
}

bool raised(const json& status, const std::string& code) {
  if (!status.is_object() || !status.contains("errors") || !status["errors"].is_array()) return false;
  for (const json& e : status["errors"]) {
    if (e.is_object() && e.contains(code)) return true;
  }
  return false;
}

// Every acknowledged order exists once, /orderDetails finds it, and all
// end FINISHED within the deadline.
void expectAllStoredOnceAndFinished(const e2e::Site& site, const std::string& prefix,
                                    const std::set<std::string>& acked) {
  Rows rows;
  const bool allThere = e2e::waitFor(
      [&] {
        rows = readRows(site, prefix);
        for (const auto& id : acked) {
          if (!rows.state.count(id)) return false;
        }
        return true;
      },
      60s, 200ms);
  std::string missing;
  for (const auto& id : acked) {
    if (!rows.state.count(id)) missing += id + " ";
  }
  EXPECT_TRUE(allThere) << "missing: " << missing << lastLines(site.output());
  for (const auto& id : acked) {
    if (rows.blocks.count(id)) {
      EXPECT_EQ(rows.blocks.at(id), 2) << id << " carried out more than once";
    }
    EXPECT_FALSE(e2e::orderState(site, id).empty()) << id;
  }
  const bool finished = e2e::waitFor(
      [&] {
        rows = readRows(site, prefix);
        for (const auto& id : acked) {
          auto it = rows.state.find(id);
          if (it == rows.state.end() || it->second != "FINISHED") return false;
        }
        return true;
      },
      600s, 500ms);
  std::string states;
  for (const auto& entry : rows.state) states += entry.first + " " + entry.second + "\n";
  EXPECT_TRUE(finished) << states << lastLines(site.output());
}

TEST(DurableOrdersTest, KillDuringABurstOfPostsKeepsEveryAcknowledgedOrderOnce) {
  e2e::Site site(e2e::SiteOptions{8.0, "info"});
  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());

  constexpr int kClients = 3;
  constexpr int kPerClient = 12;
  std::mutex ackedMutex;
  std::set<std::string> acked;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kPerClient; ++n) {
        const std::string id = "burst-" + std::to_string(c) + "-" + std::to_string(n);
        const Answer a = post(site, binToBin(id, shuttles()[c]));
        if (a.status == 200 && a.body.is_object() && a.body.value("code", -1) == 0) {
          std::lock_guard<std::mutex> lock(ackedMutex);
          acked.insert(id);
        }
        if (a.status == 0) return;  // qlm is gone
        ++answered;
      }
    });
  }
  // Killed while the clients still post.
  ASSERT_TRUE(e2e::waitFor([&] { return answered.load() >= kClients * kPerClient / 2; }, 120s, 5ms));
  site.kill();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(site.process()->killedBy(SIGKILL));
  ASSERT_GE(acked.size(), static_cast<size_t>(kClients * kPerClient / 2));

  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());
  e2e::StatusStream stream(site);
  ASSERT_TRUE(e2e::waitFor([&] { return stream.opened(); }, 30s)) << lastLines(site.output());

  // New orders of a higher priority, posted while every robot runs a
  // restored order and restored ones wait behind it: each robot takes its
  // new order before every restored order of its own that still waited
  // once the new one was taken in.
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        const auto frames = stream.frames();
        if (frames.empty()) return false;
        for (const e2e::Shuttle& s : shuttles()) {
          bool busy = false;
          for (const e2e::RobotSample& robot : frames.back().robots) {
            busy = busy || (robot.uuid == s.robot && robot.orderId.rfind("burst-", 0) == 0 &&
                            robot.orderState == "RUNNING");
          }
          if (!busy) return false;
        }
        return true;
      },
      120s, 100ms))
      << lastLines(site.output());
  std::vector<std::string> urgent;
  for (int c = 0; c < kClients; ++c) {
    const std::string id = "burst-urgent-" + std::to_string(c);
    json order = binToBin(id, shuttles()[c]);
    order["priority"] = 10;
    const Answer a = post(site, order);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ASSERT_EQ(a.body.value("code", -1), 0) << a.body.dump();
    acked.insert(id);
    urgent.push_back(id);
  }
  // One read of the store in which all new orders are taken in.
  Rows taken;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        taken = readRows(site, "burst-");
        for (const auto& id : urgent) {
          if (!taken.state.count(id)) return false;
        }
        return true;
      },
      60s, 50ms));
  std::vector<std::vector<std::string>> waiting(kClients);
  size_t waitingCount = 0;
  for (int c = 0; c < kClients; ++c) {
    const std::string own = "burst-" + std::to_string(c) + "-";
    for (const auto& entry : taken.state) {
      if (entry.first.rfind(own, 0) == 0 && entry.second == "TOBEDISPATCHED") waiting[c].push_back(entry.first);
    }
    waitingCount += waiting[c].size();
  }
  EXPECT_GT(waitingCount, 0u) << "no restored order waited behind the new ones";

  // A restored order need not have been acknowledged (its answer lost with
  // the kill); it still runs, and the order of ends below needs it ended.
  std::set<std::string> mustFinish = acked;
  for (const auto& own : waiting) mustFinish.insert(own.begin(), own.end());
  expectAllStoredOnceAndFinished(site, "burst-", mustFinish);
  // The order each robot ran them in, from the pushed status. A loaded
  // machine can leave a whole order out of the frames a client receives
  // (a slow client's frames are dropped); such an order is placed by when
  // the store says it ended (each robot runs one order after the other).
  const auto frames = stream.frames();
  const Rows done = readRows(site, "burst-");
  auto endedOf = [&](const std::string& id) {
    auto it = done.ended.find(id);
    return it == done.ended.end() ? int64_t{0} : it->second;
  };
  for (int c = 0; c < kClients; ++c) {
    const std::vector<e2e::RobotSample> samples = e2e::track(frames, shuttles()[c].robot);
    auto firstRun = [&](const std::string& id) {
      for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].orderId == id) return static_cast<long>(i);
      }
      return -1L;
    };
    const long first = firstRun(urgent[c]);
    for (const std::string& id : waiting[c]) {
      const long run = firstRun(id);
      if (first >= 0 && run >= 0) {
        EXPECT_GT(run, first) << id << " ran before " << urgent[c];
      } else {
        EXPECT_GT(endedOf(id), endedOf(urgent[c])) << id << " ended before " << urgent[c] << " (one of them not seen on "
                                                 << shuttles()[c].robot << ")";
      }
    }
  }
  EXPECT_TRUE(site.stop()) << lastLines(site.output());
}

// A small file system mounted on the folder of orders.sqlite for the test's
// life; unmounted (lazily) at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system is full.
  void fill() {
    std::ofstream out(folder_ + "/filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  void free() { std::filesystem::remove(folder_ + "/filler"); }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST(DurableOrdersTest, FullDiskRefusesPostsRaisesTheAlarmAndLosesNothingAcknowledged) {
  e2e::Site site(e2e::SiteOptions{8.0, "info"});
  SmallDisk disk(site.userData("resources/db"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());

  std::set<std::string> acked;
  int n = 0;
  auto postOne = [&] {
    const std::string id = "full-" + std::to_string(n);
    const Answer a = post(site, binToBin(id, shuttles()[n % shuttles().size()]));
    ++n;
    if (a.status == 200 && a.body.is_object() && a.body.value("code", -1) == 0) acked.insert(id);
    return a;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(postOne().status, 200);

  disk.fill();
  Answer refused;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        refused = postOne();
        return refused.status == 500;
      },
      60s, 50ms))
      << lastLines(site.output());
  ASSERT_TRUE(refused.body.is_object()) << refused.body.dump();
  EXPECT_EQ(refused.body.value("code", 0), 50004);
  EXPECT_NE(refused.body.value("msg", std::string()).find("order store failed"), std::string::npos)
      << refused.body.dump();
  EXPECT_TRUE(e2e::waitFor([&] { return raised(e2e::robotsStatus(site), "52130"); }, 30s, 100ms))
      << e2e::robotsStatus(site).dump();
  // Still full: refused again.
  EXPECT_EQ(postOne().status, 500);

  disk.free();
  EXPECT_TRUE(e2e::waitFor([&] { return !raised(e2e::robotsStatus(site), "52130"); }, 30s, 100ms));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(postOne().status, 200);
  site.kill();
  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());
  expectAllStoredOnceAndFinished(site, "full-", acked);
  EXPECT_TRUE(site.stop()) << lastLines(site.output());
}

}  // namespace
