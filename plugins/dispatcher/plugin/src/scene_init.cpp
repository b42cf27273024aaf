// The site model: initScene rebuilds it from the scene store (robots and
// their groups, regions, road networks, block groups, robot properties and
// points, lifts and doors); updateScene re-registers the robots' occupied
// paths every pass; addRobotSharePoint publishes a claimed point.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatcher_errors.h"
#include "error_table.h"
#include "planning/topology_input.h"
#include "scene/scene.h"
#include "scene_properties.h"
#include "traffic/block_group_chain.h"
#include "utils/logger/logger.h"
#include "vyr/scene.pb.h"
#include "vyr_dispatcher.h"
#include "zip/memory_zip.h"

namespace {

using qlm::protocol::vyr::Message_Scene;

const char* const kMutexRegion = "MutexRegion";
const char* const kAvoidObsRegion = "AvoidObsRegion";

// Decides which robots survive a reload: a single map in any area is enough to keep one.
bool hasMapInScene(const Message_Scene& scene, const std::string& robot) {
  for (const auto& area : scene.areas()) {
    for (const auto& map : area.maps()) {
      if (map.robot_id() == robot) return true;
    }
  }
  return false;
}

// "(robot:number)" pairs of a resolved tag, for the log.
template <typename Value>
std::string tagText(const std::map<std::string, Value>& robots) {
  std::string text;
  for (const auto& r : robots) text += r.first + ":" + qlm::log_detail::toText(r.second) + ",";
  return text;
}

void warnUnsupportedBlock(const qlm::protocol::Message_AdvancedArea& block) {
  QLM_LOG(warning, "UnsupportBlocks", block.class_name(), block.instance_name());
}

// Erases the lifts or doors whose names the scene no longer has, logging
// each with `text`.
template <typename Devices, typename SceneDevices>
void eraseRemoved(Devices& table, const SceneDevices& scene, const char* text) {
  // The names are collected first so that each table entry needs one lookup. erase returns the
  // next entry, hence the loop has no step of its own.
  std::set<std::string> names;
  for (const auto& device : scene) names.insert(device.name());
  for (auto it = table.begin(); it != table.end();) {
    if (names.count(it->first)) {
      ++it;
      continue;
    }
    QLM_LOG(debug, it->first, text);
    it = table.erase(it);
  }
}

// The lift or door of that name, made when it is new.
template <typename Devices>
typename Devices::mapped_type& findOrAdd(Devices& table, const std::string& name, VyrDispatcher* dispatcher) {
  // A device that is already known is returned with the state it has, so the loaders below must
  // reset whatever the new scene should decide.
  auto it = table.find(name);
  if (it == table.end()) {
    typename Devices::mapped_type device;
    device.dispatcher = dispatcher;
    device.name = name;
    it = table.emplace(name, device).first;
  }
  return it->second;
}

}  // namespace

