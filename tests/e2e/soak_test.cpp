// The demo site under ordinary load, the way a new user tries it: the real
// qlm with its six simulated robots, the door and the lift takes three
// rounds of 24 orders posted at once (bin-to-bin on Floor1, orders to and
// from Floor2 through the door and the lift, simple orders and moves; more
// orders than robots, so the dispatcher joins some to busy robots). Every
// order ends FINISHED, and no robot stays stopped by another (error 52106)
// for more than a minute of the robots' time. The same runs with the
// multi-agent planner on; and two Floor2 robots sent past each other in
// opposite directions both get through with it off.
//
// The simulator's clock (robots, door and lift) runs five times as fast as
// the wall clock, and a case gets nine minutes at most. When nothing
// moves for a while the case ends at once with what stands: every robot's
// place, order, block groups and blocked text, the alarms, the lift and the
// door, and qlm's circular-wait warnings and give-way moves. Each order's
// end is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "e2e/support/e2e_site.h"

namespace {

using e2e::json;
using e2e::robotOrder;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulated robots drive at the demo robots' 1 m/s and live 500 ms of
// robot time per 100 ms simulator cycle.
constexpr double kSimSpeed = 1.0;
constexpr int kSimUpdateIntervalMs = 500;
constexpr double kTimeFactor = kSimUpdateIntervalMs / 100.0;

// The longest a robot may stay stopped by another, in robot time.
constexpr double kLongestWaitSimSeconds = 60.0;
// Nothing moved and no order changed state for this long (wall time): the
// fleet stands still, the case ends.
constexpr auto kStandstill = 40s;
// A case whose fleet keeps moving but does not get through its orders is
// cut off here (the ctest time-out leaves room for start and stop).
// An instrumented build runs the dispatcher and the planner several times
// slower; its case gets longer (and a longer ctest time-out).
#ifdef QLM_UNDER_SANITIZER
constexpr auto kCaseDeadline = 1500s;
#else
constexpr auto kCaseDeadline = 540s;
#endif

const std::vector<std::string> kFinalStates{"FINISHED", "FAILED", "STOPPED"};

// One posted order and where the test last saw it.
struct Tracked {
  std::string id;
  json body;
  std::string state;
};

// The 24 orders of one round, interleaved so that each kind is posted
// early and late.
std::vector<Tracked> roundOrders(const std::string& prefix) {
  auto id = [&](const std::string& name) { return prefix + "-" + name; };
  auto simple = [&](const std::string& name, const std::string& from, const std::string& to) {
    return Tracked{id(name), json{{"id", id(name)}, {"fromLoc", from}, {"toLoc", to}}, ""};
  };
  auto order = [&](const std::string& name, const std::vector<std::string>& stops) {
    return Tracked{id(name), robotOrder(id(name), "", stops), ""};
  };
  return {
      order("f1-a01-ws01", {"A-01:Load", "WS-01:Unload"}),
      order("up-a02-b01", {"A-02:Load", "B-01:Unload"}),
      order("down-b02-ws02", {"B-02:Load", "WS-02:Unload"}),
      simple("simple-a03-ws02", "A-03", "WS-02"),
      order("move-pp22", {"PP22"}),
      order("f1-a04-dock", {"A-04:Load", "DOCK-IN:Unload"}),
      order("f2-b03-pick", {"B-03:Load", "PICK-2:Unload"}),
      order("f1-dock-a01", {"DOCK-IN:Load", "A-01:Unload"}),
      simple("simple-b04-pick", "B-04", "PICK-2"),
      order("up-ws01-b05", {"WS-01:Load", "B-05:Unload"}),
      order("down-pick-a02", {"PICK-2:Load", "A-02:Unload"}),
      order("move-ap33", {"AP33"}),
      order("f1-ws02-a03", {"WS-02:Load", "A-03:Unload"}),
      simple("simple-dock-a04", "DOCK-IN", "A-04"),
      order("f1-a02-ws01", {"A-02:Load", "WS-01:Unload"}),
      order("up-dock-b02", {"DOCK-IN:Load", "B-02:Unload"}),
      order("move-ap13", {"AP13"}),
      order("down-b01-dock", {"B-01:Load", "DOCK-IN:Unload"}),
      simple("simple-pick-b03", "PICK-2", "B-03"),
      order("f1-a03-ws02", {"A-03:Load", "WS-02:Unload"}),
      order("f2-b05-b04", {"B-05:Load", "B-04:Unload"}),
      order("move-pp38", {"PP38"}),
      simple("simple-ws01-a01", "WS-01", "A-01"),
      order("f1-a04-ws01", {"A-04:Load", "WS-01:Unload"}),
  };
}

// Watches the fleet over /robotsStatus while orders run: how long each
// robot has been stopped by another, whether anything still moves.
class FleetWatch {
 public:
  explicit FleetWatch(const e2e::Site& site) : site_(site) {}

