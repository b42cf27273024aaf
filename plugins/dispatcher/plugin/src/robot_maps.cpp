// Robot maps and road networks: one map entry of an area read out of the
// scene archive (the robot's model and footprint, the robot's map of the
// area) into the robot table and the road network of the robot's group.
#include <google/protobuf/util/json_util.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chasis/model.h"
#include "model/model.pb.h"
#include "planning/topology_input.h"
#include "scene_properties.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "vyr/scene.pb.h"
#include "vyr_dispatcher.h"
#include "zip/memory_zip.h"

namespace {

using qlm::protocol::Message_Map;
using qlm::protocol::Message_MapProperty;
using qlm::algorithm::BinLocation;
using qlm::algorithm::CurveInput;
using qlm::algorithm::MapInput;
using qlm::algorithm::PointInput;

// Set for a map that is left out altogether and for one read only up to a point. readMapEntry sets
// it only while it is not already there, so the text of the first bad map stays and later ones
// show only in the log.
constexpr uint16_t kFatalMapData = 50106;
constexpr size_t kModelMapBuckets = 1031;
// Looked up inside the bytes of a robot's map when those bytes are an archive themselves.
const char* const kNestedMapEntry = "0.smap";
const char* const kShapeKey = "chassis.chassis.shape";

// Unknown fields are skipped, so a file with keys the message type lacks still parses. False means
// the text could not be read as the message; neither caller in readMapEntry stops on it.
bool parseJson(const std::string& text, google::protobuf::Message& message) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  return google::protobuf::util::JsonStringToMessage(text, &message, options).ok();
}

qlm::algorithm::Point pointOf(const qlm::protocol::Message_MapPos& pos) { return {pos.x(), pos.y()}; }

// Keeps the order of the map, which matters because a point name without id ends the reading of
// the points there. Without a "label" property the label keeps its default.
std::vector<PointInput> pointsOf(const Message_Map& map) {
  std::vector<PointInput> points;
  points.reserve(static_cast<size_t>(map.advanced_point_list_size()));
  for (const auto& p : map.advanced_point_list()) {
    PointInput point;
    point.name = p.instance_name();
    point.pos = pointOf(p.pos());
    point.dir = p.dir();
    point.ignoreDir = p.ignore_dir();
    for (const auto& property : p.property()) {
      if (property.key() == "label") point.label = propertyText(property);
    }
    points.push_back(std::move(point));
  }
  return points;
}

// A curve names its end points and also carries their coordinates. A property that is absent
// leaves the default of CurveInput in place, and when a key occurs twice the later one wins.
std::vector<CurveInput> curvesOf(const Message_Map& map) {
  std::vector<CurveInput> curves;
  curves.reserve(static_cast<size_t>(map.advanced_curve_list_size()));
  for (const auto& c : map.advanced_curve_list()) {
    CurveInput curve;
    curve.name = c.instance_name();
    curve.className = c.class_name();
    curve.startName = c.start_pos().instance_name();
    curve.endName = c.end_pos().instance_name();
    curve.start = pointOf(c.start_pos().pos());
    curve.end = pointOf(c.end_pos().pos());
    curve.control1 = pointOf(c.control_pos1());
    curve.control2 = pointOf(c.control_pos2());
    for (const auto& property : c.property()) {
      if (property.key() == "length") {
        curve.length = propertyDouble(property);
      } else if (property.key() == "broken") {
        curve.broken = propertyBool(property);
      } else if (property.key() == "direction") {
        // Any value but 0 counts as backward, so 1 and -1 mean the same here.
        curve.backward = propertyInt(property) != 0;
      } else if (property.key() == "holdDir") {
        curve.holdDir = propertyDouble(property);
      }
    }
    curves.push_back(std::move(curve));
  }
  return curves;
}

// The bin tasks of one "binTask" property: an array of objects mapping task
// names to tasks. What cannot be read is logged and left out.
void readBinTasks(const std::string& text, BinLocation& bin) {
  // parse throws on malformed text, an empty one included. Catching it here costs this one
  // property, not the whole map.
  nlohmann::json tasks;
  try {
    tasks = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, "BinTask in " + bin.name + " is wrong. The property is " + text + "." + " Except: " +
                            e.what());
    return;
  }
  if (!tasks.is_array()) {
    QLM_LOG_TEXT(error, "BinTask in " + bin.name + " is wrong. The property is " + text + " is not array.");
    return;
  }
  // An element that is no object is passed over without a log line: [{"a": 1}, 5] gives the single
  // task "a".
  for (const auto& element : tasks) {
    if (!element.is_object()) continue;
    for (const auto& member : element.items()) {
      QLM_LOG(debug, "binTaskPropery", member.key(),
              member.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      // A task name met again, in this property or in a later "binTask" of the same bin, replaces
      // the earlier task.
      bin.binTasks[member.key()] = member.value();
    }
  }
}

// Flattens the lists of bins into one, in map order. A bin without readable tasks is still
// returned, with its tasks empty.
std::vector<BinLocation> binsOf(const Message_Map& map) {
  std::vector<BinLocation> bins;
  for (const auto& list : map.bin_locations_list()) {
    for (const auto& b : list.bin_location_list()) {
      BinLocation bin;
      bin.name = b.instance_name();
      bin.pointName = b.point_name();
      QLM_LOG(debug, "binTask", bin.name, bin.pointName);
      for (const auto& property : b.property()) {
        if (property.key() == "binTask") readBinTasks(propertyText(property), bin);
      }
      bins.push_back(std::move(bin));
    }
  }
  return bins;
}

