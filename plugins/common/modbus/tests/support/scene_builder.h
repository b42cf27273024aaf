// Builds a scene for device tests and puts it into the scene store: the
// devices of a Message_Scene with their properties, packed as the one entry
// "vyr.scene" of an archive and set with qlm::scene::Scene::set, so the
// plug-ins under test read it and get the change signal as in production.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "map/map.pb.h"
#include "vyr/scene.pb.h"

namespace device_test {

using Property = qlm::protocol::Message_MapProperty;
using Properties = std::vector<Property>;

// Properties as the scene editor writes them.
Property textProperty(const std::string& key, const std::string& value);
Property flagProperty(const std::string& key, bool value);
Property numberProperty(const std::string& key, uint32_t value);

class SceneBuilder {
 public:
  SceneBuilder& door(const std::string& name, const Properties& properties = {});
  SceneBuilder& lift(const std::string& name, const Properties& properties = {});
  SceneBuilder& terminal(const std::string& name, const Properties& properties = {});
  SceneBuilder& binMonitor(const std::string& name, const Properties& properties = {});

  qlm::protocol::vyr::Message_Scene& scene() { return scene_; }
  const qlm::protocol::vyr::Message_Scene& scene() const { return scene_; }

  // The scene as an archive holding "vyr.scene" (throws when it cannot be
  // packed).
  std::vector<char> archive() const;
  // Sets the scene into the store; the change signal runs on this thread.
  bool apply(std::string& error) const;

 private:
  qlm::protocol::vyr::Message_Scene scene_;
};

}  // namespace device_test
