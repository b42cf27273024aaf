// The VyrSimRobot plug-in's cycle running on its own thread while other
// threads edit robots, send requests, delete and add the robots, and the
// status subscriber sends requests and edits from its call-back. A watchdog
// ends the run when it stalls (a lock taken twice on one thread, or two
// locks in opposite orders); run under ThreadSanitizer it also checks that
// nothing is shared unguarded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_plugin_fixture.h"

namespace sim_test {
namespace {

constexpr int kEditors = 4;
constexpr int kAddRounds = 4;
// Generous: an instrumented build on a busy machine is slow. Only a stall
// comes near it.
constexpr std::chrono::minutes kWatchdog(3);

const std::vector<std::string> kEdits = {
    R"({"speed":1.2,"rotate_speed":0.5,"blocked":false,"emergency":false})",
    R"({"position":{"x":20.0,"y":12.0},"angle":0.3,"battery_percentage":0.8})",
    R"({"error":"[\"54001\"]","locked":true,"nickname":"op"})",
    R"({"error":"[]","position_by_name":"LM5","fail_current_task":true})",
    R"({"charging":false,"charge_speed":0.01,"pause_upon_operation":false,"connection_status":1})",
};

std::string editFor(const std::string& robot, size_t n) {
  json command = json::parse(kEdits[n % kEdits.size()]);
  command["vehicle_id"] = robot;
  return command.dump();
}

using SimRobotThreadsTest = SimPluginTest;

TEST_F(SimRobotThreadsTest, EditsRequestsAddsAndDeletesRunBesideTheCycle) {
  const auto& robots = qlm::scene::testing::demoRobotIds();
  std::atomic<int> fromCallback{0};
  // Set before the cycle starts, read only by it.
  probe.onStatus = [&](const Message_RobotsStatus& fleet) {
    if (fleet.robots_status_size() == 0) return;
    probe.send({{"AMR-01", SimRobot::LOCK, json{{"nick_name", "callback"}}.dump()}});
    sim->updateSimRobotState(editFor("AMR-02", static_cast<size_t>(fromCallback.load())));
    ++fromCallback;
  };
  sim->start();
  ASSERT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
  ASSERT_TRUE(qlm_test::waitUntil([&] { return probe.last().robots_status_size() == 6; }));

  std::atomic<bool> addsDone{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int e = 0; e < kEditors; ++e) {
    threads.emplace_back([&, e] {
      for (size_t n = 0; !addsDone.load(); ++n) sim->updateSimRobotState(editFor(robots[(n + e) % robots.size()], n));
      ++finished;
    });
  }
  threads.emplace_back([&] {
    const json task{{"id", "LM9"}, {"source_id", "PP21"}, {"task_id", "T"}, {"percentage", 1.0}};
    // One batch per published status, so the queues stay short.
    for (size_t n = 0; !addsDone.load(); ++n) {
      probe.send({{"R9", SimRobot::LOCK, ""}, {robots[n % robots.size()], SimRobot::MOVE_TASK_LIST,
                                              json{{"move_task_list", {task}}}.dump()}});
      sim->sendCMD("AMR-03", json{{"code", SimRobot::UNLOCK}}.dump());
      const int seen = probe.count();
      qlm_test::waitUntil([&] { return probe.count() > seen || addsDone.load(); });
    }
    ++finished;
  });
  threads.emplace_back([&] {
    // Each request once the last one shows in the status (an add asked for
    // before the delete is served would meet robots and fail).
    const auto publishes = [&](int robotCount) {
      const int seen = probe.count();
      qlm_test::waitUntil([&] { return probe.count() > seen && probe.last().robots_status_size() == robotCount; });
    };
    for (int round = 0; round < kAddRounds; ++round) {
      sim->deleteAllSimRobots();
      publishes(0);
      sim->requestAddManySimRobots();
      publishes(6);
      sim->removeSimRobot("AMR-06");
    }
    addsDone = true;
    ++finished;
  });

  if (!qlm_test::waitUntil([&] { return finished.load() == kEditors + 2; }, kWatchdog)) {
    std::fprintf(stderr, "watchdog: the simulated robots stalled (%d of %d threads finished, %d statuses)\n",
                 finished.load(), kEditors + 2, probe.count());
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();

  const int seen = probe.count();
  EXPECT_TRUE(qlm_test::waitUntil([&] { return probe.count() >= seen + 3; })) << "the cycle goes on";
  EXPECT_GT(fromCallback.load(), 0);
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    const Message_RobotsStatus fleet = probe.last();
    const Message_RobotStatus* robot = findRobot(fleet, "AMR-01");
    return robot && robot->lock_info().nick_name() == "callback";
  }));
  EXPECT_TRUE(log.containing("FailedToExecuteRobotCMD").empty());
  stopPlugin();
}

}  // namespace
}  // namespace sim_test
