// Test support for the simulated robots: the maps of the demo's first layout
// (group "LatentLifters") in the map holder (as the plug-in's add worker puts
// them there), a small map of broken curves, robots built as the plug-in builds
// them, and helpers that send robot requests and run cycles.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "map_holder.h"
#include "scene/testing/demo_scene.h"
#include "sim_robot.h"
#include "support/log_capture.h"
#include "support/text_file.h"

namespace sim_test {

using nlohmann::json;

constexpr int kIntervalMs = 100;
constexpr const char* kBrokenMap = "broken";
constexpr const char* kBrokenGroup = "TestGroup";

// A map and both bin tables under (map name, group), as the add worker adds
// them.
inline void addMapWithBins(const std::string& mapName, const std::string& group,
                           const qlm::protocol::Message_Map& map) {
  auto* holder = simutil::MapHolder::instance();
  holder->addMap(mapName, group, map);
  simutil::BinPointMapping binPoints;
  simutil::BinMapping bins;
  simutil::buildBinMappings(map, binPoints, bins);
  holder->addBinMapping(mapName, group, bins);
  holder->addBinPointMapping(mapName, group, binPoints);
}

inline qlm::protocol::Message_Map readMapFile(const std::string& path) {
  qlm::protocol::Message_Map map;
  const auto result = google::protobuf::util::JsonStringToMessage(qlm_test::readText(path), &map);
  EXPECT_TRUE(result.ok()) << path << ": " << result.ToString();
  return map;
}

// A move-task item as the dispatcher writes it for a plain driving step.
inline json moveTask(const std::string& source, const std::string& target, const std::string& taskId) {
  return json{{"dispatcherArgs", {{"curSection", 0}, {"totalSection", 1}}},
              {"id", target},
              {"operation", "Wait"},
              {"percentage", 1.0},
              {"source_id", source},
              {"task_id", taskId}};
}

// A task at the robot's own position with the given operation keys.
inline json selfTask(const std::string& taskId, const json& operation) {
  json item = operation;
  item["id"] = "SELF_POSITION";
  item["source_id"] = "SELF_POSITION";
  item["task_id"] = taskId;
  return item;
}

class SimRobotTest : public ::testing::Test {
 protected:
  // The maps of the demo's first layout (tests/fixtures/two_way_site), its
  // aisles driven both ways: the cases drive LM1-LM2-LM3 east and serve
  // A-01 from LM2.
  void SetUp() override {
    simutil::MapHolder::instance()->clear();
    for (const char* mapName : {"floor1.smap", "floor2.smap"}) {
      addMapWithBins(mapName, qlm::scene::testing::kDemoGroup,
                     readMapFile(std::string(QLM_SOURCE_ROOT) + "/tests/fixtures/two_way_site/maps/" + mapName));
    }
    addMapWithBins(kBrokenMap, kBrokenGroup, readMapFile(std::string(QLM_TEST_SOURCE_DIR) + "/data/broken.smap"));
  }

  // A robot on a station of the demo site (or of the broken-curve map when
  // the group says so), with the plug-in's default parameters and an update
  // interval of 100 ms.
  static std::unique_ptr<SimRobot> makeRobot(const std::string& station, const std::string& mapName = "floor1.smap",
                                             int64_t containers = 0,
                                             const std::string& group = qlm::scene::testing::kDemoGroup) {
    SimRobotInitializer init;
    init.name = "AMR-01";
    init.mapName = mapName;
    init.groupName = group;
    init.numberOfContainers = containers;
    RobotUpdater start(init);
    start.m_update_interval_ms = kIntervalMs;
    auto robot = std::make_unique<SimRobot>(start, init.shape);
    robot->setRobotPositionByInstanceName(station);
    return robot;
  }

  static void send(SimRobot& robot, int code, const std::string& body = std::string()) {
    qlm::protocol::vyr::Message_RobotCMD command;
    command.set_uuid(robot.name);
    command.set_code(code);
    command.set_cmd(body);
    robot.executeRobotCMD(command);
  }

  static void sendTasks(SimRobot& robot, const json& items) {
    send(robot, SimRobot::MOVE_TASK_LIST, json{{"move_task_list", items}}.dump());
  }

  static qlm::protocol::vyr::Message_RobotStatus status(const SimRobot& robot) {
    qlm::protocol::vyr::Message_RobotStatus s;
    robot.getRobotStatus(s);
    return s;
  }

  // The reported status of a task id; -1 when the robot lists no such task.
  static int taskStatus(const SimRobot& robot, const std::string& taskId) {
    const auto s = status(robot);
    for (const auto& entry : s.moves_status().task_status_package().task_status_list()) {
      if (entry.task_id() == taskId) return entry.status();
    }
    return -1;
  }

  // Runs cycles until `done` holds; the number of cycles run, or -1 when it
  // still does not hold after maxCycles.
  template <typename Done>
  static int runUntil(SimRobot& robot, Done done, int maxCycles = 20000) {
    for (int n = 1; n <= maxCycles; ++n) {
      robot.runCycle();
      if (done()) return n;
    }
    return -1;
  }

  // Cycles until the task is reported finished (4).
  static int cyclesToFinish(SimRobot& robot, const std::string& taskId, int maxCycles = 20000) {
    return runUntil(robot, [&] { return taskStatus(robot, taskId) == 4; }, maxCycles);
  }

  // Every log line of the test (a simulated robot writes many per cycle).
  qlm_test::LogCapture log;
};

}  // namespace sim_test
