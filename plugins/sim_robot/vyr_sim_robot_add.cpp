// VyrSimRobot: the add worker that creates the simulated robots from the
// scene (start points, outlines from the robots' models, maps and bin tables
// into the map holder) and the scene-robot property schema.
#include <chrono>
#include <random>
#include <unordered_set>
#include <vector>

#include "chasis/json_form.h"
#include "chasis/model.h"
#include "map_holder.h"
#include "scene/scene.h"
#include "utils/logger/logger.h"
#include "vyr_sim_robot.h"

using nlohmann::json;
using qlm::protocol::Message_MapProperty;

namespace {

// One add runs from the scene to ready robots in stages: each robot marked simulated is turned
// into start data in a table keyed by robot id, robots without a start point then draw one, and
// the robots are built from the finished table. Maps are loaded as a side effect of the first
// stage, so the map holder is filled before any robot is created. A missing archive or model only
// costs a robot its own outline, while too few points or an empty table ends the add with no robot
// created. The property schema is built separately and shares no state with the add.
const char* const kTooManyRobots = "Too many robots!";
// Buckets of the parameter map a robot's model is read into.
constexpr size_t kModelMapBuckets = 1031;

using StartTable = std::unordered_map<std::string, SimRobotInitializer>;

// The property must hold a real boolean: the text "true" does not count. The search goes on past
// entries that do not match, so with a repeated key one true value is enough.
bool isSimulated(const qlm::protocol::vyr::Message_Robot& robot) {
  for (const auto& property : robot.property()) {
    if (property.key() == "is_simulation" && property.oneof_value_case() == Message_MapProperty::kBoolValue &&
        property.bool_value()) {
      return true;
    }
  }
  return false;
}

// A property of another type reads as empty text, which the callers treat like a property that is
// not set.
std::string textValue(const Message_MapProperty& property) {
  return property.oneof_value_case() == Message_MapProperty::kStringValue ? property.string_value() : std::string();
}

// Every advanced point name of every area, in scene order (a name used in
// several areas comes several times).
std::vector<std::string> scenePointNames(const qlm::protocol::vyr::Message_Scene& scene) {
  std::vector<std::string> points;
  for (const auto& area : scene.areas()) {
    for (const auto& point : area.logical_map().advanced_points()) points.push_back(point.instance_name());
  }
  return points;
}

// Gives every robot without a start point one drawn at random among the
// entries of the point list whose name no robot uses yet; false when there
// are fewer entries than robots or no unused name is left for one.
bool drawStartPoints(StartTable& table, const std::vector<std::string>& points,
                     std::unordered_set<std::string>& used) {
  if (points.size() < table.size()) {
    QLM_LOG_RAW(error, kTooManyRobots);
    return false;
  }
  // Seeded once per call and shared by all draws of this add, so start points differ from one add
  // to the next.
  std::mt19937 random(std::random_device{}());
  for (auto& entry : table) {
    SimRobotInitializer& init = entry.second;
    if (!init.initialPosition.empty()) continue;
    // Rebuilt for each robot because every draw shrinks it. The pointers refer into `points`,
    // which stays unchanged here. A name listed twice has twice the chance: with A, A, B unused, A
    // is drawn in two of three cases, and then both its entries drop out.
    std::vector<const std::string*> unused;
    for (const std::string& point : points) {
      if (used.count(point) == 0) unused.push_back(&point);
    }
    // The size check above does not rule this out, since it counts repeated names: entries A, A
    // pass for two robots, but the second one finds nothing unused.
    if (unused.empty()) {
      QLM_LOG_RAW(error, kTooManyRobots);
      return false;
    }
    // Both bounds are inclusive, hence size - 1; the list must not be empty here, or the
    // subtraction would wrap round.
    std::uniform_int_distribution<size_t> pick(0, unused.size() - 1);
    init.initialPosition = *unused[pick(random)];
    QLM_LOG(debug, init.name, "randomInitialPosition", init.initialPosition);
    used.insert(init.initialPosition);
  }
  return true;
}

// The robot's outline from its model in the scene archive; the default
// outline when the model is missing, unreadable or names another shape.
void readShape(const std::string& robotId, const qlm::scene::ZipReader* archive,
               qlm::protocol::Message_RobotShape& shape) {
  using qlm::chasis::Model;
  const std::string path = "robots/" + robotId + "/models/" + "robot.model";
  QLM_LOG_RAW(debug, path);
  qlm::protocol::model::Message_Model model;
  std::string text;
  std::string error;
  // The order matters: a null archive is never read, and only text that was read is parsed. Any
  // failure takes the same path.
  if (!archive || !archive->read(path, text, error) || !qlm::chasis::jsonform::parse(text, model, error)) {
    QLM_LOG_TEXT(error, " google::protobuf::util::JsonStringToMessage error");
    // Drops whatever a failed parse may have filled in, so that no half-read outline is used.
    model.Clear();
  }
  qlm::chasis::ParamMap params(kModelMapBuckets);
  Model::updateModelMap(params, model);
  const std::string kind = Model::getModelParam<std::string>(params, "chassis.chassis.shape");
  if (kind == "rectangle") {
    shape.set_width(Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.width"));
    shape.set_head(Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.head"));
    shape.set_tail(Model::getModelParam<double>(params, "chassis.chassis.shape.rectangle.tail"));
    // 1 goes with width, head and tail, 0 with the radius. Any other kind leaves the shape as the
    // caller passed it.
    shape.set_shape(1);
  } else if (kind == "circle") {
    shape.set_radius(Model::getModelParam<double>(params, "chassis.chassis.shape.circle.radius"));
    shape.set_shape(0);
  }
}

json schemaProperty(const char* type, json value, const char* zhTip) {
  return json{{"required", true}, {"type", type}, {"value", std::move(value)}, {"tip", {{"zh", zhTip}, {"en", ""}}}};
}

// A percentage range always ends at 100; `minimum` sets the lower end, so -1 gives the range [-1,
// 100] and lets -1 be entered as a value.
json percentProperty(int minimum, int value, const char* zhTip) {
  json property = schemaProperty("int32", value, zhTip);
  property["ranges"] = {minimum, 100};
  property["unit"] = "%";
  property["singlestep"] = 1;
  return property;
}

}  // namespace

json VyrSimRobot::robotPropertySchema() {
  json numberOfContainers = schemaProperty("int64", 0, "料箱数量");
  numberOfContainers["ranges"] = {0, 100};
  // The doubled braces are needed: the JSON library makes an object only from a list of pairs that
  // start with a string. With single braces, "properties" and its value would become a two-element
  // array.
  return json{
      {"Message_Robot",
       {{"properties",
         {{"chargeOnly", percentProperty(-1, -1, "自动充电不可接单阈值")},
          {"chargeNeed", percentProperty(-1, -1, "自动充电可接单阈值")},
          {"chargedOk", percentProperty(1, 50, "充电时可接单阈值")},
          {"chargedFull", percentProperty(1, 90, "充电完成自动去停靠点阈值")}}}}},
      {"SimRobot",
       {{"properties",
         {{"initialPosition", schemaProperty("string", "", "机器人初始站点")},
          {"initialArea", schemaProperty("string", "", "机器人初始区域")},
          {"numberOfContainers", std::move(numberOfContainers)}}}}}};
}

// Holds the lock exclusively to the end, file reading included, because the map holder is emptied
// and refilled here as well. The first check leaves existing robots and their maps untouched;
// later failures return after the map holder has been cleared.
bool VyrSimRobot::addManySimRobots() {
  std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
  if (!m_sim_robots.empty()) {
    QLM_LOG_RAW(error, "Cannot add! m_sim_robots not empty");
    return false;
  }
  QLM_LOG_RAW(info, "addManySimRobots");
  const auto start = std::chrono::steady_clock::now();
  // No robot exists: the maps of an earlier scene go, so that the new
  // robots drive the current scene's maps.
  simutil::MapHolder::instance()->clear();

  const auto* store = qlm::scene::Scene::Instance();
  const qlm::protocol::vyr::Message_Scene scene = store->getSceneMessage();
  std::vector<char> bytes;
  std::string error;
  std::unique_ptr<qlm::scene::ZipReader> archive;
  if (store->get(bytes, error)) archive = qlm::scene::ZipReader::open(std::move(bytes), error);
  if (!archive) QLM_LOG_TEXT(warning, "scene archive not readable, robots get the default outline: " + error);

  StartTable table;
  std::unordered_set<std::string> used;
  for (const auto& group : scene.robot_group()) {
    QLM_LOG(info, "FoundRobotGroup", group.name());
    for (const auto& robot : group.robot()) {
      if (!isSimulated(robot)) continue;
      QLM_LOG(info, "FoundSimRobot", robot.id());
      SimRobotInitializer init = messageRobot2Initializer(robot, scene, group.name(), archive.get());
      // Start points given in the scene are all collected before the first draw, so no random draw
      // can take one of them.
      if (!init.initialPosition.empty()) used.insert(init.initialPosition);
      // The first group that holds an id gives its robot.
      table.emplace(robot.id(), std::move(init));
    }
  }
  if (table.empty()) {
    QLM_LOG_RAW(error, "No sim robot.");
    return false;
  }
  const std::vector<std::string> points = scenePointNames(scene);
  if (points.empty()) {
    QLM_LOG_RAW(error, "Empty point list, map is broken");
    return false;
  }
  if (!drawStartPoints(table, points, used)) return false;

  // Read once before the loop, so that all robots of one add get the same values even if a
  // parameter changes meanwhile.
  const double speed = Speed.get();
  const double rotateSpeed = RotateSpeed.get();
  const int32_t updateIntervalMs = UpdateIntervalMs.get();
  const double timeFactor = SimulationTimeFactor.get();
  const int32_t waitTimeMs = WaitTimeMS.get();
  for (const auto& entry : table) {
    const SimRobotInitializer& init = entry.second;
    QLM_LOG_RAW(debug, "Creating sim robot " + init.name);
    RobotUpdater updater(init);
    updater.m_update_interval_ms = updateIntervalMs;
    updater.m_speed = speed;
    updater.m_rotate_speed = rotateSpeed;
    updater.m_time_factor = timeFactor;
    updater.m_wait_time_ms = waitTimeMs;
    auto robot = std::make_unique<SimRobot>(updater, init.shape);
    robot->setRobotPositionByInstanceName(init.initialPosition);
    m_sim_robots[init.name] = std::move(robot);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  QLM_LOG(debug, "addManySimRobotsTimeMs", m_sim_robots.size(), static_cast<int64_t>(elapsed.count()));
  return true;
}

// Besides returning the start data, it loads the robot's maps, so the caller must hold the robots'
// lock. When a property key is repeated, the last one wins.
SimRobotInitializer VyrSimRobot::messageRobot2Initializer(const qlm::protocol::vyr::Message_Robot& robot,
                                                          const qlm::protocol::vyr::Message_Scene& scene,
                                                          const std::string& groupName,
                                                          const qlm::scene::ZipReader* archive) {
  SimRobotInitializer init;
  init.name = robot.id();
  init.groupName = groupName;
  std::string initialArea;
  for (const auto& property : robot.property()) {
    const std::string& key = property.key();
    if (key == "initialPosition") {
      init.initialPosition = textValue(property);
      QLM_LOG_RAW(debug, "initialPosition " + init.initialPosition);
    } else if (key == "numberOfContainers") {
      init.numberOfContainers =
          property.oneof_value_case() == Message_MapProperty::kInt64Value ? property.int64_value() : 0;
      QLM_LOG_RAW(debug, "number of containers " + std::to_string(init.numberOfContainers));
    } else if (key == "initialArea") {
      initialArea = textValue(property);
      QLM_LOG_RAW(debug, "initialArea " + initialArea);
    }
  }
  readShape(robot.id(), archive, init.shape);
  // The robot's first map in scene order, unless one lies in its initial
  // area; every map of the robot goes into the map holder.
  for (const auto& area : scene.areas()) {
    for (const auto& map : area.maps()) {
      if (map.robot_id() != robot.id()) continue;
      // With map m1 in area A, m2 in area B and initial area B, m1 is taken first and then
      // replaced by m2. Several maps in the initial area leave the last one; an area name that
      // matches nothing leaves the first map found.
      if (init.mapName.empty() || (!initialArea.empty() && area.name() == initialArea)) init.mapName = map.map_name();
      QLM_LOG(info, area.name(), map.map_name());
      addMap(robot.id(), groupName, map.map_name());
    }
  }
  return init;
}

// Takes no lock itself. Maps are looked up by map and group name, not by robot: when two robots of
// a group both list "floor1", the first one's file is loaded and the second finds it present.
void VyrSimRobot::addMap(const std::string& robotId, const std::string& groupName, const std::string& mapName) {
  QLM_LOG(info, robotId, mapName);
  auto* holder = simutil::MapHolder::instance();
  if (!holder->getMap(mapName, groupName)) {
    holder->addMap(mapName, groupName, qlm::scene::Scene::Instance()->getRobotMap(robotId, mapName));
  }
  // Both tables come from one build, so if either is missing both are made again.
  if (holder->getBinMapping(mapName, groupName) && holder->getBinPointMapping(mapName, groupName)) return;
  simutil::BinPointMapping binPoints;
  simutil::BinMapping bins;
  // The map can be dereferenced because it was either found or added above. One that could not be
  // read is added empty, and the tables are then built from that empty map.
  simutil::buildBinMappings(*holder->getMap(mapName, groupName), binPoints, bins);
  holder->addBinMapping(mapName, groupName, bins);
  holder->addBinPointMapping(mapName, groupName, binPoints);
}