  // Polls until every order reached a final state, the fleet stood still
  // for kStandstill or `deadline` came. True when every order is final.
  bool run(std::vector<Tracked>& orders, Clock::time_point deadline) {
    const auto start = Clock::now();
    lastProgress_ = start;
    while (site_.running()) {
      const bool changed = readOrders(orders, start);
      const bool moved = readRobots();
      const auto now = Clock::now();
      if (changed || moved) lastProgress_ = now;
      if (allFinal(orders)) return true;
      if (now - lastProgress_ > kStandstill) {
        verdict_ = "the fleet stood still for " + std::to_string(kStandstill.count()) + " s";
        return false;
      }
      if (now > deadline) {
        verdict_ = "the fleet still moves, but the case's " + std::to_string(kCaseDeadline.count()) + " s are over";
        return false;
      }
      std::this_thread::sleep_for(500ms);
    }
    verdict_ = "qlm ended";
    return false;
  }

  // The longest wait seen so far, in robot time, and whose it was.
  double longestWait() const { return longest_; }
  const std::string& longestWaitText() const { return longestText_; }
  const std::string& verdict() const { return verdict_; }

  // What stands: every robot with its place, order, held block groups and
  // blocked text, the whole 52106 text and qlm's circular-wait warnings.
  std::string standing(const std::vector<Tracked>& orders) const {
    std::ostringstream out;
    const json status = e2e::robotsStatus(site_, "lifts,doors");
    const auto blocked = e2e::blockedTexts(status, e2e::robotNames(status));
    for (const std::string& robot : e2e::robotNames(status)) {
      const json entry = e2e::robotEntry(status, robot);
      const json report = entry.value("qlm_report", json::object());
      const json order = entry.value("current_order", json::object());
      out << robot << " at " << report.value("x", 0.0) << "," << report.value("y", 0.0) << " on "
          << entry.value("basic_info", json::object()).value("current_map", "") << " station "
          << report.value("current_station", "") << ", order " << order.value("id", "") << " "
          << order.value("state", "") << ", holds " << entry.value("area_resources_occupied", json::array()).dump();
      auto it = blocked.find(robot);
      if (it != blocked.end()) out << ", blocked: " << it->second;
      out << "\n";
    }
    for (const char* list : {"errors", "warnings"}) {
      for (const json& error : status.value(list, json::array())) out << list << ": " << error.dump() << "\n";
    }
    for (const char* devices : {"lifts", "doors"}) {
      for (const json& device : status.value(devices, json::array())) out << devices << ": " << device.dump() << "\n";
    }
    for (const Tracked& o : orders) {
      if (o.state != "FINISHED") out << o.id << " is " << (o.state.empty() ? "unknown" : o.state) << "\n";
    }
    // qlm's circular-wait warnings with who gave way where, and its last
    // other warnings and errors.
    std::istringstream log(site_.output());
    std::vector<std::string> recent;
    for (std::string line; std::getline(log, line);) {
      if (line.find("CircularWait") != std::string::npos || line.find("][Yield") != std::string::npos) {
        out << line << "\n";
      } else if (line.find("][warning][") != std::string::npos || line.find("][error][") != std::string::npos) {
        recent.push_back(line);
      }
    }
    constexpr size_t kRecentLines = 40;
    const size_t from = recent.size() > kRecentLines ? recent.size() - kRecentLines : 0;
    for (size_t i = from; i < recent.size(); ++i) out << recent[i] << "\n";
    return out.str();
  }

