// Test support of the order interface: the plug-in set up as the host sets
// it up, over the test program's user-data directory with a fresh
// robot.param, the demo scene and an empty bin table; a feeder plug-in wired
// into its subscriptions; builders for robot status and scene archives.
// Fakes of the plug-ins it calls are in fake_plugin.h.
//
//   class MyTest : public order_test::OrderAdapterTest {};
//   TEST_F(MyTest, ...) {
//     feeder_.publish(order_test::robots({order_test::robot("AMR-01", "floor1")}));
//     adapter_->checkChanges();
//   }
#pragma once

#include <arpa/inet.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/params_server.h"
#include "feeder.h"
#include "free_ports.h"
#include "host_setup.h"
#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "scene/zip_writer.h"
#include "storekeep/bin_monitor_storage.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tcp/tcp_ports.h"
#include "utils/filesystem.h"
#include "vyr_order_adapter.h"

namespace order_test {

using qlm_test::waitUntil;

// The user-data directory of the test program, ending with "/". One per
// process: the bin storage opens its file there on first use and keeps
// that path.
inline const std::string& userDataDir() {
  static const qlm_test::TempDir dir;
  static const std::string path = dir.path() + "/";
  return path;
}

// The process's user-data directory in use, with a fresh parameter store
// (resources/params/robot.param), the demo scene set and the bin table
// emptied; the store is closed again when it goes.
class UserData {
 public:
  UserData() {
    namespace fsu = qlm::utils::filesystem;
    fsu::FileSystem::instance()->setUserDataDir(userDataDir());
    const std::string params = path("resources/params");
    fsu::checkAndInitDir(params);
    std::remove((params + "/robot.param").c_str());
    if (!qlm::ParamsServer::Instance()->init(params, "robot.param")) {
      error_ = "robot.param cannot be opened in " + params;
      return;
    }
    if (!qlm::scene::testing::loadDemoScene(error_)) return;
    qlm::utils::db::binStorage().clear();
    ready_ = true;
  }
  ~UserData() {
    qlm::ParamsServer::Instance()->empty();
    qlm::ParamsServer::Instance()->closeDB();
  }
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // A path below the user-data directory.
  std::string path(const std::string& relative) const { return userDataDir() + relative; }

 private:
  bool ready_ = false;
  std::string error_;
};

// One robot's status: its uuid, current map and parameters (key and the
// text the robot reports, normally JSON).
inline qlm::protocol::vyr::Message_RobotStatus robot(
    const std::string& uuid, const std::string& currentMap = std::string(),
    const std::vector<std::pair<std::string, std::string>>& params = {}) {
  qlm::protocol::vyr::Message_RobotStatus status;
  status.set_uuid(uuid);
  status.set_current_map(currentMap);
  for (const auto& p : params) {
    auto* param = status.add_params();
    param->set_key(p.first);
    param->set_string_value(p.second);
  }
  return status;
}

inline qlm::protocol::vyr::Message_RobotsStatus robots(
    const std::vector<qlm::protocol::vyr::Message_RobotStatus>& list) {
  qlm::protocol::vyr::Message_RobotsStatus message;
  for (const auto& status : list) *message.add_robots_status() = status;
  return message;
}

// The dispatcher's status of robots and their "unlock" values (0: the
// dispatcher holds the robot).
inline qlm::protocol::vyr::Message_DispatcherStatus dispatcherStatus(
    const std::vector<std::pair<std::string, uint32_t>>& unlock) {
  qlm::protocol::vyr::Message_DispatcherStatus status;
  for (const auto& entry : unlock) {
    auto* robot = status.add_robots();
    robot->set_uuid(entry.first);
    robot->mutable_undispatchable_reason()->set_unlock(entry.second);
  }
  return status;
}

// A scene archive built in memory: `scene` as "vyr.scene", then the other
// entries in the order added.
struct SceneArchive {
  qlm::protocol::vyr::Message_Scene scene;
  std::vector<std::pair<std::string, std::string>> entries;

  void add(const std::string& name, const std::string& content) { entries.emplace_back(name, content); }

  std::string sceneText() const {
    std::string json;
    google::protobuf::util::MessageToJsonString(scene, &json);
    return json;
  }
  std::vector<char> bytes() const {
    qlm::scene::ZipWriter writer;
    std::string error;
    EXPECT_TRUE(writer.add(qlm::scene::Scene::kSceneEntry, sceneText(), error)) << error;
    for (const auto& e : entries) EXPECT_TRUE(writer.add(e.first, e.second, error)) << error;
    return writer.archive();
  }
  // Makes it the process's scene (the change signal runs on this thread).
  bool set(std::string& error) const { return qlm::scene::Scene::Instance()->set(bytes(), error); }
};

// The order interface set up as the host sets it up over UserData, with a
// feeder wired into its subscriptions. The log is captured from the start.
// Once run() has started it, its HTTP API listens on a free port of
// 127.0.0.1 (httpSettings_, which a derived fixture may change first).
class OrderAdapterTest : public ::testing::Test {
 protected:
  OrderAdapterTest() {
    httpSettings_.server.address = "127.0.0.1";
    httpSettings_.port = 0;
    httpSettings_.webSocketPort = 0;
  }

  void SetUp() override {
    ASSERT_TRUE(userData_.ready()) << userData_.error();
    useFreeTcpPorts();
    adapter_ = std::make_unique<VyrOrderAdapter>(httpSettings_);
    setUpLikeTheHost(*adapter_, "VyrOrderAdapter", lua_.get());
    setUpLikeTheHost(feeder_, "Feeder", lua_.get());
    feeder_.wire(*adapter_);
  }

  vyr::http::Settings httpSettings_;
  qlm_test::LogCapture log_;
  UserData userData_;
  core_test::LuaState lua_;
  std::unique_ptr<VyrOrderAdapter> adapter_;
  Feeder feeder_;  // declared after the adapter: its publishers point at the adapter's subscribers
};

}  // namespace order_test
