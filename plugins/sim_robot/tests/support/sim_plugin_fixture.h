// Test support for the VyrSimRobot plug-in: a fleet probe plug-in that sends
// robot requests on the command topic and records the fleet status, the
// plug-in set up as the host sets it up in a temporary user-data directory,
// and small sites packed into scene archives with the scene library's zip
// writer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/nplugin.h"
#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "scene/zip_writer.h"
#include "support/chart_test_support.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "vyr_sim_robot.h"

namespace sim_test {

using nlohmann::json;
using qlm::protocol::vyr::Message_RobotCMD;
using qlm::protocol::vyr::Message_RobotsStatus;
using qlm::protocol::vyr::Message_RobotStatus;
using qlm::protocol::vyr::Message_VyrCMD;

constexpr const char* kPlugin = "VyrSimRobot";
constexpr const char* kCommandTopic = "qlm.protocol.vyr.Message_VyrCMD";
constexpr const char* kStatusTopic = "qlm.protocol.vyr.Message_RobotsStatus";

// Stands for the dispatcher and the robot link: publishes robot requests and
// records every fleet status it receives. onStatus (set before the topics
// are connected) runs inside the status call-back.
class FleetProbe : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createPublisher<Message_VyrCMD>();
    setTopicCallBack<Message_RobotsStatus>(&FleetProbe::onMessage, this);
  }
  void run() override {}

  int count() const { return count_.load(); }
  Message_RobotsStatus last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

  // Sends one command message with a request per (vehicle, code, body).
  void send(const std::vector<std::tuple<std::string, int, std::string>>& requests) {
    Message_VyrCMD message;
    for (const auto& r : requests) {
      Message_RobotCMD* command = message.add_robot_cmds();
      command->set_uuid(std::get<0>(r));
      command->set_code(std::get<1>(r));
      command->set_cmd(std::get<2>(r));
    }
    publishTopic(message);
  }

  std::function<void(const Message_RobotsStatus&)> onStatus;

 private:
  void onMessage(google::protobuf::Message* message) {
    const auto& status = static_cast<const Message_RobotsStatus&>(*message);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_.CopyFrom(status);
    }
    ++count_;
    if (onStatus) onStatus(status);
  }

  mutable std::mutex mutex_;  // guards last_
  Message_RobotsStatus last_;
  std::atomic<int> count_{0};
};

// Sets a plug-in object up as the host's getPlugin does: names, Lua state,
// parameters, set-up operations, its Lua table, then its parameters saved.
inline void setUpLikeTheHost(qlm::NPluginInterface& plugin, const std::string& name, lua_State* L) {
  plugin.setName(name);
  plugin.setOriginalName(name);
  plugin.initialize();
  core_test::setUpPlugin(plugin, name, L);
  plugin.saveParam();
}

// The status of one robot in a fleet message, or nullptr.
inline const Message_RobotStatus* findRobot(const Message_RobotsStatus& fleet, const std::string& name) {
  for (const auto& robot : fleet.robots_status()) {
    if (robot.uuid() == name) return &robot;
  }
  return nullptr;
}

// A small site: areas with their points, robots with their properties,
// maps and models, packed into an archive as the scene store reads it.
class SiteBuilder {
 public:
  using Point = std::pair<std::string, std::pair<double, double>>;

  // A map whose points are the given stations, with a straight path from
  // each station to the next.
  static qlm::protocol::Message_Map map(const std::vector<Point>& points) {
    qlm::protocol::Message_Map m;
    m.mutable_header()->set_resolution(0.02);
    for (const auto& p : points) {
      auto* point = m.add_advanced_point_list();
      point->set_class_name("LocationMark");
      point->set_instance_name(p.first);
      point->mutable_pos()->set_x(p.second.first);
      point->mutable_pos()->set_y(p.second.second);
    }
    for (int i = 0; i + 1 < m.advanced_point_list_size(); ++i) {
      auto* curve = m.add_advanced_curve_list();
      curve->set_class_name("StraightPath");
      curve->set_instance_name(points[i].first + "-" + points[i + 1].first);
      *curve->mutable_start_pos() = m.advanced_point_list(i);
      *curve->mutable_end_pos() = m.advanced_point_list(i + 1);
    }
    return m;
  }

  // An area listing the point names in its logical map.
  void area(const std::string& name, const std::vector<std::string>& points) {
    auto* a = scene_.add_areas();
    a->set_name(name);
    for (const auto& p : points) a->mutable_logical_map()->add_advanced_points()->set_instance_name(p);
  }

