// The site and fixture of the scheduler's tests.
//
// Every robot has map "m1" of area "A": a line of points LM1 (0,0),
// LM2 (0.8,0), LM3 (1.8,0), LM4 (10,0), LM5 (20,0), LM6 (30,0) joined both
// ways, with the bins B1 ... B6 on them; and the one-way spur
// LM8 (50,0) -> LM7 (40,0) -> LM6, so LM8 cannot be reached and LM7 only
// over the spur. The scheduler's calls of the dispatcher's admission test,
// command hand-over and block finishing are played by the fixture: every
// robot admits every order, hand-overs and finished blocks are recorded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scheduling/schedule_host.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {

class ScheduleTest : public ::testing::Test, public ScheduleHost {
 protected:
  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // The site with these groups of robots; the start-up gate is opened.
  void loadSite(const Groups& groups) {
    MapBuilder map("m1");
    const double xs[] = {0, 0.8, 1.8, 10, 20, 30, 40, 50};
    for (int i = 0; i < 8; ++i) map.point("LM" + std::to_string(i + 1), xs[i], 0);
    for (int i = 1; i < 6; ++i) map.road("LM" + std::to_string(i), "LM" + std::to_string(i + 1));
    for (int i = 1; i <= 6; ++i) map.bin("B" + std::to_string(i), "LM" + std::to_string(i));
    map.curve("StraightPath", "LM8", "LM7").curve("StraightPath", "LM7", "LM6");
    const std::string mapText = map.text();
    SiteBuilder site;
    for (const auto& g : groups) {
      site.group(g.first, g.second);
      for (const auto& r : g.second) site.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", mapText);
    }
    std::string error;
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    h.startPhase();
    ASSERT_FALSE(d().m_robots.empty());
    d().m_reboot_disconnect = false;
    s().host = this;
  }
  void loadSite() { loadSite({{"G", {"R1", "R2"}}}); }
  // The site with JoinableDist 1 m, R1 running the published order "busy"
  // to B1 and R2 idle at the far end of the line.
  void loadBusyR1AndIdleR2() {
    loadSite();
    ASSERT_TRUE(h.setParam<double>("JoinableDist", 1.0));
    place("R2", 6);
    RobotOrder& busy = addOrder("busy", "B1");
    busy.syncOrderState(ORDERSTATE::RUNNING);
    s().robotSchedules["R1"].currentOrder = entry("busy", 1);
    s().robotSchedules["R1"].currentOrder.published = true;
  }

  // ScheduleHost: every robot admits every order; hand-overs and finished
  // blocks are recorded.
  bool orderToRobot(Robot&, RobotOrder&) override { return true; }
  void setOrder(std::string text) override { handed.push_back(text); }
  void autoFinishBlock(const std::string& robot) override { finishedBlocks.push_back(robot); }

  VyrDispatcher& d() { return h.dispatcher(); }
  VyrSchedule& s() { return d().m_schedule; }
  OrderManager& orders() { return d().m_order_manager; }
  RobotOrder& order(const std::string& id) {
    RobotOrder* found = orders().getOrder(id);
    if (!found) throw std::runtime_error("no order " + id);
    return *found;
  }

  // A robot stands still at point `id`.
  void place(const std::string& robot, int32_t id) { h.robot(robot).topoPositions = {{id, id, 1.0}}; }

  void queue(const nlohmann::json& command) { s().setOrderList(command.dump()); }
  // A one-block order request.
  static nlohmann::json orderBody(const std::string& id, const std::string& location, const std::string& binTask = "",
                                  bool complete = true) {
    return {{"id", id},
            {"complete", complete},
            {"blocks", {{{"blockId", id + "-b"}, {"location", location}, {"binTask", binTask}}}}};
  }
  // A one-block robot order, stored, in TOBEDISPATCHED.
  RobotOrder& addOrder(const std::string& id, const std::string& location, const std::string& binTask = "",
                       bool complete = true) {
    nlohmann::json body = orderBody(id, location, binTask, complete);
    RobotOrder built(body, ChargeType::NORMAL);
    s().setRobotGroup(built);
    orders().addOrder(built);
    return order(id);
  }
  // A schedule entry ending at point `end`.
  static ScheduleEntry entry(const std::string& id, int32_t end, int32_t freeContainers = 2, bool isLoad = true,
                             bool complete = true) {
    ScheduleEntry e;
    e.orderId = id;
    e.cost = 0.0;
    e.freeContainers = freeContainers;
    e.endPosition = {end, end, 1.0};
    e.isLoad = isLoad;
    e.complete = complete;
    return e;
  }
  std::vector<std::string> futureIds(const std::string& robot) {
    std::vector<std::string> ids;
    for (const auto& e : s().robotSchedules.at(robot).futureOrders) ids.push_back(e.orderId);
    return ids;
  }
  // The (order id, vehicle) of every "setOrder" hand-over so far.
  std::vector<std::pair<std::string, std::string>> handedOrders() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& text : handed) {
      const nlohmann::json command = nlohmann::json::parse(text);
      if (command.value("command", "") != "setOrder") continue;
      out.emplace_back(command["body"].value("id", ""), command["body"].value("vehicle", ""));
    }
    return out;
  }

  DispatcherHarness h;
  std::vector<std::string> handed;
  std::vector<std::string> finishedBlocks;
};

}  // namespace dispatcher_test