// Rebuilds the model in dependent stages: the old topology is cleared, robots without a map are
// dropped, regions, maps and block groups are read, and m_topology.init() closes that part.
// Properties and tags are then applied to the robots that are left, followed by lifts, doors and
// the schedule.
void VyrDispatcher::initScene() {
  // One snapshot of the store: the scene and the archive its maps come from.
  const auto archive = qlm::scene::Scene::Instance()->archive();
  // Without an archive an empty scene is used, and the method runs through as usual: no robot has
  // a map in it, so all of them are removed, as are the lifts and doors.
  const Message_Scene scene = archive ? archive->scene : Message_Scene();
  QLM_LOG(info, "Scene", scene.areas_size(), scene.name(), scene.robot_group_size(), scene.robot_group_size(),
          scene.block_group_size());
  m_topology.clear();
  // A negative setting is raised to 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned capacity.
  m_topology.setPathCacheCapacity(static_cast<size_t>(std::max(0, AStarCacheSize.get())));
  m_block_group_owner.clear();

  for (auto it = m_robots.begin(); it != m_robots.end();) {
    if (hasMapInScene(scene, it->first)) {
      ++it;
      continue;
    }
    QLM_LOG(debug, it->first, "removed", it->first);
    // Must come before the erase, which destroys the robot this call works on.
    returnTakenStatus(it->second);
    it = m_robots.erase(it);
  }
  // The robots that stay would otherwise keep points from the old scene, as applyPointTags only
  // adds to the sets.
  for (auto& robot : m_robots) robot.second.clearPointSets();

  m_group_robots.clear();
  m_robot_group.clear();
  for (const auto& group : scene.robot_group()) {
    std::string ids;
    for (const auto& robot : group.robot()) {
      // A robot listed in two groups ends up in both sets of m_group_robots, but m_robot_group
      // keeps the last group read.
      m_robot_group[robot.id()] = group.name();
      m_group_robots[group.name()].insert(robot.id());
      ids += (ids.empty() ? "" : "|") + robot.id();
    }
    QLM_LOG(debug, "Group", group.name(), group.robot_size(), ids);
  }

  for (const auto& area : scene.areas()) {
    for (const auto& block : area.logical_map().advanced_blocks()) {
      qlm::algorithm::Region region;
      region.area = area.name();
      for (const auto& vertex : block.pos_group()) {
        QLM_LOG(debug, "pts", block.instance_name(), m_topology.mutexRegions.size(), vertex.x(), vertex.y());
        region.polygon.push_back({vertex.x(), vertex.y()});
      }
      if (block.class_name() == kMutexRegion) {
        // emplace does not replace: of two regions with the same name the first one read stays,
        // and the later polygon is ignored.
        m_topology.mutexRegions.emplace(block.instance_name(), region);
        QLM_LOG(debug, kMutexRegion, block.class_name(), block.instance_name());
      } else if (block.class_name() == kAvoidObsRegion) {
        m_topology.avoidObsRegions.emplace(block.instance_name(), region);
        QLM_LOG(debug, kAvoidObsRegion, block.class_name(), block.instance_name());
      } else {
        warnUnsupportedBlock(block);
      }
    }
  }

  // The store's archive, read where it is (neither copied nor opened
  // again); a map entry that cannot be read is logged and skipped, the
  // others are read.
  std::unique_ptr<MemoryZip> zip;
  // Failing to open the archive must not stop the load, because the robots' groups, regions and
  // devices come from the scene itself. `zip` then stays null and is passed on like that.
  try {
    if (archive) zip = std::make_unique<MemoryZip>(archive->zip);
  } catch (const std::exception&) {
    // No archive: every map entry below reports it.
  }
  // The curve samples of all maps together are bounded as well as each
  // map's.
  qlm::algorithm::SampleBudget budget;
  for (const auto& area : scene.areas()) {
    m_topology.areas.push_back(area.name());
    for (const auto& entry : area.maps()) {
      try {
        readMapEntry(area, entry, zip.get(), budget);
      } catch (const std::exception& e) {
        QLM_LOG_TEXT(error, "map " + entry.map_name() + " of robot " + entry.robot_id() + " in area " + area.name() +
                                " cannot be read: " + e.what());
      }
    }
  }

  for (const auto& group : scene.block_group()) {
    // Assignment replaces here, so of two block groups with the same name the last one's members
    // count, unlike the regions above.
    m_topology.blockGroups[group.name()] =
        std::vector<std::string>(group.block_name().begin(), group.block_name().end());
    m_block_group_owner[group.name()] = "";
    QLM_LOG(debug, "blockGroup", group.ShortDebugString());
  }
  // Comes after the regions, maps and block groups have been filled in and before the tag steps,
  // which resolve point names to ids.
  m_topology.init();

  applyRobotProperties(scene);
  applyPointTags(scene);
  indexSharePoints();
  applyRegionTags(scene);
  // Needs the sets that applyPointTags fills; run earlier, it would report robots whose points
  // were simply not read yet.
  checkParkAndChargePoints();
  loadLifts(scene);
  loadDoors(scene);
  m_schedule.initScene();
  QLM_LOG_TEXT(info, "initScene Done " + m_identity);
}

void VyrDispatcher::applyRobotProperties(const Message_Scene& scene) {
  for (const auto& group : scene.robot_group()) {
    for (const auto& r : group.robot()) {
      auto it = m_robots.find(r.id());
      if (it == m_robots.end()) continue;
      Robot& robot = it->second;
      for (const auto& property : r.property()) {
        const std::string& key = property.key();
        // Picks the field that the key names, so the conversion below is written once. A key that
        // is none of the four gives null and is just logged.
        double* level = key == "chargeOnly"    ? &robot.chargeOnly
                        : key == "chargeNeed"  ? &robot.chargeNeed
                        : key == "chargedOk"   ? &robot.chargedOk
                        : key == "chargedFull" ? &robot.chargedFull
                                               : nullptr;
        if (!level) {
          QLM_LOG(debug, robot.name, key);
          continue;
        }
        // The scene holds whole percents and the robot fractions: 30 is stored as 0.3. A level the
        // scene does not mention is left by this step as it was.
        const int32_t percent = propertyInt(property);
        *level = percent / 100.0;
        QLM_LOG(debug, robot.name, key, percent);
      }
      QLM_LOG(debug, robot.name, "chargeProperty", robot.chargeOnly, robot.chargeNeed, robot.chargedOk,
              robot.chargedFull);
    }
  }
}

