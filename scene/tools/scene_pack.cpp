// qlm_scene_pack: builds a scene archive from readable sources.
//
//   qlm_scene_pack --scene scene.json --maps <folder> --model robot.model --out scene.zip
//
// scene.json is a Message_Scene in protobuf JSON. Each area lists its map
// files per robot (`maps`: robot_id, map_name); the map files are read from
// the maps folder. The tool fills in what follows from the maps so that the
// source stays free of copies:
//  - every `maps` entry's md5 (MD5 of the map file);
//  - each area's logical map: the points, paths and bins of the area's first
//    map file; a point listed in the source's logical map adds its
//    properties to the map point of the same name; the source's regions
//    (advanced_blocks) are kept.
// It checks that the site holds together (names that doors, lifts, block
// groups and robot properties refer to exist) and writes "vyr.scene" plus,
// for every robot, "robots/<id>/models/robot.model" and its map files.
// Any fault ends the tool with a message and exit code 1.
#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "map/map.pb.h"
#include "scene/zip_writer.h"
#include "utils/code.h"
#include "vyr/scene.pb.h"

namespace {

using qlm::protocol::Message_AdvancedPoint;
using qlm::protocol::Message_Map;
using qlm::protocol::vyr::Message_Scene;

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fault("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void parseStrict(const std::string& json, google::protobuf::Message& message, const std::string& what) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;  // a misspelt field in a source is a fault
  auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
  if (!status.ok()) throw Fault(what + ": " + std::string(status.message()));
}

struct SiteMap {
  std::string bytes;
  Message_Map map;
  std::map<std::string, const Message_AdvancedPoint*> points;
  std::set<std::string> paths;
};

// Reads and checks one map file: unique point names, paths between known
// points whose ends sit where the points are, bins at known points.
SiteMap loadMap(const std::string& path) {
  SiteMap site;
  site.bytes = readFile(path);
  parseStrict(site.bytes, site.map, path);
  if (!site.map.has_header()) throw Fault(path + ": the map has no header");
  for (const auto& point : site.map.advanced_point_list()) {
    if (point.instance_name().size() < 3) throw Fault(path + ": bad point name " + point.instance_name());
    if (!site.points.emplace(point.instance_name(), &point).second) {
      throw Fault(path + ": point " + point.instance_name() + " twice");
    }
  }
  for (const auto& curve : site.map.advanced_curve_list()) {
    for (const auto* end : {&curve.start_pos(), &curve.end_pos()}) {
      auto it = site.points.find(end->instance_name());
      if (it == site.points.end()) {
        throw Fault(path + ": path " + curve.instance_name() + " ends at unknown point " + end->instance_name());
      }
      if (std::hypot(it->second->pos().x() - end->pos().x(), it->second->pos().y() - end->pos().y()) > 1e-6) {
        throw Fault(path + ": path " + curve.instance_name() + " does not end where " + end->instance_name() + " is");
      }
    }
    std::string expected = curve.start_pos().instance_name() + "-" + curve.end_pos().instance_name();
    if (curve.instance_name() != expected) throw Fault(path + ": path " + curve.instance_name() + " should be named " + expected);
    if (!site.paths.insert(curve.instance_name()).second) throw Fault(path + ": path " + curve.instance_name() + " twice");
  }
  for (const auto& bins : site.map.bin_locations_list()) {
    for (const auto& bin : bins.bin_location_list()) {
      if (!site.points.count(bin.point_name())) {
        throw Fault(path + ": bin " + bin.instance_name() + " at unknown point " + bin.point_name());
      }
      for (const auto& property : bin.property()) {
        if (property.key() != "binTask") continue;
        auto tasks = nlohmann::json::parse(property.string_value(), nullptr, false);
        if (!tasks.is_array()) throw Fault(path + ": binTask of " + bin.instance_name() + " is not a JSON array");
      }
    }
  }
  return site;
}

// Builds the area's logical map from its map and the source's additions.
void fillLogicalMap(qlm::protocol::vyr::Message_Area& area, const SiteMap& site) {
  qlm::protocol::vyr::Message_LogicalMap source = area.logical_map();
  auto* logical = area.mutable_logical_map();
  logical->clear_advanced_points();
  logical->clear_advanced_curves();
  logical->clear_bin_locations_list();
  *logical->mutable_advanced_points() = site.map.advanced_point_list();
  *logical->mutable_advanced_curves() = site.map.advanced_curve_list();
  *logical->mutable_bin_locations_list() = site.map.bin_locations_list();
  for (const auto& extra : source.advanced_points()) {
    bool found = false;
    for (auto& point : *logical->mutable_advanced_points()) {
      if (point.instance_name() != extra.instance_name()) continue;
      for (const auto& property : extra.property()) *point.add_property() = property;
      found = true;
    }
    if (!found) throw Fault("area " + area.name() + ": no point " + extra.instance_name() + " in its map");
  }
}

std::string textProperty(const google::protobuf::RepeatedPtrField<qlm::protocol::Message_MapProperty>& props,
                         const std::string& key) {
  for (const auto& p : props) {
    if (p.key() == key) return p.string_value();
  }
  return {};
}

// Names the scene's doors, lifts, block groups and robots refer to must
// exist in the maps.
void checkReferences(const Message_Scene& scene, const std::map<std::string, SiteMap>& maps) {
  std::set<std::string> points, paths, regions, areas;
  std::map<std::string, std::set<std::string>> robotMaps;  // robot -> areas with a map
  for (const auto& area : scene.areas()) {
    areas.insert(area.name());
    for (const auto& entry : area.maps()) {
      const SiteMap& site = maps.at(entry.map_name());
      for (const auto& p : site.points) points.insert(p.first);
      paths.insert(site.paths.begin(), site.paths.end());
      robotMaps[entry.robot_id()].insert(area.name());
    }
    for (const auto& block : area.logical_map().advanced_blocks()) regions.insert(block.instance_name());
  }
  for (const auto& door : scene.doors()) {
    if (door.path_name_list().empty()) throw Fault("door " + door.name() + " has no path");
    for (const auto& path : door.path_name_list()) {
      if (!paths.count(path)) throw Fault("door " + door.name() + ": no path " + path);
    }
  }
  for (const auto& lift : scene.lifts()) {
    if (lift.sm_name_list().empty()) throw Fault("lift " + lift.name() + " has no switch point");
    for (const auto& sm : lift.sm_name_list()) {
      if (sm.compare(0, 2, "SM") != 0 || !points.count(sm)) throw Fault("lift " + lift.name() + ": no switch point " + sm);
    }
  }
  for (const auto& group : scene.block_group()) {
    for (const auto& block : group.block_name()) {
      if (!regions.count(block) && !paths.count(block) && !points.count(block)) {
        throw Fault("block group " + group.name() + ": no region, path or point " + block);
      }
    }
  }
  std::set<std::string> robots;
  for (const auto& group : scene.robot_group()) {
    for (const auto& robot : group.robot()) {
      if (!robots.insert(robot.id()).second) throw Fault("robot " + robot.id() + " listed twice");
      if (!robotMaps.count(robot.id())) throw Fault("robot " + robot.id() + " has no map in any area");
      std::string start = textProperty(robot.property(), "initialPosition");
      if (!start.empty() && !points.count(start)) throw Fault("robot " + robot.id() + ": no start point " + start);
      std::string area = textProperty(robot.property(), "initialArea");
      if (!area.empty() && !areas.count(area)) throw Fault("robot " + robot.id() + ": no area " + area);
    }
  }
  for (const auto& entry : robotMaps) {
    if (!robots.count(entry.first)) throw Fault("robot " + entry.first + " has maps but is in no robot group");
  }
}

std::map<std::string, std::string> parseArguments(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--scene", "--maps", "--model", "--out"}) {
    if (!args.count(key)) {
      throw Fault("usage: qlm_scene_pack --scene scene.json --maps folder --model robot.model --out archive");
    }
  }
  return args;
}