// The footprint from the robot's model; false for a shape the dispatcher
// does not know.
bool applyFootprint(Robot& robot, const qlm::chasis::ParamMap& params) {
  using qlm::chasis::Model;
  // The shape name decides which size parameters are read. On false the robot's shape is left
  // untouched, and readMapEntry takes the robot out of the table.
  const std::string shape = Model::getModelParam<std::string>(params, kShapeKey);
  if (shape == "rectangle") {
    const double width = Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.width");
    const double head = Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.head");
    const double tail = Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.tail");
    robot.setRectangleShape(head, tail, width, 0.0);
    QLM_LOG(info, "robotShape", "rec", head, tail, width);
    return true;
  }
  if (shape == "circle") {
    const double radius = Model::getModelParam<double>(params, "chassis.chassis.shape.circle.radius");
    robot.setCircleShape(radius);
    QLM_LOG(info, "robotShape", "cir", radius);
    return true;
  }
  QLM_LOG(error, "robotShape", "invalid");
  return false;
}

}  // namespace

// Replaces `bytes` by the map packed inside them. If the zip code throws or the inner entry comes
// out empty, `bytes` stay as they were and are then parsed as the map itself.
void unzipNestedMap(std::vector<char>& bytes) {
  try {
    MemoryZip zip(bytes, "");
    std::vector<char> inner;
    zip.extract(kNestedMapEntry, inner);
    if (!inner.empty()) bytes.swap(inner);
  } catch (const std::exception& e) {
    QLM_LOG(debug, "zipsmap", e.what());
  }
}

// Works in two stages: the model gives the robot and its footprint, then the map gives the network
// of the robot's group. The first stage runs for every entry, the second only while the group has
// no map of this area. `budget` is passed on by reference, so the caller's object is the one
// buildMapTables works with.
void VyrDispatcher::readMapEntry(const qlm::protocol::vyr::Message_Area& area,
                                 const qlm::protocol::vyr::Message_Maps& entry, MemoryZip* zip,
                                 qlm::algorithm::SampleBudget& budget) {
  const std::string& robotId = entry.robot_id();
  const std::string& mapName = entry.map_name();
  QLM_LOG(info, "advanced_points_size", entry.md5(), robotId, mapName);
  // Checked before the robot table is touched, so a throw here leaves no half-made robot behind.
  if (!zip) throw std::runtime_error("Error loading zip in memory!");

  const std::string modelPath = "robots/" + robotId + "/models/robot.model";
  QLM_LOG(debug, "Text", modelPath);
  std::string modelText;
  zip->extract(modelPath, modelText);
  qlm::protocol::model::Message_Model model;
  // Only logged: the work goes on with what the model holds, and applyFootprint decides whether
  // the robot stays.
  if (!parseJson(modelText, model)) QLM_LOG_TEXT(error, " google::protobuf::util::JsonStringToMessage error");
  qlm::chasis::ParamMap params(kModelMapBuckets);
  qlm::chasis::Model::updateModelMap(params, model);

  auto it = m_robots.find(robotId);
  if (it == m_robots.end()) {
    Robot robot;
    robot.setDispatcher(this);
    robot.name = robotId;
    // The table holds a copy of the local robot, so bindComponents has to run on the table's
    // element, not on the local one that is about to go.
    it = m_robots.emplace(robotId, robot).first;
    it->second.bindComponents();
  }
  Robot& robot = it->second;
  robot.group = m_robot_group[robotId];
  if (!applyFootprint(robot, params)) {
    // Must come before the erase, which ends the life of `robot`. This can also hit a robot that
    // an earlier entry put into the table.
    returnTakenStatus(robot);
    m_robots.erase(it);
    return;
  }

  auto graph = m_topology.groups.find(robot.group);
  // The first usable map of an area serves the whole group: with two robots of one group in the
  // same area, the second is only added to the network and its own map is never unpacked.
  if (graph != m_topology.groups.end() && graph->second.areaMaps.count(area.name()) > 0) {
    m_topology.insertRobot(robot.group, robotId);
    return;
  }

  std::vector<char> bytes;
  zip->extract("robots/" + robotId + "/maps/" + mapName, bytes);
  unzipNestedMap(bytes);
  Message_Map map;
  parseJson(std::string(bytes.begin(), bytes.end()), map);  // what parsed is used

  MapInput input;
  input.fileName = mapName;
  input.points = pointsOf(map);
  input.curves = curvesOf(map);
  input.bins = binsOf(map);
  qlm::algorithm::MapTables tables;
  std::string error;
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  // On failure the robot stays in the table with its footprint, but nothing is inserted for the
  // area. The next robot of the group with an entry for it therefore gets to try its own map.
  if (!qlm::algorithm::buildMapTables(area.name(), input, tables, error, budget)) {
    if (!codes->fatalExists(kFatalMapData)) codes->setFatal(kFatalMapData, "");
    QLM_LOG_TEXT(error, "map " + mapName + " of robot " + robotId + " in area " + area.name() +
                            " is left out: " + error);
    return;
  }
  // The points up to a name without id are kept, with the curves and bins.
  if (!tables.pointsStopped.empty()) {
    if (!codes->fatalExists(kFatalMapData)) codes->setFatal(kFatalMapData, tables.pointsStopped);
    QLM_LOG_TEXT(error, "map " + mapName + " of robot " + robotId + " in area " + area.name() +
                            " is read up to a point: " + tables.pointsStopped);
  }
  // Reached by complete maps and by those whose points stopped early.
  m_topology.insert(robot.group, robotId, area.name(), qlm::algorithm::mapBaseName(mapName), tables.paths,
                    tables.landmarks, tables.bins);
}
