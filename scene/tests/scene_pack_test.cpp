// The packing tool run as the build runs it, on the demo site's sources with
// the block groups replaced: a group may name mutex regions, paths and
// points of the maps; a name found nowhere is refused with a message.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;

struct PackRun {
  int exitCode = -1;
  std::string output;
};

// Runs the tool on `scene` with the demo's maps and robot model.
PackRun pack(const qlm_test::TempDir& dir, const json& scene) {
  {
    std::ofstream out(dir.file("scene.json"));
    out << scene.dump(2);
  }
  const std::string demo = std::string(QLM_SOURCE_ROOT) + "/assets/demo";
  const std::string command = std::string(QLM_SCENE_PACK) + " --scene " + dir.file("scene.json") + " --maps " + demo +
                              "/maps --model " + demo + "/robot.model --out " + dir.file("scene.zip") + " 2>&1";
  PackRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 512> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

json demoScene() {
  std::ifstream in(std::string(QLM_SOURCE_ROOT) + "/assets/demo/scene.json");
  return json::parse(in);
}

TEST(ScenePackTest, BlockGroupMembersAreRegionsPathsOrPointsOfTheMaps) {
  struct Case {
    std::vector<std::string> members;
    std::string refused;  // empty: packed
  };
  const std::vector<Case> cases{
      {{"MR-Packing"}, ""},
      {{"LM2-LM1", "LM7-LM8"}, ""},
      {{"LM1", "LM2", "LM2-LM1"}, ""},
      {{"SM25", "LM30"}, ""},  // points of either floor
      {{"LM1", "LM99"}, "block group G: no region, path or point LM99"},
      {{"LM1-LM3"}, "block group G: no region, path or point LM1-LM3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.members).dump());
    qlm_test::TempDir dir;
    json scene = demoScene();
    scene["block_group"] = json::array({{{"name", "G"}, {"block_name", c.members}}});
    const PackRun run = pack(dir, scene);
    if (c.refused.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_TRUE(std::ifstream(dir.file("scene.zip")).good());
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find(c.refused), std::string::npos) << run.output;
    }
  }
}

}  // namespace