 private:
  static bool allFinal(const std::vector<Tracked>& orders) {
    return std::all_of(orders.begin(), orders.end(), isFinal);
  }

  // Reads the state of every order not yet final; prints when and how
  // each one ended. True when one changed.
  bool readOrders(std::vector<Tracked>& orders, Clock::time_point start) {
    bool changed = false;
    for (Tracked& o : orders) {
      if (isFinal(o)) continue;
      const std::string state = e2e::orderState(site_, o.id);
      if (!state.empty() && state != o.state) {
        o.state = state;
        changed = true;
        if (isFinal(o)) {
          std::cout << "  +" << std::chrono::duration<double>(Clock::now() - start).count() << " s " << o.id << " "
                    << o.state << std::endl;
        }
      }
    }
    return changed;
  }
  static bool isFinal(const Tracked& o) {
    return std::find(kFinalStates.begin(), kFinalStates.end(), o.state) != kFinalStates.end();
  }

  // Reads every robot's place and blocked text; true when one moved. A
  // robot's wait lasts while it stays blocked without moving: one that
  // moves up in a queue starts a new wait where it stops again.
  bool readRobots() {
    const json status = e2e::robotsStatus(site_);
    const auto names = e2e::robotNames(status);
    if (names.empty()) return false;
    const auto now = Clock::now();
    const auto blocked = e2e::blockedTexts(status, names);
    bool moved = false;
    for (const std::string& robot : names) {
      const json report = e2e::robotEntry(status, robot).value("qlm_report", json::object());
      const std::pair<double, double> at{report.value("x", 0.0), report.value("y", 0.0)};
      auto last = place_.find(robot);
      const bool movedNow =
          last != place_.end() && std::hypot(at.first - last->second.first, at.second - last->second.second) > 0.2;
      if (last == place_.end() || movedNow) place_[robot] = at;
      moved = moved || movedNow;
      auto text = blocked.find(robot);
      if (text == blocked.end() || movedNow) {
        blockedSince_.erase(robot);
        if (text == blocked.end()) continue;
      }
      const auto since = blockedSince_.emplace(robot, now).first->second;
      const double waited = std::chrono::duration<double>(now - since).count() * kTimeFactor;
      if (waited > longest_) {
        longest_ = waited;
        longestText_ = robot + ": " + text->second;
      }
    }
    return moved;
  }

