// A crash on a busy site: twenty bin-to-bin orders are posted, qlm is
// killed with SIGKILL while several of them run, and started again on the
// same user data. The dispatcher rebuilds every order that had not ended
// and the site finishes all twenty; what had finished before the crash
// keeps its state and terminal time, no block goes back from FINISHED, no
// pushed robots status shows one order on two robots, and orders.sqlite
// opens as it is, without being moved aside as damaged.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/e2e_site.h"

namespace {

using e2e::json;
using namespace std::chrono_literals;

// One robot's share of the orders: it carries goods from `from` to `to`,
// `count` times. Every order names its robot, so that each floor's robots
// serve their own floor and no order waits for the lift. Each robot keeps
// to its own stretch of its floor's single aisle (the two mezzanine robots
// to its east and west ends), so three robots are busy at the crash and
// none has to pass another.
struct Shuttle {
  std::string robot;
  std::string from;
  std::string to;
  int count;
};

const std::vector<Shuttle>& shuttles() {
  static const std::vector<Shuttle> all = {
      {"AMR-01", "A-01", "A-03", 7},
      {"AMR-05", "B-01", "B-02", 7},
      {"AMR-06", "B-04", "B-05", 6},
  };
  return all;
}

struct Posted {
  std::string id;
  json body;
};

// The twenty orders, interleaved over the robots: each robot's first
// order comes before any robot's second.
std::vector<Posted> twentyOrders() {
  std::vector<Posted> out;
  for (int round = 0; round < 7; ++round) {
    for (const Shuttle& s : shuttles()) {
      if (round >= s.count) continue;
      const std::string id = "crash-" + s.robot + "-" + std::to_string(round + 1);
      out.push_back({id,
                     {{"id", id},
                      {"vehicle", s.robot},
                      {"complete", true},
                      {"blocks",
                       {{{"blockId", id + "-load"}, {"location", s.from}, {"binTask", "Load"}},
                        {{"blockId", id + "-unload"}, {"location", s.to}, {"binTask", "Unload"}}}}}});
    }
  }
  return out;
}

// What orders.sqlite holds of the test's orders and their blocks.
struct Stored {
  std::map<std::string, std::string> orderState;     // order id -> state
  std::map<std::string, std::string> terminalTime;   // order id -> terminate_time
  std::map<std::string, std::string> blockState;     // "order/block" -> state
  bool read = false;
};

// Reads the file as an outside reader does while qlm writes it (WAL: the
// last committed state). A failed read leaves `read` false.
Stored readStored(const e2e::Site& site) {
  Stored s;
  try {
    SQLite::Database db(site.ordersFile(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(2000);
    SQLite::Statement orders(db, "SELECT id, state, terminate_time FROM \"Order\" WHERE id LIKE 'crash-%'");
    while (orders.executeStep()) {
      const std::string id = orders.getColumn(0).getString();
      s.orderState[id] = orders.getColumn(1).getString();
      s.terminalTime[id] = orders.getColumn(2).getString();
    }
    SQLite::Statement blocks(db, "SELECT order_id, id, state FROM \"Block\" WHERE order_id LIKE 'crash-%'");
    while (blocks.executeStep()) {
      s.blockState[blocks.getColumn(0).getString() + "/" + blocks.getColumn(1).getString()] =
          blocks.getColumn(2).getString();
    }
    s.read = true;
  } catch (const std::exception&) {
    s = Stored();
  }
  return s;
}

size_t countIn(const Stored& s, const std::string& state) {
  size_t n = 0;
  for (const auto& entry : s.orderState) n += entry.second == state ? 1 : 0;
  return n;
}

// Remembers every order and block seen FINISHED and reports each one that
// is later read in another state.
class FinishedWatch {
 public:
  void observe(const Stored& s) {
    if (!s.read) return;
    check(s.orderState, finishedOrders_, "order ");
    check(s.blockState, finishedBlocks_, "block ");
  }
  const std::vector<std::string>& regressions() const { return regressions_; }

 private:
  void check(const std::map<std::string, std::string>& states, std::set<std::string>& finished,
             const std::string& what) {
    for (const auto& entry : states) {
      if (entry.second == "FINISHED") {
        finished.insert(entry.first);
      } else if (finished.count(entry.first) > 0) {
        regressions_.push_back(what + entry.first + " went back to " + entry.second);
      }
    }
  }
  std::set<std::string> finishedOrders_;
  std::set<std::string> finishedBlocks_;
  std::vector<std::string> regressions_;
};

// Every pushed frame in which one order is the current order of two robots.
std::vector<std::string> sharedOrders(const std::vector<e2e::StatusFrame>& frames) {
  std::vector<std::string> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::map<std::string, std::string> holder;
    for (const e2e::RobotSample& robot : frames[i].robots) {
      if (robot.orderId.empty()) continue;
      auto inserted = holder.emplace(robot.orderId, robot.uuid);
      if (!inserted.second) {
        out.push_back("frame " + std::to_string(i) + ": " + robot.orderId + " on " + inserted.first->second +
                      " and " + robot.uuid);
      }
    }
  }
  return out;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

// The end of qlm's output, enough to see what it did last.
std::string lastLines(const std::string& output) {
  const size_t keep = 30000;
  return output.size() <= keep ? output : output.substr(output.size() - keep);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(CrashRecoveryTest, KilledWhileOrdersRunRestartsOnTheSameDataAndFinishesEveryOrder) {
  e2e::Site site(e2e::SiteOptions{8.0, "info"});
  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());

  FinishedWatch watch;
  const std::vector<Posted> orders = twentyOrders();
  ASSERT_EQ(orders.size(), 20u);
  {
    e2e::StatusStream stream(site);
    ASSERT_TRUE(e2e::waitFor([&] { return stream.opened(); }, 30s)) << lastLines(site.output());
    for (const Posted& order : orders) {
      const json reply = e2e::postOrder(site, order.body);
      ASSERT_EQ(reply.value("code", -1), 0) << order.id << " " << reply.dump();
    }
    // The crash comes while at least three orders run and after some have
    // finished, so that both kinds are there to check after the restart.
    Stored atKill;
    ASSERT_TRUE(e2e::waitFor(
        [&] {
          atKill = readStored(site);
          watch.observe(atKill);
          return countIn(atKill, "RUNNING") >= 3 && countIn(atKill, "FINISHED") >= 2;
        },
        240s, 100ms))
        << "running " << countIn(atKill, "RUNNING") << ", finished " << countIn(atKill, "FINISHED") << "\n"
        << lastLines(site.output());
    site.kill();
    ASSERT_TRUE(site.process()->killedBy(SIGKILL));
    EXPECT_EQ(joined(sharedOrders(stream.frames())), "") << "before the crash";
  }

  // What the crash left: the state a restart has to go on from.
  const Stored left = readStored(site);
  ASSERT_TRUE(left.read);
  ASSERT_EQ(left.orderState.size(), 20u);
  watch.observe(left);

  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());
  e2e::StatusStream stream(site);
  ASSERT_TRUE(e2e::waitFor([&] { return stream.opened(); }, 30s)) << lastLines(site.output());
  const std::string started = site.output();
  // The database was opened as it was, not moved aside as damaged.
  EXPECT_EQ(started.find("Database corrupted!"), std::string::npos);
  for (const std::string& name : filesIn(site.userData("resources/db"))) {
    EXPECT_EQ(name.find(".backup.at."), std::string::npos) << name;
  }
  // Every order that had not ended was read back.
  for (const auto& entry : left.orderState) {
    if (entry.second == "FINISHED") continue;
    EXPECT_NE(started.find("recovery order:" + entry.first + " "), std::string::npos)
        << entry.first << " " << entry.second;
  }

  Stored end;
  const bool allFinished = e2e::waitFor(
      [&] {
        end = readStored(site);
        watch.observe(end);
        return end.read && countIn(end, "FINISHED") == orders.size();
      },
      240s, 200ms);
  std::string states;
  for (const auto& entry : end.orderState) states += entry.first + " " + entry.second + "\n";
  ASSERT_TRUE(allFinished) << states << lastLines(site.output());

  // The rebuilt orders are the dispatcher's again: their details come from
  // it. Those that had finished before the crash stay in storage only, as
  // they were.
  for (const auto& entry : left.orderState) {
    if (entry.second == "FINISHED") {
      EXPECT_NE(left.terminalTime.at(entry.first), "0") << entry.first;
      EXPECT_EQ(end.terminalTime.at(entry.first), left.terminalTime.at(entry.first)) << entry.first;
    } else {
      EXPECT_EQ(e2e::orderState(site, entry.first), "FINISHED") << entry.first;
    }
  }
  EXPECT_EQ(joined(watch.regressions()), "");
  EXPECT_EQ(joined(sharedOrders(stream.frames())), "") << "after the restart";
  EXPECT_GT(stream.frames().size(), 0u);
  {
    SQLite::Database db(site.ordersFile(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  EXPECT_TRUE(site.stop()) << lastLines(site.output());
}

}  // namespace
