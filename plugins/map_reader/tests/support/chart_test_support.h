// Shared helpers of the map reader's tests: fixture files, a user-data
// directory with a real parameter store, and a plug-in that subscribes to
// the map topic and counts what it receives.
#pragma once

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "core/params_server.h"
#include "map/map.pb.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "support/wait_until.h"
#include "utils/filesystem.h"

namespace chart_test {

inline std::string fixturePath(const std::string& name) {
  return std::string(QLM_TEST_SOURCE_DIR) + "/data/" + name;
}

// Tests here call chart_test::readText, writeText and waitUntil; the helpers
// themselves are shared by all modules' tests.
using qlm_test::readText;
using qlm_test::waitUntil;
using qlm_test::writeText;

// A fresh user-data directory set as the process's, with the parameter
// store open in it; the maps folder is <dir>/resources/maps.
class UserData {
 public:
  UserData() {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path());
    qlm::utils::filesystem::checkAndInitDir(dir_.path() + "/resources/params");
    qlm::utils::filesystem::checkAndInitDir(mapsDir());
    opened_ = qlm::ParamsServer::Instance()->init(dir_.path() + "/resources/params", "robot.param");
  }
  ~UserData() {
    qlm::ParamsServer::Instance()->empty();
    qlm::ParamsServer::Instance()->closeDB();
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir("");
  }
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;

  bool paramsOpen() const { return opened_; }
  const std::string& path() const { return dir_.path(); }
  std::string mapsDir() const { return dir_.path() + "/resources/maps"; }
  std::string mapFile(const std::string& name, const std::string& extension = "smap") const {
    return mapsDir() + "/" + name + "." + extension;
  }
  // Puts a fixture (or any text) into the maps folder under a map name.
  void putMap(const std::string& name, const std::string& text, const std::string& extension = "smap") const {
    writeText(mapFile(name, extension), text);
  }

 private:
  qlm_test::TempDir dir_;
  bool opened_ = false;
};

// Subscribes to the map topic and keeps a count and the last map.
class MapSink : public qlm::NPluginInterface {
 public:
  explicit MapSink(const std::string& name = "MapSink") { setName(name); setOriginalName(name); }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    setTopicCallBack<qlm::protocol::Message_Map>(&MapSink::onMap, this);
  }
  void run() override {}

  int count() const { return count_.load(); }
  qlm::protocol::Message_Map last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void onMap(google::protobuf::Message* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.CopyFrom(*message);
    ++count_;
  }

  mutable std::mutex mutex_;  // guards last_
  qlm::protocol::Message_Map last_;
  std::atomic<int> count_{0};
};

}  // namespace chart_test
