// Test support: the demo site that the build packs into the run-time tree
// (bin/assets/scene.zip.default, target demo_scene). A test that loads it
// links the scene library and adds a dependency on demo_scene:
//
//   add_dependencies(my_test demo_scene)
//   ASSERT_TRUE(qlm::scene::testing::loadDemoScene(error)) << error;
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "scene/scene.h"
#include "scene/zip_reader.h"
#include "scene/zip_writer.h"

namespace qlm {
namespace scene {
namespace testing {

// The demo robots, their group and areas, as assets/demo/scene.json has them.
inline const std::vector<std::string>& demoRobotIds() {
  static const std::vector<std::string> ids{"AMR-01", "AMR-02", "AMR-03", "AMR-04", "AMR-05", "AMR-06"};
  return ids;
}
constexpr const char* kDemoGroup = "LatentLifters";
constexpr const char* kDemoFloor1 = "Floor1";
constexpr const char* kDemoFloor2 = "Floor2";

// Path of the demo archive below a run-time tree (QLM_TEST_BIN_DIR in tests).
inline std::string demoScenePath(const std::string& binDir) { return binDir + "/assets/scene.zip.default"; }

inline bool readDemoScene(std::vector<char>& archive, std::string& error, const std::string& binDir) {
  std::ifstream in(demoScenePath(binDir), std::ios::binary);
  if (!in) {
    error = "cannot open " + demoScenePath(binDir) + " (is the target demo_scene built?)";
    return false;
  }
  archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Sets the demo archive into the process-wide scene store.
inline bool loadDemoScene(std::string& error, const std::string& binDir
#ifdef QLM_TEST_BIN_DIR
                                              = QLM_TEST_BIN_DIR
#endif
) {
  std::vector<char> archive;
  return readDemoScene(archive, error, binDir) && Scene::Instance()->set(archive, error, false);
}

// The demo archive with its scene file passed through `edit` (which may
// refuse with a reason in `error`); every other entry is kept as it is.
inline bool editDemoScene(std::vector<char>& archive, std::string& error, const std::string& binDir,
                          const std::function<bool(std::string& sceneText, std::string& error)>& edit) {
  std::vector<char> demo;
  if (!readDemoScene(demo, error, binDir)) return false;
  const auto reader = ZipReader::open(std::move(demo), error);
  if (!reader) return false;
  ZipWriter writer;
  for (const auto& entry : reader->entries()) {
    std::string data;
    if (entry.directory) continue;
    if (!reader->read(entry.name, data, error)) return false;
    if (entry.name == Scene::kSceneEntry && !edit(data, error)) return false;
    if (!writer.add(entry.name, data, error)) return false;
  }
  archive = writer.archive();
  return true;
}

// The demo site with one more robot of the demo group: a real one, on `ip`.
// With `mapsOf` naming a demo robot, the new robot also gets that robot's
// maps in every area and its files (model and maps) in the archive, so the
// site model knows where it may drive.
inline bool demoSceneWithRealRobot(std::vector<char>& archive, std::string& error, const std::string& id,
                                   const std::string& ip, const std::string& binDir
#ifdef QLM_TEST_BIN_DIR
                                   = QLM_TEST_BIN_DIR
#endif
                                   ,
                                   const std::string& mapsOf = std::string()) {
  std::vector<char> edited;
  const bool ok = editDemoScene(edited, error, binDir, [&](std::string& data, std::string& why) {
    qlm::protocol::vyr::Message_Scene scene;
    if (!google::protobuf::util::JsonStringToMessage(data, &scene).ok() || scene.robot_group_size() == 0) {
      why = "the demo scene file has no robot group";
      return false;
    }
    auto* robot = scene.mutable_robot_group(0)->add_robot();
    robot->set_id(id);
    auto* simulation = robot->add_property();
    simulation->set_key("is_simulation");
    simulation->set_bool_value(false);
    auto* address = robot->add_property();
    address->set_key("ip");
    address->set_string_value(ip);
    if (!mapsOf.empty()) {
      for (auto& area : *scene.mutable_areas()) {
        const int count = area.maps_size();
        for (int i = 0; i < count; ++i) {
          if (area.maps(i).robot_id() != mapsOf) continue;
          auto* map = area.add_maps();
          *map = area.maps(i);
          map->set_robot_id(id);
        }
      }
    }
    data.clear();
    return google::protobuf::util::MessageToJsonString(scene, &data).ok();
  });
  if (!ok || mapsOf.empty()) {
    if (ok) archive = edited;
    return ok;
  }
  // The other robot's folder copied under the new robot's id.
  const auto reader = ZipReader::open(std::move(edited), error);
  if (!reader) return false;
  const std::string from = "robots/" + mapsOf + "/";
  ZipWriter writer;
  for (const auto& entry : reader->entries()) {
    if (entry.directory) continue;
    std::string data;
    if (!reader->read(entry.name, data, error) || !writer.add(entry.name, data, error)) return false;
    if (entry.name.compare(0, from.size(), from) == 0 &&
        !writer.add("robots/" + id + "/" + entry.name.substr(from.size()), data, error)) {
      return false;
    }
  }
  archive = writer.archive();
  return true;
}

}  // namespace testing
}  // namespace scene
}  // namespace qlm
