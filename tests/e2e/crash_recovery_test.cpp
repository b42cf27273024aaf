// A crash on a busy site: twenty orders are posted for three robots (the
// complete orders of one robot, the simple orders of two, so that orders
// of both kinds wait joined to their busy robot), the unload of one simple
// order is terminated with smart termination on, so that its goods go back
// under "<id>_unload_back", and qlm is killed with SIGKILL right after a
// pass has published, while several orders run, a simple order loads and
// another carries its goods to its unload. What the last replies and the
// last pushed status showed is in orders.sqlite, no older. Started again on
// the same user data, the dispatcher rebuilds every order that had not
// ended and the site finishes all of them; what had finished before the
// crash keeps its state and terminal time, /orderDetails finds every order
// in its stored state, no block goes back from FINISHED, no pushed robots
// status shows one order on two robots, and orders.sqlite opens as it is,
// without being moved aside as damaged.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/e2e_site.h"
#include "e2e/support/shuttles.h"

namespace {

using e2e::json;
using e2e::lastLines;
using e2e::Shuttle;
using e2e::shuttles;
using namespace std::chrono_literals;

struct Posted {
  std::string id;
  bool simple;
  json body;
};

// The twenty orders, interleaved over the robots: each robot's first
// order comes before any robot's second. AMR-01 carries complete orders,
// the two mezzanine robots simple orders, so that at the crash simple
// orders are under way in both their halves.
std::vector<Posted> twentyOrders() {
  std::vector<Posted> out;
  for (int round = 0; round < 7; ++round) {
    for (const Shuttle& s : shuttles()) {
      if (round >= s.count) continue;
      const std::string id = "crash-" + s.robot + "-" + std::to_string(round + 1);
      const bool simple = s.robot != "AMR-01";
      out.push_back({id, simple, simple ? e2e::simpleBinToBin(id, s) : e2e::binToBin(id, s)});
    }
  }
  return out;
}

// What orders.sqlite holds of the test's orders (the halves of the simple
// orders among them), their blocks and simple orders.
struct Stored {
  std::map<std::string, std::string> orderState;     // order id -> state
  std::map<std::string, std::string> terminalTime;   // order id -> terminate_time
  std::map<std::string, std::string> blockState;     // "order/block" -> state
  std::map<std::string, std::string> simpleState;    // simple order id -> state
  std::map<std::string, std::string> simpleTerminalTime;
  bool read = false;

