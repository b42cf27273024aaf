// The scheduler's choice on a generated 300-robot site against the full
// search it replaces: every idle robot searching a path to every order of
// its window, every join and every published-order test searching every
// pair. The reference is kept here as it ran; both see the same recorded
// inputs (robots, positions, busy schedules, orders with priorities and
// waiting times) pass after pass, with the search's noise off.
//
// The site: a 16 x 16 grid of points 3 m apart (LM1 ... LM256), rows
// joined both ways, odd columns one way up and even columns both ways; a
// one-way entry from LM256 into a pocket LM262 ... LM266 with no way out;
// and an island LM257 ... LM261 reached from nowhere.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

#include "easy_time_logger.h"
#include "schedule_site.h"

namespace dispatcher_test {
namespace {

constexpr int kRobots = 300;
constexpr int kSide = 16;
constexpr int kGrid = kSide * kSide;
constexpr int kPoints = kGrid + 10;
constexpr int kPasses = 300;
constexpr size_t kWindow = 100;
constexpr double kSpacing = 3.0;

std::string lm(int id) { return "LM" + std::to_string(id); }
int gridId(int row, int column) { return row * kSide + column + 1; }

std::string siteMap() {
  MapBuilder map("m1");
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) map.point(lm(gridId(r, c)), c * kSpacing, r * kSpacing);
  for (int i = 0; i < 5; ++i) map.point(lm(kGrid + 1 + i), 100.0 + i * kSpacing, 0.0);   // island
  for (int i = 0; i < 5; ++i) map.point(lm(kGrid + 6 + i), 100.0 + i * kSpacing, 20.0);  // pocket
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c + 1 < kSide; ++c) map.road(lm(gridId(r, c)), lm(gridId(r, c + 1)));
  for (int c = 0; c < kSide; ++c) {
    for (int r = 0; r + 1 < kSide; ++r) {
      if (c % 2 == 0) {
        map.road(lm(gridId(r, c)), lm(gridId(r + 1, c)));
      } else {
        map.curve("StraightPath", lm(gridId(r, c)), lm(gridId(r + 1, c)));
      }
    }
  }
  for (int i = 0; i + 1 < 5; ++i) {
    map.road(lm(kGrid + 1 + i), lm(kGrid + 2 + i));
    map.road(lm(kGrid + 6 + i), lm(kGrid + 7 + i));
  }
  map.curve("StraightPath", lm(kGrid), lm(kGrid + 6));
  return map.text();
}

int64_t seconds(double s) { return static_cast<int64_t>(s * 1e7); }
double waitSeconds(int64_t receiveTicks, int64_t now) {
  return static_cast<double>((now - receiveTicks) / 10000) / 1000.0;
}
bool takenOrEnded(ORDERSTATE state) {
  return state == ORDERSTATE::RUNNING || state == ORDERSTATE::FINISHED || state == ORDERSTATE::FAILED ||
         state == ORDERSTATE::STOPPED;
}

// What a join chose: robot and place, or no robot.
struct Join {
  std::string robot;
  int32_t index = -1;
  bool operator==(const Join& o) const { return robot == o.robot && index == o.index; }
};

