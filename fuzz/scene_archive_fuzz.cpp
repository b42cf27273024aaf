// A scene archive as the host reads scene.zip and the order interface takes
// an uploaded one: Scene::set checks the zip, its bounds and "vyr.scene".
// A refused archive must leave a reason; an accepted one must give back
// its bytes and its robots' maps.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scene/scene.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> archive(data, data + size);
  qlm::scene::Scene* scene = qlm::scene::Scene::Instance();
  std::string error;
  if (!scene->set(archive, error, false)) {
    if (error.empty()) qlm_fuzz::fail("archive refused without a reason");
    return 0;
  }
  std::vector<char> back;
  if (!scene->get(back, error) || back != archive) qlm_fuzz::fail("accepted archive not given back");
  // The maps the scene names, read the way the plug-ins read them.
  const auto message = scene->getSceneMessage();
  for (const auto& area : message.areas()) {
    for (const auto& entry : area.maps()) scene->getRobotMap(entry.robot_id(), entry.map_name());
  }
  return 0;
}