  const e2e::Site& site_;
  Clock::time_point lastProgress_;
  std::map<std::string, std::pair<double, double>> place_;  // last place that counted as a move
  std::map<std::string, Clock::time_point> blockedSince_;    // robots stopped now, since when
  double longest_ = 0;
  std::string longestText_;
  std::string verdict_;
};

e2e::SiteOptions soakOptions() {
  e2e::SiteOptions options;
  options.simSpeed = kSimSpeed;
  options.simUpdateIntervalMs = kSimUpdateIntervalMs;
  return options;
}

// Starts the demo site with the multi-agent planner on or off.
// The dispatcher's own timers run on the wall clock. The wait before an
// idle robot drives to a park point (StartParkTime, 10 s by default) is cut
// by the simulator's factor, so that a robot whose order ended at a packing
// station holds the packing region as long in robot time as on a site.
constexpr double kStartParkSeconds = 10.0 / kTimeFactor;

void startSite(e2e::Site& site, bool mapf) {
  site.storeParams({{"VyrDispatcher", "MAPF", "bool", mapf ? "1" : "0"},
                    {"VyrDispatcher", "StartParkTime", "double", std::to_string(kStartParkSeconds)}});
  site.start();
}

// Posts every order at once; each must be taken.
void postAll(const e2e::Site& site, const std::vector<Tracked>& orders) {
  for (const Tracked& o : orders) {
    const json reply = e2e::postOrder(site, o.body);
    ASSERT_TRUE(reply.is_object()) << o.id << ": no reply";
    ASSERT_EQ(reply.value("code", -1), 0) << o.id << ": " << reply.dump();
  }
}

// Runs orders to their end and checks that each FINISHED and no robot
// waited too long; prints the longest wait.
void expectRoundFinishes(FleetWatch& watch, std::vector<Tracked>& orders, const std::string& round,
                         Clock::time_point deadline) {
  const auto start = Clock::now();
  const bool ended = watch.run(orders, deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << round << ": " << seconds << " s wall, longest wait so far " << watch.longestWait()
            << " s robot time (" << watch.longestWaitText() << ")" << std::endl;
  ASSERT_TRUE(ended) << round << ": " << watch.verdict() << "\n" << watch.standing(orders);
  for (const Tracked& o : orders) EXPECT_EQ(o.state, "FINISHED") << round << ": " << o.id;
  // Instrumented, a robot holds the packing region for several times as
  // long in robot time (the dispatcher's steps are slower, the robots'
  // clock is not), so the wait is printed but not judged there.
#ifndef QLM_UNDER_SANITIZER
  EXPECT_LE(watch.longestWait(), kLongestWaitSimSeconds) << watch.longestWaitText();
#endif
}

class SoakE2eTest : public ::testing::TestWithParam<bool> {};

TEST_P(SoakE2eTest, ThreeRoundsOf24OrdersAllFinishWithoutLongWaits) {
  const bool mapf = GetParam();
  e2e::Site site(soakOptions());
  startSite(site, mapf);
  ASSERT_TRUE(site.waitReady()) << site.output();
  FleetWatch watch(site);
  const auto deadline = Clock::now() + kCaseDeadline;
  for (int round = 1; round <= 3; ++round) {
    const std::string name = std::string(mapf ? "mapf" : "plain") + "-r" + std::to_string(round);
    std::vector<Tracked> orders = roundOrders(name);
    postAll(site, orders);
    expectRoundFinishes(watch, orders, name, deadline);
    if (HasFatalFailure()) return;  // a standstill does not end by itself: the next round would only wait too
  }
  std::cout << "longest wait: " << watch.longestWait() << " s robot time (" << watch.longestWaitText() << ")"
            << std::endl;
  EXPECT_TRUE(site.stop()) << site.output();
}

INSTANTIATE_TEST_SUITE_P(Mapf, SoakE2eTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// AMR-05 (parked off LM28) is sent to AP36 in the west while AMR-06
// (parked off LM29) is sent to AP32 in the east: on an aisle driven both
// ways they would meet head-on between LM28 and LM29; on the one-way loop
// they follow each other round it.
TEST(SoakHeadOnE2eTest, Floor2RobotsMeetingOnTheAisleBothFinish) {
  e2e::Site site(soakOptions());
  startSite(site, false);
  ASSERT_TRUE(site.waitReady()) << site.output();
  std::vector<Tracked> orders{{"head-on-west", robotOrder("head-on-west", "AMR-05", {"AP36"}), ""},
                              {"head-on-east", robotOrder("head-on-east", "AMR-06", {"AP32"}), ""}};
  postAll(site, orders);
  FleetWatch watch(site);
  expectRoundFinishes(watch, orders, "head-on", Clock::now() + kCaseDeadline);
  EXPECT_TRUE(site.stop()) << site.output();
}

}  // namespace