class ScheduleNearestTest : public ScheduleTest {
 protected:
  void SetUp() override {
    SiteBuilder site;
    std::vector<std::string> robots;
    for (int i = 0; i < kRobots; ++i) robots.push_back(gridRobotId(i));
    site.group("G", robots);
    const std::string map = siteMap();
    for (const auto& r : robots) site.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", map);
    std::string error;
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    h.startPhase();
    d().m_reboot_disconnect = false;
    s().host = this;
    s().joinableDist = 7.0;
    d().m_topology.setNoiseSource([] { return 0; });
    // Millions of debug lines would be kept by the capture: warnings and
    // errors only while the passes run.
    boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::warning);
  }
  void TearDown() override { boost::log::core::get()->reset_filter(); }

  // ---- the full search as it ran before ----

  struct Reference {
    std::vector<NearestOrderCandidate> best;  // per idle robot with an offer, in robot order
    NearestOrderSet publish;
    std::vector<std::string> refused;  // orders without a path, in the order found
    // Every idle robot's cost of every order it found a path to.
    std::map<std::string, std::map<std::string, double>> costs;
  };

  Reference referenceNearest(const std::vector<std::string>& pending, int64_t now) {
    Reference out;
    std::set<std::string> refused;
    for (auto& item : d().m_robots) {
      Robot& robot = item.second;
      const RobotSchedule& schedule = s().robotSchedules.at(item.first);
      if (!schedule.currentOrder.orderId.empty() || !schedule.futureOrders.empty()) continue;
      NearestOrderSet nearest;
      size_t count = 0;
      for (const std::string& id : pending) {
        if (++count > kWindow) break;
        RobotOrder* o = orders().getOrder(id);
        if (!o || o->group.empty()) continue;
        if ((!o->vehicle.empty() && o->vehicle != robot.name) || robot.group != o->group ||
            takenOrEnded(o->state) || refused.count(id))
          continue;
        const int32_t point = robot.location2Id(o->keyRoute);
        if (point < 0) continue;
        std::vector<int32_t> path;
        const double distance = robot.taskDispatcher.planMinPath(path, point);
        const double cost = d().getAgvCost(distance, o->priority, waitSeconds(o->receiveTicks, now));
        if (distance < 0) {
          refused.insert(id);
          out.refused.push_back(id);
          continue;
        }
        nearest.insert({robot.name, id, cost, point});
        out.costs[robot.name][id] = cost;
      }
      if (nearest.empty()) continue;
      out.best.push_back(*nearest.begin());
      out.publish.insert(*nearest.begin());
    }
    return out;
  }

  std::vector<NearestOrderCandidate> referencePublished(const NearestOrderSet& candidates) {
    std::vector<NearestOrderCandidate> published;
    if (candidates.empty()) return published;
    auto it = candidates.begin();
    published.push_back(*it);
    for (++it; it != candidates.end(); ++it) {
      const NearestOrderCandidate& c = *it;
      const RobotOrder* o = orders().getOrder(c.orderId);
      if (!o) continue;
      const bool load = o->firstBinTask == d().FromBinTask.get();
      bool blocked = false;
      for (const NearestOrderCandidate& p : published) {
        if (p.orderId == c.orderId) {
          blocked = true;
          break;
        }
        const RobotOrder* other = orders().getOrder(p.orderId);
        if (!other || other->group != o->group) continue;
        if (load && other->firstBinTask == d().FromBinTask.get()) {
          if (h.robot(p.robot).emptyContainerCount - 1 < 1) continue;
        }
        if (p.pointId == c.pointId || s().joinableDist > s().getPointPathCost(c.robot, p.pointId, c.pointId)) {
          blocked = true;
          break;
        }
      }
      if (!blocked) published.push_back(c);
    }
    return published;
  }

  // The robot and place the join of a plain order would take.
  Join referenceJoin(const RobotOrder& o) {
    const int32_t target = s().getLocationPointId(o.keyRoute, o.group);
    const bool load = o.firstBinTask == d().FromBinTask.get();
    struct Candidate {
      int32_t index;
      double cost;
      std::string robot;
    };
    std::vector<Candidate> candidates;
    for (const auto& item : s().robotSchedules) {
      const std::string& r = item.first;
      const RobotSchedule& schedule = item.second;
      if (!o.vehicle.empty() && o.vehicle != r) continue;
      if (d().m_robot_group.at(r) != o.group) continue;
      const ScheduleEntry& current = schedule.currentOrder;
      if ((schedule.futureOrders.empty() && current.orderId.empty()) || !current.complete) continue;
      bool indexZero = true;
      if (load) {
        bool room = !(schedule.futureOrders.empty() && current.freeContainers <= 0);
        for (const ScheduleEntry& e : schedule.futureOrders) room = room && e.freeContainers >= 1;
        if (!room) continue;
        indexZero = current.freeContainers >= 1;
      }
      if (indexZero) {
        const double c = s().getPathCost(r, current.endPosition, target);
        if (c >= 0 && c < s().joinableDist) candidates.push_back({0, c, r});
      }
      const size_t count = schedule.futureOrders.size();
      for (size_t i = 0; i < count; ++i) {
        const ScheduleEntry& e = schedule.futureOrders[i];
        if (!e.complete) break;
        if (!o.complete && i + 1 != count) continue;
        if (load && e.freeContainers < 1) continue;
        const double c = s().getPathCost(r, e.endPosition, target);
        if (c >= 0 && c < s().joinableDist) candidates.push_back({static_cast<int32_t>(i + 1), c, r});
      }
    }
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates) {
      const bool better =
          !best || (std::fabs(c.cost - best->cost) >= 0.001 ? c.cost < best->cost : c.index > best->index);
      if (better) best = &c;
    }
    return best ? Join{best->robot, best->index} : Join{};
  }

  // ---- the recorded inputs ----

  // A robot somewhere on the site: mostly on the grid, at a point or
  // between two points of a row; now and then in the pocket or on the
  // island.
  void moveRobot(Robot& robot) {
    const int where = pick(0, 399);
    if (where <= 1) {
      const int id = kGrid + 1 + where * 5 + pick(0, 4);
      robot.topoPositions = {{id, id, 1.0}};
      return;
    }
    const int row = pick(0, kSide - 1);
    const int column = pick(0, kSide - 2);
    const int a = gridId(row, column);
    const int b = gridId(row, column + 1);
    if (pick(0, 1) == 0) {
      robot.topoPositions = {{a, a, 1.0}};
    } else {
      const double p = pick(1, 9) / 10.0;
      robot.topoPositions = {{a, b, p}, {b, a, 1.0 - p}};
    }
  }

  // Idle (an empty schedule) or busy with an order ending at a point and
  // sometimes one more after it.
  void setSchedule(const std::string& name) {
    RobotSchedule& schedule = s().robotSchedules.at(name);
    schedule.clear();
    if (pick(0, 99) < 30) return;
    schedule.currentOrder = entry("run-" + name, pick(1, kGrid), pick(0, 2));
    if (pick(0, 2) == 0) schedule.futureOrders.push_back(entry("next-" + name, pick(1, kGrid), pick(0, 2)));
  }

  void addPendingOrder(int64_t now) {
    const std::string id = "O" + std::to_string(++orderCount);
    const int point = pick(0, 99) < 3 ? kGrid + 1 + pick(0, 9) : pick(1, kGrid);
    const std::string binTask = pick(0, 3) == 0 ? d().FromBinTask.get() : "";
    RobotOrder& o = addOrder(id, lm(point), binTask);
    o.priority = pick(0, 9) == 0 ? 1 : 0;
    o.receiveTicks = now - seconds(pick(0, 900) / 3.0);
    if (pick(0, 29) == 0) o.vehicle = gridRobotId(pick(0, kRobots - 1));
    pending.push_back(id);
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  std::mt19937 rng{20261215};
  int orderCount = 0;
  std::vector<std::string> pending;
};

