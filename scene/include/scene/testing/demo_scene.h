// Test support: the demo site that the build packs into the run-time tree
// (bin/assets/scene.zip.default, target demo_scene). A test that loads it
// links the scene library and adds a dependency on demo_scene:
//
//   add_dependencies(my_test demo_scene)
//   ASSERT_TRUE(qlm::scene::testing::loadDemoScene(error)) << error;
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scene/scene.h"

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

}  // namespace testing
}  // namespace scene
}  // namespace qlm
