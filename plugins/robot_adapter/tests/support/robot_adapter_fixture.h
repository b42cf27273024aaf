// The robot link plug-in as its tests set it up: the object set up as the
// host sets it up, with a stand-in VyrSimRobot that records its service
// calls, a fleet peer on its two topics, scenes made with the zip writer,
// and fake robots on 127.0.0.N.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "scene/scene.h"
#include "scene/zip_writer.h"
#include "support/core_test_support.h"
#include "support/fake_robot.h"
#include "support/link_test_support.h"
#include "support/params_fixture.h"
#include "vyr_robot_adapter.h"

namespace link_test {

using qlm_test::FakeRobot;

using qlm_test::FakeRobot;

// Records the calls the robot link makes into the simulated robots.
class SimRobotStandIn : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setServiceCallBack("deleteAllSimRobots", &SimRobotStandIn::deleteAll);
    setServiceCallBack("addManySimRobots", &SimRobotStandIn::addMany);
  }
  void run() override {}
  void deleteAll() { record("delete"); }
  bool addMany() {
    record("add");
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A scene robot: id, is_simulation (absent, true or false) and ip (empty: none).
struct SceneRobot {
  std::string id;
  enum Sim { None, True, False } simulation;
  std::string ip;
};

// The scene archive of `robots`, with `files` (archive path -> bytes) added.
inline std::vector<char> sceneArchive(const std::vector<SceneRobot>& robots,
                                      const std::map<std::string, std::string>& files = {}) {
  qlm::protocol::vyr::Message_Scene scene;
  auto* group = scene.add_robot_group();
  group->set_name("G1");
  for (const auto& r : robots) {
    auto* robot = group->add_robot();
    robot->set_id(r.id);
    if (r.simulation != SceneRobot::None) {
      auto* p = robot->add_property();
      p->set_key("is_simulation");
      p->set_bool_value(r.simulation == SceneRobot::True);
    }
    if (!r.ip.empty()) {
      auto* p = robot->add_property();
      p->set_key("ip");
      p->set_string_value(r.ip);
    }
  }
  std::string text, error;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(scene, &text).ok());
  qlm::scene::ZipWriter writer;
  EXPECT_TRUE(writer.add(qlm::scene::Scene::kSceneEntry, text, error)) << error;
  for (const auto& file : files) EXPECT_TRUE(writer.add(file.first, file.second, error)) << error;
  return writer.archive();
}

// The dispatcher's and the simulator's side of the two topics: publishes
// command lists and fleet status to the robot link and records the fleet
// status the robot link publishes.
class FleetPeer : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createPublisher<qlm::protocol::vyr::Message_VyrCMD>();
    createPublisher<qlm::protocol::vyr::Message_RobotsStatus>();
    setTopicCallBack<qlm::protocol::vyr::Message_RobotsStatus>(&FleetPeer::received, this);
  }
  void run() override {}
  void received(google::protobuf::Message* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    fleets_.push_back(*dynamic_cast<qlm::protocol::vyr::Message_RobotsStatus*>(message));
  }
  std::vector<qlm::protocol::vyr::Message_RobotsStatus> fleets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fleets_;
  }

 private:
  std::mutex mutex_;
  std::vector<qlm::protocol::vyr::Message_RobotsStatus> fleets_;
};

class RobotAdapterTest : public core_test::ParamsFixture {
 protected:
  static constexpr const char* kCommandTopic = "qlm.protocol.vyr.Message_VyrCMD";
  static constexpr const char* kStatusTopic = "qlm.protocol.vyr.Message_RobotsStatus";

  void SetUp() override {
    core_test::ParamsFixture::SetUp();
    sim.setName("VyrSimRobot");
    core_test::setUpPlugin(sim, "VyrSimRobot", lua.get());
    core_test::setUpPlugin(peer, "FleetPeer", lua.get());
    adapter = std::make_unique<VyrRobotAdapter>();
    adapter->setLinkTimings(qlm_test::shortLinkTimings());
  }
  void TearDown() override {
    if (adapter) adapter->shutdown();
    if (wired) {
      peer.disconnectTo(adapter.get(), kCommandTopic);
      peer.disconnectTo(adapter.get(), kStatusTopic);
      adapter->disconnectTo(&peer, kStatusTopic);
    }
    adapter.reset();
    core_test::ParamsFixture::TearDown();
  }

  void setUpAdapter() {
    adapter->setName("VyrRobotAdapter");
    adapter->setOriginalName("VyrRobotAdapter");
    adapter->initialize();
    core_test::setUpPlugin(*adapter, "VyrRobotAdapter", lua.get());
    adapter->saveParam();
  }

  // The peer's commands and fleet status reach the set-up adapter, whose
  // fleet status reaches the peer, as the start scripts wire them.
  void wireFleet() {
    peer.connectTo(adapter.get(), kCommandTopic);
    peer.connectTo(adapter.get(), kStatusTopic);
    adapter->connectTo(&peer, kStatusTopic);
    wired = true;
  }

  // Set up and started, as the host starts it: a scene change waits for
  // the scene watch.
  void startAdapter() {
    setUpAdapter();
    adapter->run();
  }

  // Sets the scene on this thread (the adapter's scene change runs here).
  void setScene(const std::vector<SceneRobot>& robots, const std::map<std::string, std::string>& files = {}) {
    std::string error;
    ASSERT_TRUE(qlm::scene::Scene::Instance()->set(sceneArchive(robots, files), error)) << error;
  }

  // True once the watch has applied the last change and `id` has a record
  // on `ip` (empty: no record).
  bool robotOn(const std::string& id, const std::string& ip) {
    return core_test::waitUntil([&] {
      if (adapter->changing()) return false;
      const auto robots = adapter->robots();
      const auto it = robots.find(id);
      return ip.empty() ? it == robots.end() : it != robots.end() && it->second->getIP() == ip;
    });
  }

  size_t countLines(const std::string& part) {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  core_test::LuaState lua;
  SimRobotStandIn sim;
  FleetPeer peer;
  bool wired = false;
  std::unique_ptr<VyrRobotAdapter> adapter;
};

}  // namespace link_test