TEST_F(ScheduleNearestTest, ChoicesJoinsAndRefusalsMatchTheFullSearch) {
  int64_t now = seconds(1.8e9);
  for (auto& item : d().m_robots) {
    moveRobot(item.second);
    setSchedule(item.first);
    item.second.emptyContainerCount = pick(0, 3);
  }
  size_t joins = 0, offers = 0, refusals = 0, published = 0, weighed = 0, stayedIdle = 0;
  // Idle robots where they stood in the last pass: their walks and lengths
  // are kept from it.
  std::map<std::string, std::vector<qlm::algorithm::TopoPos>> idleBefore;
  for (int pass = 0; pass < kPasses; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    now += seconds(1.0 + pick(0, 10) / 10.0);
    // Some robots move, get busy or idle; orders come; the wait goes on.
    for (auto& item : d().m_robots) {
      if (pick(0, 9) == 0) moveRobot(item.second);
      if (pick(0, 14) == 0) setSchedule(item.first);
    }
    while (pending.size() < 140) addPendingOrder(now);
    if (pass % 50 == 25) s().joinableDist = s().joinableDist == 7.0 ? 4.0 : 7.0;

    // Joins of the first orders: the same robot and place.
    std::map<std::string, std::pair<ScheduleEntry, std::vector<ScheduleEntry>>> before;
    for (const auto& item : s().robotSchedules)
      before[item.first] = {item.second.currentOrder, item.second.futureOrders};
    s().prepareJoins();
    for (size_t i = 0; i < 12 && i < pending.size(); ++i) {
      RobotOrder& o = order(pending[i]);
      const Join expected = referenceJoin(o);
      std::string vehicle = o.vehicle;
      Join got;
      if (s().getRobot(o, vehicle)) {
        got.robot = vehicle;
        const auto& future = s().robotSchedules.at(vehicle).futureOrders;
        for (size_t k = 0; k < future.size(); ++k)
          if (future[k].orderId == o.id) got.index = static_cast<int32_t>(k);
        RobotSchedule& changed = s().robotSchedules.at(vehicle);
        changed.currentOrder = before.at(vehicle).first;
        changed.futureOrders = before.at(vehicle).second;
        ++joins;
      }
      ASSERT_EQ(got.robot, expected.robot) << o.id;
      ASSERT_EQ(got.index, expected.index) << o.id;
    }
    s().finishJoins();

    // Every idle robot's choice and the refused orders.
    const Reference ref = referenceNearest(pending, now);
    NearestOrderSet candidates;
    EasyTimeLogger timer("test");
    s().searchNearestOrders(timer, pending, candidates, now);
    std::vector<NearestOrderCandidate> best;
    for (const auto& item : s().robotSchedules)
      if (!item.second.nearestOrders.empty()) best.push_back(*item.second.nearestOrders.begin());
    ASSERT_EQ(best.size(), ref.best.size());
    for (size_t i = 0; i < best.size(); ++i) {
      EXPECT_EQ(best[i].robot, ref.best[i].robot);
      EXPECT_EQ(best[i].orderId, ref.best[i].orderId) << best[i].robot;
      EXPECT_EQ(best[i].cost, ref.best[i].cost) << best[i].robot;
      EXPECT_EQ(best[i].pointId, ref.best[i].pointId) << best[i].robot;
    }
    std::vector<std::string> refused;
    for (const std::string& id : pending) {
      const RobotOrder& o = order(id);
      if (o.state == ORDERSTATE::STOPPED && o.errors.count(60009)) refused.push_back(id);
    }
    std::vector<std::string> expectedRefused = ref.refused;
    std::sort(expectedRefused.begin(), expectedRefused.end());
    std::sort(refused.begin(), refused.end());
    ASSERT_EQ(refused, expectedRefused);

    // Every pair weighed (kept from an earlier pass or searched now) costs
    // what the full search gives; robots that stand idle pass after pass
    // are among them.
    std::map<std::string, std::vector<qlm::algorithm::TopoPos>> idleNow;
    for (const auto& item : s().robotSchedules) {
      const RobotSchedule& schedule = item.second;
      if (!schedule.currentOrder.orderId.empty() || !schedule.futureOrders.empty()) continue;
      const auto& positions = h.robot(item.first).topoPositions;
      auto was = idleBefore.find(item.first);
      if (was != idleBefore.end() && was->second == positions && !schedule.nearestOrders.empty()) ++stayedIdle;
      idleNow[item.first] = positions;
      for (const NearestOrderCandidate& c : schedule.nearestOrders) {
        auto robotCosts = ref.costs.find(c.robot);
        ASSERT_TRUE(robotCosts != ref.costs.end()) << c.robot;
        auto cost = robotCosts->second.find(c.orderId);
        ASSERT_TRUE(cost != robotCosts->second.end()) << c.robot << " " << c.orderId;
        EXPECT_EQ(c.cost, cost->second) << c.robot << " " << c.orderId;
        ++weighed;
      }
    }
    idleBefore = std::move(idleNow);

    // The published choice from the same offers.
    ASSERT_EQ(candidates.size(), ref.publish.size());
    const std::vector<NearestOrderCandidate> chosen = s().choosePublished(candidates);
    const std::vector<NearestOrderCandidate> expectedChosen = referencePublished(ref.publish);
    ASSERT_EQ(chosen.size(), expectedChosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
      EXPECT_EQ(chosen[i].robot, expectedChosen[i].robot);
      EXPECT_EQ(chosen[i].orderId, expectedChosen[i].orderId);
    }
    if (HasFailure()) return;
    offers += best.size();
    refusals += refused.size();
    published += chosen.size();

    // Published and refused orders leave the list; the robots that took one
    // get busy.
    std::set<std::string> gone(refused.begin(), refused.end());
    for (const auto& c : chosen) {
      gone.insert(c.orderId);
      RobotSchedule& schedule = s().robotSchedules.at(c.robot);
      schedule.currentOrder = entry(c.orderId, c.pointId, pick(0, 2));
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const std::string& id) { return gone.count(id); }),
                  pending.end());
  }
  // The run exercised what it compares.
  EXPECT_GT(joins, 100u);
  EXPECT_GT(offers, 1000u);
  EXPECT_GT(refusals, 20u);
  EXPECT_GT(published, 500u);
  EXPECT_GT(weighed, offers);
  EXPECT_GT(stayedIdle, 1000u);
}

}  // namespace
}  // namespace dispatcher_test
