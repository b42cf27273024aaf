// Sites for the dispatcher's tests and benchmarks, built in memory as scene
// archives (scene/zip_writer.h): the scene ("vyr.scene"), each robot's model
// and each robot's maps, from small JSON pieces; and a generated grid site
// of any size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dispatcher_test {

// A robot model whose footprint is "rectangle" (head, tail, width),
// "circle" (radius) or, for any other name, a shape the dispatcher refuses.
std::string robotModelJson(const std::string& shape, double head = 0.45, double tail = 0.45, double width = 0.62,
                           double radius = 0.5);

// One robot map (a Message_Map as JSON).
class MapBuilder {
 public:
  explicit MapBuilder(const std::string& mapName);

  MapBuilder& point(const std::string& name, double x, double y, const std::string& label = "");
  // A curve of `className` between two points added before; `properties`
  // is an array of map properties ({"key", "type", ...}).
  MapBuilder& curve(const std::string& className, const std::string& from, const std::string& to,
                    const nlohmann::json& properties = nlohmann::json::array());
  // The same with its control points given (for an "ArcPath", control1 is
  // the point the arc passes through).
  MapBuilder& curve(const std::string& className, const std::string& from, const std::string& to,
                    std::pair<double, double> control1, std::pair<double, double> control2,
                    const nlohmann::json& properties = nlohmann::json::array());
  // Straight paths both ways.
  MapBuilder& road(const std::string& a, const std::string& b);
  // A bin at a point; `binTask` the text of its "binTask" property (none
  // when empty).
  MapBuilder& bin(const std::string& name, const std::string& point, const std::string& binTask = "");
  std::string text() const;

 private:
  nlohmann::json map_;
  std::map<std::string, std::pair<double, double>> positions_;
};

// A scene archive.
class SiteBuilder {
 public:
  SiteBuilder();

  // A robot group; `properties` maps robot id -> its property array.
  SiteBuilder& group(const std::string& name, const std::vector<std::string>& robots,
                     const std::map<std::string, nlohmann::json>& properties = {});
  // The robot's model entry.
  SiteBuilder& robotModel(const std::string& robot, const std::string& modelJson);
  // A map entry of an area for a robot, with its bytes in the archive
  // (pass empty bytes to leave the file out).
  SiteBuilder& robotMap(const std::string& area, const std::string& robot, const std::string& mapName,
                        const std::string& bytes);
  // A tagged property of a logical-map point ("parkPoint", "chargePoint",
  // ...), tag like "R1:1,R2:0".
  SiteBuilder& pointTag(const std::string& area, const std::string& point, const std::string& key,
                        const std::string& tag);
  // A region of the area's logical map; `enableTag` adds an "enable"
  // property with that tag.
  SiteBuilder& region(const std::string& area, const std::string& className, const std::string& name,
                      const std::vector<std::pair<double, double>>& polygon, const std::string& enableTag = "");
  SiteBuilder& blockGroup(const std::string& name, const std::vector<std::string>& blocks);
  SiteBuilder& lift(const std::string& name, const std::vector<std::string>& switchPoints,
                    const nlohmann::json& properties = nlohmann::json::array());
  SiteBuilder& door(const std::string& name, const std::vector<std::string>& paths,
                    const nlohmann::json& properties = nlohmann::json::array());
  // A raw archive entry.
  SiteBuilder& entry(const std::string& name, const std::string& bytes);
  // The scene document, for pieces the builder has no call for.
  nlohmann::json& scene() { return scene_; }

  std::vector<char> archive() const;

 private:
  nlohmann::json& area(const std::string& name);

  nlohmann::json scene_;
  std::map<std::string, std::string> entries_;
};

// A site of one map: group "G" of `robots` (circle footprints), each with
// `mapJson` as map "m1.smap" of area "A".
std::vector<char> oneMapSiteArchive(const std::vector<std::string>& robots, const std::string& mapJson);

// A typed map property as the scene and map files hold them.
nlohmann::json boolProperty(const std::string& key, bool value);
nlohmann::json doubleProperty(const std::string& key, double value);
nlohmann::json intProperty(const std::string& key, int32_t value);
nlohmann::json textProperty(const std::string& key, const std::string& value);

// A generated site: `groups` robot groups sharing `robots` robots round
// robin ("R001", ...), `areas` areas ("Area1", ...), every robot with a map
// of every area holding a grid of about `pointsPerMap` points ("LM<id>",
// ids unique over the areas) joined by straight paths both ways.
struct GridSite {
  int robots = 6;
  int groups = 1;
  int areas = 1;
  int pointsPerMap = 100;
  double spacing = 2.0;  // metres between neighbouring points
};
std::vector<char> gridSiteArchive(const GridSite& site);
// The robot ids and the first point name of an area of a generated site.
std::string gridRobotId(int index);
std::string gridPointName(int area, int index);

// A zip archive of one entry: a map file packed as "0.smap".
std::string zipOfMap(const std::string& mapJson);

}  // namespace dispatcher_test