void pack(const std::map<std::string, std::string>& args) {
  Message_Scene scene;
  parseStrict(readFile(args.at("--scene")), scene, args.at("--scene"));
  const std::string model = readFile(args.at("--model"));
  if (!nlohmann::json::parse(model, nullptr, false).is_object()) throw Fault(args.at("--model") + ": not a JSON object");

  std::map<std::string, SiteMap> maps;  // map file name -> map
  for (auto& area : *scene.mutable_areas()) {
    if (area.maps().empty()) throw Fault("area " + area.name() + " has no map");
    for (auto& entry : *area.mutable_maps()) {
      if (!maps.count(entry.map_name())) {
        maps.emplace(entry.map_name(), loadMap(args.at("--maps") + "/" + entry.map_name()));
      }
      entry.set_md5(qlm::utils::code::md5(maps.at(entry.map_name()).bytes));
    }
    fillLogicalMap(area, maps.at(area.maps(0).map_name()));
  }
  checkReferences(scene, maps);

  google::protobuf::util::JsonPrintOptions print;
  print.add_whitespace = true;
  print.preserve_proto_field_names = true;
  std::string sceneJson;
  if (!google::protobuf::util::MessageToJsonString(scene, &sceneJson, print).ok()) throw Fault("cannot print the scene");

  qlm::scene::ZipWriter zip;
  std::string error;
  auto add = [&](const std::string& name, const std::string& data) {
    if (!zip.add(name, data, error)) throw Fault(error);
  };
  add("vyr.scene", sceneJson);
  std::set<std::string> robots;
  for (const auto& group : scene.robot_group()) {
    for (const auto& robot : group.robot()) robots.insert(robot.id());
  }
  for (const std::string& id : robots) {
    add("robots/" + id + "/models/robot.model", model);
    for (const auto& area : scene.areas()) {
      for (const auto& entry : area.maps()) {
        if (entry.robot_id() == id) add("robots/" + id + "/maps/" + entry.map_name(), maps.at(entry.map_name()).bytes);
      }
    }
  }
  std::vector<char> archive = zip.archive();
  std::ofstream out(args.at("--out"), std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  out.close();
  if (!out) throw Fault("cannot write " + args.at("--out"));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    pack(parseArguments(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "qlm_scene_pack: " << e.what() << std::endl;
    return 1;
  }
}