  // A simulated robot of a group (created on first use) with extra
  // properties given as JSON of Message_MapProperty.
  void robot(const std::string& group, const std::string& id, const std::vector<json>& properties = {}) {
    qlm::protocol::vyr::Message_RobotGroup* g = nullptr;
    for (auto& existing : *scene_.mutable_robot_group()) {
      if (existing.name() == group) g = &existing;
    }
    if (!g) {
      g = scene_.add_robot_group();
      g->set_name(group);
    }
    auto* r = g->add_robot();
    r->set_id(id);
    auto* simulated = r->add_property();
    simulated->set_key("is_simulation");
    simulated->set_bool_value(true);
    for (const json& p : properties) {
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(p.dump(), r->add_property()).ok()) << p.dump();
    }
  }

  // The robot's map `mapName` in `area` (the area must exist).
  void robotMap(const std::string& area, const std::string& robotId, const std::string& mapName,
                const qlm::protocol::Message_Map& m) {
    for (auto& a : *scene_.mutable_areas()) {
      if (a.name() != area) continue;
      auto* entry = a.add_maps();
      entry->set_robot_id(robotId);
      entry->set_map_name(mapName);
    }
    std::string text;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &text).ok());
    entries_["robots/" + robotId + "/maps/" + mapName] = text;
  }

  void model(const std::string& robotId, const std::string& text) {
    entries_["robots/" + robotId + "/models/robot.model"] = text;
  }

  std::vector<char> archive() const {
    qlm::scene::ZipWriter writer;
    std::string error;
    std::string sceneText;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(scene_, &sceneText).ok());
    EXPECT_TRUE(writer.add(qlm::scene::Scene::kSceneEntry, sceneText, error)) << error;
    for (const auto& e : entries_) EXPECT_TRUE(writer.add(e.first, e.second, error)) << error;
    return writer.archive();
  }

  // Makes the site the scene of the process.
  void load() const {
    std::string error;
    ASSERT_TRUE(qlm::scene::Scene::Instance()->set(archive(), error)) << error;
  }

 private:
  qlm::protocol::vyr::Message_Scene scene_;
  std::map<std::string, std::string> entries_;
};

inline json textProperty(const std::string& key, const std::string& value) {
  return json{{"key", key}, {"type", "string"}, {"string_value", value}};
}

// The plug-in and a probe, set up as the host sets them up and wired by
// their topics, in a fresh user-data directory with the demo site loaded.
// The tests drive the cycle pass by pass with cycle().
class SimPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(userData.paramsOpen());
    std::string error;
    ASSERT_TRUE(qlm::scene::testing::loadDemoScene(error)) << error;
    sim = std::make_unique<VyrSimRobot>();
    setUpLikeTheHost(*sim, kPlugin, lua.get());
    setUpLikeTheHost(probe, "FleetProbe", lua.get());
    sim->connectTo(&probe, kStatusTopic);
    probe.connectTo(sim.get(), kCommandTopic);
  }

  void TearDown() override { stopPlugin(); }

  // Unwires and destroys the plug-in; a started cycle has ended on return.
  void stopPlugin() {
    if (!sim) return;
    sim->disconnectTo(&probe, kStatusTopic);
    probe.disconnectTo(sim.get(), kCommandTopic);
    sim.reset();
  }

  void cycles(int n) {
    for (int i = 0; i < n; ++i) sim->cycle();
  }

  // Serves an add request (one pass) and publishes once (a second pass).
  void addRobots() {
    ASSERT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
    cycles(2);
  }

  // The status of a robot in the fleet message of the next pass.
  Message_RobotStatus statusAfterCycle(const std::string& name) {
    sim->cycle();
    const Message_RobotsStatus fleet = probe.last();
    const Message_RobotStatus* robot = findRobot(fleet, name);
    EXPECT_NE(robot, nullptr) << name;
    return robot ? *robot : Message_RobotStatus();
  }

  std::string edit(const std::string& command) {
    return probe.callService<std::string>(kPlugin, "updateSimRobotState", command);
  }

  qlm_test::LogCapture log;
  chart_test::UserData userData;
  core_test::LuaState lua;
  FleetProbe probe;
  std::unique_ptr<VyrSimRobot> sim;
};

}  // namespace sim_test