  std::string stateOf(const Posted& order) const {
    const auto& states = order.simple ? simpleState : orderState;
    auto it = states.find(order.id);
    return it == states.end() ? std::string() : it->second;
  }
  std::string half(const std::string& simpleId, const char* suffix) const {
    auto it = orderState.find(simpleId + suffix);
    return it == orderState.end() ? std::string() : it->second;
  }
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
    SQLite::Statement simples(db,
                              "SELECT id, state, terminate_time FROM \"SimpleOrder\" WHERE id LIKE 'crash-%'");
    while (simples.executeStep()) {
      const std::string id = simples.getColumn(0).getString();
      s.simpleState[id] = simples.getColumn(1).getString();
      s.simpleTerminalTime[id] = simples.getColumn(2).getString();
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

// Where a simple order is: not yet started (waiting, or joined to its
// robot), loading, carrying the goods to its unload, or ended.
enum class Phase { Waiting, Loading, Unloading, Ended };

Phase phaseOf(const Stored& s, const std::string& simpleId) {
  const std::string state = s.simpleState.count(simpleId) ? s.simpleState.at(simpleId) : std::string();
  if (state == "FINISHED" || state == "STOPPED") return Phase::Ended;
  const std::string load = s.half(simpleId, "_load");
  if (load == "RUNNING" || load == "WAITING") return Phase::Loading;
  if (load == "FINISHED") return Phase::Unloading;
  return Phase::Waiting;
}

// Whether a simple order other than `besides` is in `phase`.
bool hasPhase(const Stored& s, const std::vector<Posted>& orders, Phase phase, const std::string& besides) {
  for (const Posted& order : orders) {
    if (order.simple && order.id != besides && phaseOf(s, order.id) == phase) return true;
  }
  return false;
}

// A complete order that waits at the crash: joined to its busy robot
// (CREATED) or not yet given one.
bool hasWaitingOrder(const Stored& s, const std::vector<Posted>& orders) {
  for (const Posted& order : orders) {
    const std::string state = s.stateOf(order);
    if (!order.simple && (state == "CREATED" || state == "TOBEDISPATCHED")) return true;
  }
  return false;
}

// How far an order's state is along its way; a store that holds an earlier
// rank than a reply or status showed has lost a change. -1 when absent.
int rankOf(const std::string& state) {
  static const std::map<std::string, int> ranks = {
      {"NONE", 0},    {"TOBEDISPATCHED", 0}, {"CREATED", 1}, {"RUNNING", 2},
      {"WAITING", 2}, {"FINISHED", 3},       {"STOPPED", 3}, {"FAILED", 3}};
  auto it = ranks.find(state);
  return it == ranks.end() ? -1 : it->second;
}

// Every shown state that the store does not hold, or holds at an earlier
// rank: `shown` maps an order id to the state a reply or status showed.
std::vector<std::string> behindTheStore(const Stored& s, const std::map<std::string, std::string>& shown,
                                        const std::set<std::string>& simpleIds, const std::string& where) {
  std::vector<std::string> out;
  for (const auto& entry : shown) {
    const auto& states = simpleIds.count(entry.first) ? s.simpleState : s.orderState;
    auto it = states.find(entry.first);
    const std::string stored = it == states.end() ? "<missing>" : it->second;
    if (rankOf(stored) < rankOf(entry.second)) {
      out.push_back(where + " showed " + entry.first + " " + entry.second + ", stored " + stored);
    }
  }
  return out;
}

// Remembers every order and block seen FINISHED and reports each one that
// is later read in another state.
class FinishedWatch {
 public:
  void observe(const Stored& s) {
    if (!s.read) return;
    check(s.orderState, finishedOrders_, "order ");
    check(s.blockState, finishedBlocks_, "block ");
    check(s.simpleState, finishedSimple_, "simple order ");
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
  std::set<std::string> finishedSimple_;
  std::vector<std::string> regressions_;
};

// Turns the dispatcher's smart termination on in the robot model of the
// user data, read at qlm's start: a simple order whose unload is
// terminated with the goods on board carries them back to its "fromLoc"
// under the order "<id>_unload_back".
void enableSmartTermination(const e2e::Site& site) {
  std::ifstream in(site.path("assets/robot.model.default"));
  json model = json::parse(in, nullptr, false);
  ASSERT_TRUE(model.is_object()) << "assets/robot.model.default";
  model["deviceTypes"].push_back(
      {{"name", "JoinOrder"},
       {"devices",
        {{{"name", "JoinOrder"},
          {"isEnable", true},
          {"deviceParams",
           {{{"key", "basic"},
             {"type", "arrayParam"},
             {"arrayParam", {{"params", {{{"key", "smartTerminate"}, {"type", "bool"}, {"boolValue", true}}}}}}}}}}}}});
  std::filesystem::create_directories(site.userData("resources/models"));
  std::ofstream(site.userData("resources/models/robot.model")) << model.dump();
}

// Terminates the unload of a simple order that carries its goods to its
// unload, so that they go back; tries the next such order when the unload
// ended before the command was carried out. The simple order's id, empty
// when none went back within the deadline.
std::string smartTerminateOne(const e2e::Site& site, const std::vector<Posted>& orders, FinishedWatch& watch) {
  std::set<std::string> tried;
  std::string sentBack;
  e2e::waitFor(
      [&] {
        const Stored now = readStored(site);
        watch.observe(now);
        for (const Posted& order : orders) {
          if (!order.simple) continue;
          if (now.orderState.count(order.id + "_unload_back")) {
            sentBack = order.id;
            return true;
          }
        }
        for (const Posted& order : orders) {
          if (!order.simple || tried.count(order.id) || phaseOf(now, order.id) != Phase::Unloading) continue;
          tried.insert(order.id);
          e2e::postJson(site, "/terminate", {{"id", order.id + "_unload"}, {"disableVehicle", false}});
          break;
        }
        return false;
      },
      120s, 20ms);
  return sentBack;
}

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

std::string storedStates(const Stored& s) {
  std::string out;
  for (const auto& entry : s.orderState) out += entry.first + " " + entry.second + "\n";
  for (const auto& entry : s.simpleState) out += "simple " + entry.first + " " + entry.second + "\n";
  return out;
}

// The ids of the orders and simple orders that have not ended.
std::vector<std::string> unfinishedIds(const Stored& s, const std::vector<Posted>& orders) {
  std::vector<std::string> out;
  for (const auto& entry : s.orderState) {
    if (rankOf(entry.second) < 3) out.push_back(entry.first);
  }
  for (const Posted& order : orders) {
    if (order.simple && rankOf(s.stateOf(order)) < 3) out.push_back(order.id);
  }
  return out;
}

// qlm's lines that name one of `ids`, from the dispatcher and the
// scheduler (the simulator's motion lines left out), at most 300.
std::string linesAbout(const std::string& output, const std::vector<std::string>& ids) {
  std::string out;
  size_t count = 0;
  size_t from = 0;
  while (from < output.size() && count < 300) {
    size_t end = output.find('\n', from);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(from, end - from);
    from = end + 1;
    if (line.find("VyrSimRobot") != std::string::npos) continue;
    for (const std::string& id : ids) {
      if (line.find(id) == std::string::npos) continue;
      out += line.substr(0, 400) + "\n";
      ++count;
      break;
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(CrashRecoveryTest, KilledWhileOrdersRunRestartsOnTheSameDataAndFinishesEveryOrder) {
  e2e::Site site(e2e::SiteOptions{8.0, "info"});
  enableSmartTermination(site);
  site.start();
  ASSERT_TRUE(site.waitReady()) << lastLines(site.output());

  FinishedWatch watch;
  const std::vector<Posted> orders = twentyOrders();
  ASSERT_EQ(orders.size(), 20u);
  std::set<std::string> simpleIds;
  for (const Posted& order : orders) {
    if (order.simple) simpleIds.insert(order.id);
  }
  std::vector<e2e::StatusFrame> framesAtKill;
  std::string sentBack;  // the simple order whose goods go back
  std::map<std::string, std::string> replied;  // order id -> state /orderDetails showed last
  {
    e2e::StatusStream stream(site);
    ASSERT_TRUE(e2e::waitFor([&] { return stream.opened(); }, 30s)) << lastLines(site.output());
    for (const Posted& order : orders) {
      const json reply = e2e::postOrder(site, order.body);
      ASSERT_EQ(reply.value("code", -1), 0) << order.id << " " << reply.dump();
    }
    sentBack = smartTerminateOne(site, orders, watch);
    ASSERT_FALSE(sentBack.empty()) << "no simple order went back\n" << lastLines(site.output());
    // The crash comes while at least three orders run and after some have
    // finished, while a simple order loads, another carries its goods to
    // its unload and orders of both kinds wait, so that every kind is there
    // to check after the restart.
    Stored atKill;
    ASSERT_TRUE(e2e::waitFor(
        [&] {
          atKill = readStored(site);
          watch.observe(atKill);
          return countIn(atKill, "RUNNING") >= 3 && countIn(atKill, "FINISHED") >= 2 &&
                 hasPhase(atKill, orders, Phase::Loading, sentBack) &&
                 hasPhase(atKill, orders, Phase::Unloading, sentBack) &&
                 hasPhase(atKill, orders, Phase::Waiting, sentBack) && hasWaitingOrder(atKill, orders);
        },
        240s, 50ms))
        << "running " << countIn(atKill, "RUNNING") << ", finished " << countIn(atKill, "FINISHED") << "\n"
        << lastLines(site.output());
    // Right after a pass has published: the replies and the status frame
    // taken last show what the store must hold at the kill.
    const size_t seen = stream.count();
    e2e::waitFor([&] { return stream.count() > seen; }, 5s, 5ms);
    for (const Posted& order : orders) {
      const std::string state = e2e::orderState(site, order.id);
      if (!state.empty()) replied[order.id] = state;
    }
    framesAtKill = stream.frames();
    site.kill();
    ASSERT_TRUE(site.process()->killedBy(SIGKILL));
    EXPECT_EQ(joined(sharedOrders(framesAtKill)), "") << "before the crash";
  }

  // What the crash left: the state a restart has to go on from.
  const Stored left = readStored(site);
  ASSERT_TRUE(left.read);
  watch.observe(left);
  for (const Posted& order : orders) EXPECT_FALSE(left.stateOf(order).empty()) << order.id << " not stored";
  // Nothing a reply or the last status showed is missing from the store or
  // older there.
  EXPECT_EQ(joined(behindTheStore(left, replied, simpleIds, "/orderDetails")), "");
  ASSERT_FALSE(framesAtKill.empty());
  std::map<std::string, std::string> pushed;
  for (const e2e::RobotSample& robot : framesAtKill.back().robots) {
    if (robot.orderId.rfind("crash-", 0) == 0) pushed[robot.orderId] = robot.orderState;
  }
  EXPECT_EQ(joined(behindTheStore(left, pushed, simpleIds, "the last status")), "");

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
  // Every complete order that had not ended was read back.
  for (const Posted& order : orders) {
    const std::string state = left.stateOf(order);
    if (order.simple || state == "FINISHED") continue;
    EXPECT_NE(started.find("recovery order:" + order.id + " "), std::string::npos) << order.id << " " << state;
  }

  // Every order, simple order and half of one ends FINISHED; the simple
  // order whose goods went back ends once they are back, its terminated
  // unload STOPPED.
  Stored end;
  auto allFinished = [&] {
    for (const Posted& order : orders) {
      if (order.id == sentBack) {
        if (end.half(order.id, "_unload_back") != "FINISHED" || phaseOf(end, order.id) != Phase::Ended) return false;
        continue;
      }
      if (end.stateOf(order) != "FINISHED") return false;
      if (order.simple && (end.half(order.id, "_load") != "FINISHED" || end.half(order.id, "_unload") != "FINISHED")) {
        return false;
      }
    }
    return true;
  };
  const bool finished = e2e::waitFor(
      [&] {
        end = readStored(site);
        watch.observe(end);
        return end.read && allFinished();
      },
      240s, 200ms);
  const std::string states = storedStates(end);
  ASSERT_TRUE(finished) << states << "at the crash:\n" << storedStates(left) << "rebuilt:\n"
                        << linesAbout(site.output(), unfinishedIds(end, orders)) << lastLines(site.output(), 10000);

  // Those that had finished before the crash keep their terminal time; the
  // details of all of them are found, from the dispatcher or, for those
  // that ended before the restart, from storage.
  for (const auto& entry : left.orderState) {
    if (entry.second != "FINISHED") continue;
    EXPECT_NE(left.terminalTime.at(entry.first), "0") << entry.first;
    EXPECT_EQ(end.terminalTime.at(entry.first), left.terminalTime.at(entry.first)) << entry.first;
  }
  for (const auto& entry : left.simpleState) {
    if (entry.second != "FINISHED") continue;
    EXPECT_EQ(end.simpleTerminalTime.at(entry.first), left.simpleTerminalTime.at(entry.first)) << entry.first;
  }
  for (const auto& entry : end.orderState) EXPECT_EQ(e2e::orderState(site, entry.first), entry.second) << entry.first;
  for (const auto& entry : end.simpleState) EXPECT_EQ(e2e::orderState(site, entry.first), entry.second) << entry.first;
  EXPECT_EQ(end.half(sentBack, "_unload"), "STOPPED");
  EXPECT_EQ(e2e::simpleOrderRow(site, sentBack)["unload_order_id"], sentBack + "_unload_back");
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