// Works through the points' tags such as "R1:1,R2:0", which say for each robot whether the
// property holds or, for delayFinishTime, its value.
void VyrDispatcher::applyPointTags(const Message_Scene& scene) {
  for (const auto& area : scene.areas()) {
    for (const auto& point : area.logical_map().advanced_points()) {
      for (const auto& property : point.property()) {
        const std::string& key = property.key();
        // The three yes-or-no properties differ just in the set they fill, so a pointer to member
        // chooses it. Null means another key, which is either delayFinishTime or passed over.
        std::set<int32_t> Robot::*points = key == "chargePoint"         ? &Robot::chargePoints
                                           : key == "parkPoint"         ? &Robot::parkPoints
                                           : key == "stopForBlockGroup" ? &Robot::stopForBlockGroupPoints
                                                                        : nullptr;
        if (points) {
          std::map<std::string, bool> robots;
          getRobotsByTag(property.tag(), robots);
          for (const auto& r : robots) {
            auto it = m_robots.find(r.first);
            // A robot tagged 0 is not added, and one that the scene names but the dispatcher does
            // not know is skipped.
            if (!r.second || it == m_robots.end()) continue;
            // The id is asked of the robot itself and not once per point, and a negative answer
            // means that this robot gets no entry.
            const int32_t id = it->second.location2Id(point.instance_name());
            if (id >= 0) (it->second.*points).insert(id);
          }
          QLM_LOG(debug, key, "getRobotsByTag", point.instance_name(), key, property.tag(), tagText(robots));
        } else if (key == "delayFinishTime") {
          std::map<std::string, double> robots;
          getRobotsByTag(property.tag(), robots);
          for (const auto& r : robots) {
            auto it = m_robots.find(r.first);
            // Unlike above, the value is not tested: "R1:0" stores a delay of 0 for the point.
            if (it == m_robots.end()) continue;
            const int32_t id = it->second.location2Id(point.instance_name());
            if (id >= 0) it->second.pointDelays[id] = r.second;
          }
          QLM_LOG(debug, key, "getRobotsByTag", point.instance_name(), key, property.tag(), tagText(robots));
        }
      }
    }
  }
}

void VyrDispatcher::applyRegionTags(const Message_Scene& scene) {
  for (const auto& area : scene.areas()) {
    for (const auto& block : area.logical_map().advanced_blocks()) {
      if (block.class_name() == kAvoidObsRegion) {
        // Looked up in the table filled by initScene, so blocks that share a name all lead to the
        // first one's polygon. A missing entry is caught in the robot loop below.
        auto region = m_topology.avoidObsRegions.find(block.instance_name());
        for (const auto& property : block.property()) {
          if (property.key() != "enable") continue;
          std::map<std::string, bool> robots;
          getRobotsByTag(property.tag(), robots);
          for (const auto& r : robots) {
            auto it = m_robots.find(r.first);
            // The robot needs a number above zero in the "enable" tag. Regions without that
            // property are given to no robot.
            if (!r.second || it == m_robots.end() || region == m_topology.avoidObsRegions.end()) continue;
            it->second.avoidObsRegions[block.instance_name()] = region->second;
          }
        }
      } else if (block.class_name() != kMutexRegion) {
        warnUnsupportedBlock(block);
      }
    }
  }
}

void VyrDispatcher::checkParkAndChargePoints() {
  std::string noCharge;
  std::string noPark;
  for (const auto& robot : m_robots) {
    if (robot.second.chargePoints.empty()) noCharge += robot.first + ",";
    if (robot.second.parkPoints.empty()) noPark += robot.first + ",";
  }
  // Called whether or not a robot was found, with the condition as its second argument. Two robots
  // without a charge point give the text "R1,R2, have no charge point in map."
  keepError(kErrorNoChargePoint, !noCharge.empty(), noCharge + " have no charge point in map.");
  keepError(kErrorNoParkPoint, !noPark.empty(), noPark + " have no park point in map.");
}

