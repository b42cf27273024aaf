// Scene archives built in memory for the dispatcher's tests.
#include "support/site_builder.h"

#include <cmath>
#include <cstdio>

#include "scene/zip_writer.h"

namespace dispatcher_test {

using nlohmann::json;

namespace {

// The double braces make an object, because each inner pair starts with a string.
json position(double x, double y) { return {{"x", x}, {"y", y}}; }

// Model files name the value field "doubleValue", while the map properties below use
// "double_value", so this helper and doubleProperty are not interchangeable.
json param(const std::string& key, double value) {
  return {{"key", key}, {"type", "double"}, {"doubleValue", value}};
}

}  // namespace

json boolProperty(const std::string& key, bool value) {
  return {{"key", key}, {"type", "bool"}, {"bool_value", value}};
}

json doubleProperty(const std::string& key, double value) {
  return {{"key", key}, {"type", "double"}, {"double_value", value}};
}

json intProperty(const std::string& key, int32_t value) {
  return {{"key", key}, {"type", "int32"}, {"int32_value", value}};
}

json textProperty(const std::string& key, const std::string& value) {
  return {{"key", key}, {"type", "string"}, {"string_value", value}};
}

// Both shapes' parameters are always written and `shape` only fills "childKey". With "circle" the
// rectangle's head, tail and width are still in the file, and an unknown name gives a model whose
// key matches neither child.
std::string robotModelJson(const std::string& shape, double head, double tail, double width, double radius) {
  const json rectangle = {{"key", "rectangle"},
                          {"params", {param("head", head), param("tail", tail), param("width", width)}}};
  const json circle = {{"key", "circle"}, {"params", {param("radius", radius)}}};
  const json shapeParam = {{"key", "shape"},
                           {"type", "comboParam"},
                           {"comboParam", {{"childKey", shape}, {"childParams", {rectangle, circle}}}}};
  const json chassis = {{"name", "chassis"},
                        {"minCount", 1},
                        {"maxCount", 1},
                        {"devices", {{{"name", "chassis"}, {"isEnable", true}, {"deviceParams", {shapeParam}}}}}};
  return json{{"model", "test-robot"}, {"deviceTypes", {chassis}}}.dump();
}

// ---- MapBuilder ----

MapBuilder::MapBuilder(const std::string& mapName) {
  map_["header"] = {{"map_type", "2D-Map"}, {"map_name", mapName}, {"resolution", 0.02}};
  // The lists start as explicit empty arrays, so a map without curves or bins still writes "[]"
  // under each key.
  map_["advanced_point_list"] = json::array();
  map_["advanced_curve_list"] = json::array();
  map_["bin_locations_list"] = json::array();
}

// The position is also remembered by name, because curves copy their end coordinates from it.
// Adding a name again appends a second point and moves the remembered position, but curves already
// built keep the old coordinates.
MapBuilder& MapBuilder::point(const std::string& name, double x, double y, const std::string& label) {
  json p = {{"class_name", "LocationMark"}, {"instance_name", name}, {"pos", position(x, y)}, {"dir", 0.0}};
  if (!label.empty()) p["property"] = {textProperty("label", label)};
  map_["advanced_point_list"].push_back(p);
  positions_[name] = {x, y};
  return *this;
}

MapBuilder& MapBuilder::curve(const std::string& className, const std::string& from, const std::string& to,
                              const json& properties) {
  // Without given control points, they are placed at one third and two thirds of the segment. From
  // (0,0) to (3,0) they are (1,0) and (2,0), which as a cubic Bezier is the straight line itself.
  // A name not added before is looked up as (0,0) and raises no error, so add points first.
  const auto a = positions_[from];
  const auto b = positions_[to];
  return curve(className, from, to, {(2 * a.first + b.first) / 3, (2 * a.second + b.second) / 3},
               {(a.first + 2 * b.first) / 3, (a.second + 2 * b.second) / 3}, properties);
}

MapBuilder& MapBuilder::curve(const std::string& className, const std::string& from, const std::string& to,
                              std::pair<double, double> control1, std::pair<double, double> control2,
                              const json& properties) {
  const auto a = positions_[from];
  const auto b = positions_[to];
  // The name is built from the end points, so the two directions of a road differ: "LM1-LM2" and
  // "LM2-LM1". A second curve between the same points in the same direction gets the same name.
  json c = {{"class_name", className},
            {"instance_name", from + "-" + to},
            {"start_pos", {{"instance_name", from}, {"pos", position(a.first, a.second)}}},
            {"end_pos", {{"instance_name", to}, {"pos", position(b.first, b.second)}}},
            {"control_pos1", position(control1.first, control1.second)},
            {"control_pos2", position(control2.first, control2.second)},
            {"property", properties}};
  map_["advanced_curve_list"].push_back(c);
  return *this;
}

MapBuilder& MapBuilder::road(const std::string& a, const std::string& b) {
  return curve("StraightPath", a, b).curve("StraightPath", b, a);
}

MapBuilder& MapBuilder::bin(const std::string& name, const std::string& point, const std::string& binTask) {
  // The point is stored by name only and is not checked against the points added.
  json b = {{"class_name", "GeneralLocation"}, {"instance_name", name}, {"point_name", point}};
  // The property's type is "json", yet its value is kept as text in "string_value". The inner
  // braces form one object and the outer ones the array around it.
  if (!binTask.empty()) b["property"] = {{{"key", "binTask"}, {"type", "json"}, {"string_value", binTask}}};
  // Each bin gets a group of its own, a "bin_location_list" with one element.
  map_["bin_locations_list"].push_back({{"bin_location_list", {b}}});
  return *this;
}

std::string MapBuilder::text() const { return map_.dump(); }

// ---- SiteBuilder ----

SiteBuilder::SiteBuilder() {
  scene_ = {{"name", "test site"},
            {"robot_group", json::array()},
            {"areas", json::array()},
            {"block_group", json::array()},
            {"lifts", json::array()},
            {"doors", json::array()}};
}

// Properties are matched by robot id: a robot without an entry gets no "property" key, and an
// entry for an id not in `robots` is ignored.
SiteBuilder& SiteBuilder::group(const std::string& name, const std::vector<std::string>& robots,
                                const std::map<std::string, json>& properties) {
  json g = {{"name", name}, {"robot", json::array()}};
  for (const auto& r : robots) {
    json robot = {{"id", r}};
    auto p = properties.find(r);
    if (p != properties.end()) robot["property"] = p->second;
    g["robot"].push_back(robot);
  }
  scene_["robot_group"].push_back(g);
  return *this;
}

SiteBuilder& SiteBuilder::robotModel(const std::string& robot, const std::string& modelJson) {
  return entry("robots/" + robot + "/models/robot.model", modelJson);
}

// Finds the area or creates it, so the calls for one area can come in any order. The reference
// points into the "areas" array, and adding another area may move its elements, so use it before
// the next call that can create one.
json& SiteBuilder::area(const std::string& name) {
  for (auto& a : scene_["areas"]) {
    if (a["name"] == name) return a;
  }
  scene_["areas"].push_back({{"name", name},
                             {"maps", json::array()},
                             {"logical_map", {{"advanced_points", json::array()}, {"advanced_blocks", json::array()}}}});
  return scene_["areas"].back();
}

// The scene's listing and the archive's file are separate: empty bytes leave the map listed with
// no file. The path holds no area name, so a robot with the same map name in two areas has one
// file, the last one given.
SiteBuilder& SiteBuilder::robotMap(const std::string& areaName, const std::string& robot, const std::string& mapName,
                                   const std::string& bytes) {
  area(areaName)["maps"].push_back({{"robot_id", robot}, {"map_name", mapName}});
  if (!bytes.empty()) entry("robots/" + robot + "/maps/" + mapName, bytes);
  return *this;
}

SiteBuilder& SiteBuilder::pointTag(const std::string& areaName, const std::string& point, const std::string& key,
                                   const std::string& tag) {
  json& points = area(areaName)["logical_map"]["advanced_points"];
  json property = {{"key", key}, {"type", "string"}, {"tag", tag}};
  // A point already listed gets the new property appended, so tagging LM1 with "parkPoint" and
  // then "chargePoint" gives one entry with two properties. The same key given twice is kept
  // twice.
  for (auto& p : points) {
    if (p["instance_name"] == point) {
      p["property"].push_back(property);
      return *this;
    }
  }
  points.push_back({{"instance_name", point}, {"property", {property}}});
  return *this;
}

SiteBuilder& SiteBuilder::region(const std::string& areaName, const std::string& className, const std::string& name,
                                 const std::vector<std::pair<double, double>>& polygon,
                                 const std::string& enableTag) {
  json block = {{"class_name", className}, {"instance_name", name}, {"pos_group", json::array()}};
  for (const auto& v : polygon) block["pos_group"].push_back(position(v.first, v.second));
  // The "enable" value is always true here; only its tag varies.
  if (!enableTag.empty()) {
    block["property"] = {{{"key", "enable"}, {"type", "bool"}, {"bool_value", true}, {"tag", enableTag}}};
  }
  area(areaName)["logical_map"]["advanced_blocks"].push_back(block);
  return *this;
}

SiteBuilder& SiteBuilder::blockGroup(const std::string& name, const std::vector<std::string>& blocks) {
  scene_["block_group"].push_back({{"name", name}, {"block_name", blocks}});
  return *this;
}

SiteBuilder& SiteBuilder::lift(const std::string& name, const std::vector<std::string>& switchPoints,
                               const json& properties) {
  scene_["lifts"].push_back({{"name", name}, {"sm_name_list", switchPoints}, {"property", properties}});
  return *this;
}

SiteBuilder& SiteBuilder::door(const std::string& name, const std::vector<std::string>& paths,
                               const json& properties) {
  scene_["doors"].push_back({{"name", name}, {"path_name_list", paths}, {"property", properties}});
  return *this;
}

SiteBuilder& SiteBuilder::entry(const std::string& name, const std::string& bytes) {
  // A repeated name replaces the earlier bytes, which lets a test swap one robot's model or map
  // after the general setup.
  entries_[name] = bytes;
  return *this;
}

// The scene is written first, then the entries in name order. Nothing in the builder changes, so a
// test can take an archive, alter the site and take another.
std::vector<char> SiteBuilder::archive() const {
  qlm::scene::ZipWriter writer;
  std::string error;
  writer.add("vyr.scene", scene_.dump(), error);
  for (const auto& e : entries_) writer.add(e.first, e.second, error);
  return writer.archive();
}

std::vector<char> oneMapSiteArchive(const std::vector<std::string>& robots, const std::string& mapJson) {
  SiteBuilder site;
  site.group("G", robots);
  // Each robot carries its own copy of the map. For R1 and R2 the archive has five entries: the
  // scene, two models and two maps. With no robots, area "A" is not created at all.
  for (const std::string& r : robots) site.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", mapJson);
  return site.archive();
}

std::string zipOfMap(const std::string& mapJson) {
  qlm::scene::ZipWriter writer;
  std::string error;
  writer.add("0.smap", mapJson, error);
  const std::vector<char> bytes = writer.archive();
  // Built from the iterator range because zip bytes can contain zeros, which would end a C string
  // early.
  return std::string(bytes.begin(), bytes.end());
}

// ---- generated grid ----

std::string gridRobotId(int index) {
  char id[16];
  // Index 0 gives "R001" and index 999 gives "R1000": the width is a minimum, not a limit.
  std::snprintf(id, sizeof id, "R%03d", index + 1);
  return id;
}

// Area 0 starts at LM1 and area 1 at LM100001. Names stay unique up to 100000 points per map;
// index 100000 of area 0 would also be LM100001.
std::string gridPointName(int area, int index) { return "LM" + std::to_string(area * 100000 + index + 1); }

std::vector<char> gridSiteArchive(const GridSite& site) {
  SiteBuilder builder;
  std::vector<std::vector<std::string>> groupRobots(static_cast<size_t>(site.groups));
  // Six robots in four groups give Group1 R001 and R005, Group2 R002 and R006, and one robot each
  // for the other two. `groups` must be at least 1, as it is the divisor.
  for (int r = 0; r < site.robots; ++r) groupRobots[static_cast<size_t>(r % site.groups)].push_back(gridRobotId(r));
  for (int g = 0; g < site.groups; ++g) builder.group("Group" + std::to_string(g + 1), groupRobots[g]);
  const std::string model = robotModelJson("rectangle");
  for (int r = 0; r < site.robots; ++r) builder.robotModel(gridRobotId(r), model);

  // The grid is as near to square as it gets: 100 points make 10 columns, 10 points make 4 columns
  // with rows of 4, 4 and 2.
  const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(site.pointsPerMap))));
  for (int a = 0; a < site.areas; ++a) {
    MapBuilder map("area" + std::to_string(a + 1));
    for (int i = 0; i < site.pointsPerMap; ++i) {
      map.point(gridPointName(a, i), (i % columns) * site.spacing, (i / columns) * site.spacing);
    }
    // Roads need a loop of their own after all points are in, since a road to the next row would
    // otherwise look up a point that has no position yet.
    for (int i = 0; i < site.pointsPerMap; ++i) {
      // The first test stops a road from a row's end to the next row's start, the second stops at
      // the end of a short last row. With 10 points in 4 columns, index 3 fails the first and
      // index 9 the second.
      if (i % columns + 1 < columns && i + 1 < site.pointsPerMap) map.road(gridPointName(a, i), gridPointName(a, i + 1));
      // Joins the point to the one a row above it in y, if there is one: of 10 points in 4
      // columns, index 5 reaches 9 and index 6 reaches nothing.
      if (i + columns < site.pointsPerMap) map.road(gridPointName(a, i), gridPointName(a, i + columns));
    }
    const std::string areaName = "Area" + std::to_string(a + 1);
    // The area number in the file name keeps a robot's maps apart, since archive paths do not
    // include the area.
    const std::string mapName = "area" + std::to_string(a + 1) + ".smap";
    // Serialised once per area, as every robot gets the same text.
    const std::string text = map.text();
    for (int r = 0; r < site.robots; ++r) builder.robotMap(areaName, gridRobotId(r), mapName, text);
  }
  return builder.archive();
}

}  // namespace dispatcher_test
