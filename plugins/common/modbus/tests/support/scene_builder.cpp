// Scene set-up for device tests (see scene_builder.h).
#include "support/scene_builder.h"

#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include "scene/scene.h"
#include "scene/zip_writer.h"

namespace device_test {

namespace {

// Builds a scene message device by device and hands it to the scene store. The adders append an
// entry to scene_ and pass it to fill(), which sets the name and copies the properties in order;
// they return the builder so calls can be chained. archive() turns the message into JSON inside a
// zip, and apply() gives those bytes to the store.
template <typename Device>
void fill(Device* device, const std::string& name, const Properties& properties) {
  device->set_name(name);
  for (const Property& p : properties) *device->add_property() = p;
}

// The type text has to match the value field the caller sets next, as in "bool" with
// set_bool_value().
Property typed(const std::string& key, const std::string& type) {
  Property p;
  p.set_key(key);
  p.set_type(type);
  return p;
}

}  // namespace

Property textProperty(const std::string& key, const std::string& value) {
  Property p = typed(key, "string");
  p.set_string_value(value);
  return p;
}

Property flagProperty(const std::string& key, bool value) {
  Property p = typed(key, "bool");
  p.set_bool_value(value);
  return p;
}

Property numberProperty(const std::string& key, uint32_t value) {
  Property p = typed(key, "uint32");
  p.set_uint32_value(value);
  return p;
}

// Each call appends a new entry, so using a name twice yields two doors rather than replacing the
// first.
SceneBuilder& SceneBuilder::door(const std::string& name, const Properties& properties) {
  fill(scene_.add_doors(), name, properties);
  return *this;
}

SceneBuilder& SceneBuilder::lift(const std::string& name, const Properties& properties) {
  fill(scene_.add_lifts(), name, properties);
  return *this;
}

SceneBuilder& SceneBuilder::terminal(const std::string& name, const Properties& properties) {
  fill(scene_.add_terminals(), name, properties);
  return *this;
}

SceneBuilder& SceneBuilder::binMonitor(const std::string& name, const Properties& properties) {
  fill(scene_.add_bin_monitors(), name, properties);
  return *this;
}

std::vector<char> SceneBuilder::archive() const {
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(scene_, &json).ok()) {
    throw std::runtime_error("the scene cannot be written as JSON");
  }
  qlm::scene::ZipWriter writer;
  std::string error;
  if (!writer.add(qlm::scene::Scene::kSceneEntry, json, error)) throw std::runtime_error(error);
  return writer.archive();
}

bool SceneBuilder::apply(std::string& error) const {
  try {
    // archive() throws when packing fails; calling it inside the try turns that into a false
    // return with the text in `error`.
    return qlm::scene::Scene::Instance()->set(archive(), error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace device_test