// Lifts that the scene still has keep their object, so what belongs to the scene is refreshed
// field by field.
void VyrDispatcher::loadLifts(const Message_Scene& scene) {
  eraseRemoved(m_lifts, scene.lifts(), " lift removed.");
  std::string withoutSm = "lifts have no sm points: ";
  bool anyWithoutSm = false;
  for (const auto& l : scene.lifts()) {
    Lift& lift = findOrAdd(m_lifts, l.name(), this);
    lift.switchPoints.clear();
    for (const auto& sm : l.sm_name_list()) {
      if (!sm.empty()) lift.switchPoints.insert(sm);
    }
    // Falls back to false when the property is gone from the scene. hasDoor and commandPeriod have
    // no such reset here and keep their former value until the scene sets them again.
    lift.simulated = false;
    for (const auto& property : l.property()) {
      if (property.key() == "simulate") {
        lift.simulated = propertyBool(property);
      } else if (property.key() == "door") {
        lift.hasDoor = propertyBool(property);
      } else if (property.key() == "commandPeriod") {
        lift.commandPeriod = propertyDouble(property);
      }
    }
    // The lift is still loaded without switch points; its name is gathered so that one error after
    // the loop covers all such lifts.
    if (lift.switchPoints.empty()) {
      withoutSm += lift.name + ",";
      anyWithoutSm = true;
    }
    // Runs for kept lifts as well, so robot actions from before the reload do not carry over to
    // the new switch points.
    lift.resetRobotActions();
    std::string points;
    for (const auto& sm : lift.switchPoints) points += sm + "|";
    QLM_LOG(debug, lift.name, "property", lift.simulated, lift.hasDoor, lift.commandPeriod, points);
  }
  keepError(kErrorLiftWithoutSm, anyWithoutSm, withoutSm);
}

// Follows the same pattern as loadLifts: removed doors go first, kept ones are refreshed in place,
// and doors without a path share one error.
void VyrDispatcher::loadDoors(const Message_Scene& scene) {
  eraseRemoved(m_doors, scene.doors(), " door removed.");
  std::string withoutPath = "door have no path: ";
  bool anyWithoutPath = false;
  for (const auto& d : scene.doors()) {
    Door& door = findOrAdd(m_doors, d.name(), this);
    // Emptied first because a kept door still holds the old scene's paths, and insert alone would
    // mix both.
    door.pathNames.clear();
    for (const auto& path : d.path_name_list()) {
      if (!path.empty()) door.pathNames.insert(path);
    }
    door.simulated = false;
    for (const auto& property : d.property()) {
      if (property.key() == "simulate") door.simulated = propertyBool(property);
    }
    if (door.pathNames.empty()) {
      withoutPath += door.name + ",";
      anyWithoutPath = true;
    }
    door.resetRobots();
    std::string paths;
    for (const auto& path : door.pathNames) paths += path + "|";
    QLM_LOG(debug, door.name, "property", door.simulated, paths);
  }
  keepError(kErrorDoorWithoutPath, anyWithoutPath, withoutPath);
}

void VyrDispatcher::updateScene() {
  // The block groups' members are resolved once per road network for the
  // steps below.
  const BlockGroupPassScope groups(m_topology);
  // The held groups and the robot maps are reset for all robots before the shared blocks are
  // worked out, so nothing from the last pass is mixed into this one.
  for (auto& robot : m_robots) robot.second.heldBlockGroups.clear();
  m_topology.resetRobotMaps();
  updateSharedBlocksRegion();
  // Every occupied path is worked out afresh; the steps before read none,
  // and each robot's is rebuilt in place (its buffers kept) or emptied.
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    auto graph = m_topology.groups.find(robot.group);
    if (graph == m_topology.groups.end()) {
      // Emptied explicitly before moving on; otherwise the path of the last pass would go on
      // blocking others for a robot that has no road network now.
      robot.occupiedPath = OccupiedPath();
      QLM_LOG(debug, robot.name, "not find in scene!");
      continue;
    }
    // An ignored robot that is not finishing its orders occupies nothing; one that is still
    // finishing them goes on to the normal update.
    if (robot.ignoredNotFinishing()) {
      robot.occupiedPath = OccupiedPath();
      continue;
    }
    // The order matters: this call rebuilds the occupied path whose segments the block step on the
    // next line takes as input.
    updateLastOccupyPath(graph->second, robot);
    updateBlockRegion(graph->second, robot, robot.occupiedPath.segments);
  }
}
