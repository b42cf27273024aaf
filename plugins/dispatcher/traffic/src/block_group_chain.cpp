// The block-group chain on a robot's way and whether the robot may take it
// now (see the header).
#include "traffic/block_group_chain.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "edge_samples.h"
#include "planning/numeric.h"
#include "task_excutor_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"
#include "utils/logger/logger.h"

using namespace task_excutor;

namespace {

// Headings at which a robot's footprint is tried where it may stand and turn.
constexpr int kStandHeadings = 12;

void addOnce(std::vector<std::string>& groups, const std::string& group) {
  if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
}

bool contains(const std::vector<std::string>& groups, const std::string& group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

// A named path first, then a named point.
GroupMemberOnNetwork groupMemberOn(const qlm::algorithm::TopoGraph& topology, const std::string& element) {
  GroupMemberOnNetwork out;
  auto path = topology.pathNames.find(element);
  if (path != topology.pathNames.end()) {
    out.kind = GroupMemberOnNetwork::PATH;
    out.from = path->second.first;
    out.to = path->second.second;
    return out;
  }
  auto point = topology.nameIds.find(element);
  if (point != topology.nameIds.end()) {
    out.kind = GroupMemberOnNetwork::POINT;
    out.from = point->second;
  }
  return out;
}

// (Named, not anonymous: BlockGroupPassScope keeps these.)
namespace chain_index {

// The members of every block group, resolved against one road network:
// named paths and points of the robot's network, mutex regions of the site.
class GroupIndex {
 public:
  GroupIndex(const DispatchSite& site, const qlm::algorithm::TopoGraph& topology) : topology_(&topology) {
    for (const auto& group : site.m_topology.blockGroups) {
      std::vector<GroupMemberOnNetwork>& members = members_[&group.second];
      for (const std::string& element : group.second) members.push_back(groupMemberOn(topology, element));
      std::vector<GroupMemberInScene>& inScene = sceneMembers_[&group.second];
      for (size_t i = 0; i < group.second.size(); ++i) {
        const std::string& element = group.second[i];
        auto region = site.m_topology.mutexRegions.find(element);
        if (region != site.m_topology.mutexRegions.end()) {
          regions_.push_back({group.first, &region->second, motion_plan::polygonAxesOf(region->second.polygon)});
          inScene.push_back({&region->second, nullptr, GroupMemberOnNetwork()});
          continue;
        }
        inScene.push_back({nullptr, nullptr, members[i]});
        auto path = topology.pathNames.find(element);
        if (path != topology.pathNames.end()) {
          addOnce(paths_[path->second], group.first);
          continue;
        }
        auto point = topology.nameIds.find(element);
        if (point != topology.nameIds.end()) addOnce(points_[point->second], group.first);
      }
    }
    // The regions' normals, kept in regions_ in the order of the groups
    // and their members, now that regions_ no longer moves.
    size_t next = 0;
    for (const auto& group : site.m_topology.blockGroups) {
      for (GroupMemberInScene& member : sceneMembers_[&group.second]) {
        if (member.region) member.axes = &regions_[next++].axes;
      }
    }
  }

  const qlm::algorithm::TopoGraph* topology() const { return topology_; }
  // The groups of the edge itself (a named path in its direction).
  const std::vector<std::string>* pathGroups(int32_t source, int32_t target) const {
    auto found = paths_.find({source, target});
    return found == paths_.end() ? nullptr : &found->second;
  }
  // The members of a group of the scene (given by its member list there)
  // as the logical check reads them.
  const std::vector<GroupMemberOnNetwork>* members(const std::vector<std::string>& group) const {
    auto found = members_.find(&group);
    return found == members_.end() ? nullptr : &found->second;
  }
  // The members of a group of the scene with its mutex regions, as the
  // occupation steps read them.
  const std::vector<GroupMemberInScene>* sceneMembers(const std::vector<std::string>& group) const {
    auto found = sceneMembers_.find(&group);
    return found == sceneMembers_.end() ? nullptr : &found->second;
  }
  // The groups of a named point.
  const std::vector<std::string>* pointGroups(int32_t id) const {
    auto found = points_.find(id);
    return found == points_.end() ? nullptr : &found->second;
  }
  // A mutex region of a group, with its normals for the footprint tests.
  struct RegionOfGroup {
    std::string group;
    const qlm::algorithm::Region* region;
    motion_plan::PolygonAxes axes;
  };
  // The mutex regions in `area` that a footprint of enclosing `radius`
  // (motion_plan::enclosingRadiusOf) placed within `box` may overlap, in
  // the scene's order: the others overlap none of those footprints.
  void regionsWithin(const motion_plan::BoundingBox& box, double radius, const std::string& area,
                     std::vector<const RegionOfGroup*>& out) const {
    out.clear();
    for (const RegionOfGroup& region : regions_) {
      if (region.region->area != area || region.region->polygon.empty()) continue;
      if (motion_plan::boxClearOfPolygon(box, radius, region.axes)) continue;
      out.push_back(&region);
    }
  }
  // The groups of `regions` (from regionsWithin) that the footprint at
  // `pose` overlaps, added to `out` in the scene's order. A region whose
  // group `out` lists already is not tested: it would add nothing.
  static void regionGroupsAt(const qlm::algorithm::Pose& pose, const motion_plan::BaseRobotShapeModel& shape,
                             double radius, const std::vector<const RegionOfGroup*>& regions,
                             std::vector<std::string>& out) {
    for (const RegionOfGroup* region : regions) {
      if (contains(out, region->group)) continue;
      if (motion_plan::shapeOverlapsPolygon(pose, shape, radius, region->region->polygon, region->axes)) {
        addOnce(out, region->group);
      }
    }
  }

 private:
  const qlm::algorithm::TopoGraph* topology_;
  std::map<qlm::algorithm::PathKey, std::vector<std::string>> paths_;
  std::map<int32_t, std::vector<std::string>> points_;
  std::vector<RegionOfGroup> regions_;
  std::unordered_map<const std::vector<std::string>*, std::vector<GroupMemberOnNetwork>> members_;
  std::unordered_map<const std::vector<std::string>*, std::vector<GroupMemberInScene>> sceneMembers_;
};

}  // namespace chain_index

using chain_index::GroupIndex;

// The indexes a BlockGroupPassScope keeps, one per road network asked about.
struct BlockGroupPassScope::Kept {
  const qlm::algorithm::AstarTopology* scene;
  std::vector<std::unique_ptr<GroupIndex>> indexes;
};

namespace {

thread_local BlockGroupPassScope::Kept* keptIndexes = nullptr;

// The index of the site's groups on `topology`: the one the open scope
// keeps for it, or one built into `own`.
const GroupIndex& groupIndexOf(const DispatchSite& site, const qlm::algorithm::TopoGraph& topology,
                               std::unique_ptr<GroupIndex>& own) {
  BlockGroupPassScope::Kept* kept = keptIndexes;
  if (!kept || kept->scene != &site.m_topology) {
    own = std::make_unique<GroupIndex>(site, topology);
    return *own;
  }
  for (const auto& index : kept->indexes) {
    if (index->topology() == &topology) return *index;
  }
  kept->indexes.push_back(std::make_unique<GroupIndex>(site, topology));
  return *kept->indexes.back();
}

// The index the open scope keeps for the site's groups on `topology`;
// null outside a scope of the site.
const GroupIndex* keptIndexOf(const DispatchSite& site, const qlm::algorithm::TopoGraph& topology) {
  const BlockGroupPassScope::Kept* kept = keptIndexes;
  if (!kept || kept->scene != &site.m_topology) return nullptr;
  std::unique_ptr<GroupIndex> unused;  // stays empty within the scope
  return &groupIndexOf(site, topology, unused);
}

// One edge of the way: its steps first..last (the pieces on the same edge).
struct WayEdge {
  size_t first;
  size_t last;
};

// What the walk finds on one edge: the groups it touches in driving order
// and whether its end is a place to stop.
struct EdgeGroups {
  std::vector<std::string> groups;
  bool endFree = false;
};

EdgeGroups groupsOnEdge(const GroupIndex& index, const Robot& robot, const std::vector<RobotMoveTask>& steps,
                        const WayEdge& edge) {
  EdgeGroups out;
  const RobotMoveTask& head = steps[edge.first];
  const RobotMoveTask& tail = steps[edge.last];
  if (const auto* groups = index.pathGroups(head.source_point_id, head.target_point_id)) {
    for (const std::string& g : *groups) addOnce(out.groups, g);
  }
  const bool reachesEnd = tail.percentage + kEpsilon >= 1.0;
  std::vector<std::string> atEnd;
  const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(head.source_point_id, head.target_point_id);
  if (curve && robot.shape) {
    // The area of the edge's start point, or the robot's map (the index
    // is the one of the robot's network).
    const std::string* area = &robot.currentMap;
    const auto& landmarks = index.topology()->landmarks;
    auto source = landmarks.find(head.source_point_id);
    if (source != landmarks.end() && !source->second.area.empty()) area = &source->second.area;
    thread_local EdgeSamples samples;  // buffers kept from edge to edge
    thread_local std::vector<const GroupIndex::RegionOfGroup*> near;
    sampleEdge(*curve, head.start_percentage, tail.percentage, samples);
    if (!samples.poses.empty()) {
      const double radius = motion_plan::enclosingRadiusOf(*robot.shape);
      index.regionsWithin(motion_plan::boxOfPositions(samples.poses), radius, *area, near);
      for (const qlm::algorithm::Pose& pose : samples.poses) {
        GroupIndex::regionGroupsAt(pose, *robot.shape, radius, near, out.groups);
      }
      GroupIndex::regionGroupsAt(samples.poses.back(), *robot.shape, radius, near, atEnd);
    }
  }
  const auto* pointGroups = reachesEnd ? index.pointGroups(head.target_point_id) : nullptr;
  if (pointGroups) {
    for (const std::string& g : *pointGroups) addOnce(out.groups, g);
  }
  out.endFree = reachesEnd && !pointGroups && atEnd.empty();
  return out;
}

// The edges a robot can leave by where its known way ends in block groups:
// every path from the point its steps end at, or, standing still with no
// steps, from the point it stands on (on an edge: on along it or back).
// Empty where that is not known (its steps end inside an edge or at a
// self-position step).
std::vector<qlm::algorithm::PathKey> waysOut(const Robot& robot) {
  std::vector<qlm::algorithm::PathKey> candidates;
  int32_t at = -1;
  const std::vector<RobotMoveTask>& steps = robot.taskExcutor.m_excutor_list;
  if (!steps.empty()) {
    const RobotMoveTask& last = steps.back();
    if (last.id != SELF_POSITION && last.percentage + kEpsilon >= 1.0) at = last.target_point_id;
  } else if (!robot.topoPositions.empty()) {
    const qlm::algorithm::TopoPos& position = robot.topoPositions.front();
    if (position.percentage + kEpsilon >= 1.0) {
      at = position.targetId;
    } else if (position.percentage <= kEpsilon) {
      at = position.sourceId;
    } else {
      candidates = {{position.sourceId, position.targetId}, {position.targetId, position.sourceId}};
    }
  }
  if (at >= 0) {
    for (int32_t next : robot.getLandmark(at, false).neighbours) candidates.emplace_back(at, next);
  }
  std::vector<qlm::algorithm::PathKey> out;
  for (const auto& edge : candidates) {
    if (robot.edgeCurve(edge.first, edge.second)) out.push_back(edge);
  }
  return out;
}

// What the refusal needs to know of one robot: the groups its own chain
// still needs (none when it holds nothing: such a robot waits where it
// holds nothing and closes no circular wait), and, when its way does not
// lead out of the groups it holds, the groups on each way out of them.
struct RobotNeeds {
  const Robot* robot = nullptr;
  std::vector<std::string> needs;
  std::vector<std::vector<std::string>> exits;
};

RobotNeeds needsOf(const DispatchSite& site, const GroupIndex& index, const Robot& robot) {
  RobotNeeds out;
  out.robot = &robot;
  if (robot.heldBlockGroups.empty()) return out;
  const GroupChain chain = groupChainAhead(site, robot, robot.taskExcutor.m_excutor_list);
  // A place to stop before anything new: the robot gives its groups up
  // there before it waits for others.
  if (chain.firstStop != GroupChain::kNone && (chain.entry == GroupChain::kNone || chain.firstStop < chain.entry)) {
    return out;
  }
  for (const std::string& g : chain.groups) {
    if (!contains(robot.heldBlockGroups, g)) out.needs.push_back(g);
  }
  if (chain.leavesGroups) return out;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology) return out;
  // A robot of another group has a network of its own.
  std::unique_ptr<GroupIndex> own;
  const GroupIndex& groups = topology == index.topology() ? index : groupIndexOf(site, *topology, own);
  for (const auto& edge : waysOut(robot)) {
    RobotMoveTask step;
    step.source_point_id = edge.first;
    step.target_point_id = edge.second;
    step.start_percentage = 0.0;
    step.percentage = 1.0;
    out.exits.push_back(groupsOnEdge(groups, robot, {step}, WayEdge{0, 0}).groups);
  }
  return out;
}

// The robot needs one of `groups` next: its chain does, or it has no
// known way out of its groups and every way out passes one of them.
bool waitsFor(const RobotNeeds& robot, const std::vector<std::string>& groups) {
  for (const std::string& g : robot.needs) {
    if (contains(groups, g)) return true;
  }
  if (robot.exits.empty()) return false;
  for (const auto& exit : robot.exits) {
    if (std::none_of(exit.begin(), exit.end(), [&](const std::string& g) { return contains(groups, g); })) {
      return false;
    }
  }
  return true;
}

// The robots that wait, directly or through others, for one of `ours`:
// those that need one of them next, then those that need a group one of
// these holds, until none is added.
std::set<std::string> robotsWaitingFor(const std::vector<RobotNeeds>& robots, const std::vector<std::string>& ours) {
  std::set<std::string> waiting;
  std::vector<std::string> targets = ours;
  for (bool added = true; added;) {
    added = false;
    for (const RobotNeeds& other : robots) {
      if (waiting.count(other.robot->name) || !waitsFor(other, targets)) continue;
      waiting.insert(other.robot->name);
      targets.insert(targets.end(), other.robot->heldBlockGroups.begin(), other.robot->heldBlockGroups.end());
      added = true;
    }
  }
  return waiting;
}

}  // namespace

GroupChain groupChainAhead(const DispatchSite& site, const Robot& robot, const std::vector<RobotMoveTask>& steps,
                           size_t entryBefore) {
  GroupChain chain;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology || site.m_topology.blockGroups.empty()) return chain;
  std::unique_ptr<GroupIndex> own;
  const GroupIndex& index = groupIndexOf(site, *topology, own);
  for (size_t i = 0; i < steps.size();) {
    if (steps[i].id == SELF_POSITION || (chain.entry == GroupChain::kNone && i >= entryBefore)) break;
    if (!steps[i].switch_map.empty()) {
      ++i;
      continue;
    }
    WayEdge edge{i, i};
    while (edge.last + 1 < steps.size() && sameEdge(steps[edge.last + 1], steps[i])) ++edge.last;
    i = edge.last + 1;
    const EdgeGroups found = groupsOnEdge(index, robot, steps, edge);
    for (const std::string& g : found.groups) {
      addOnce(chain.groups, g);
      if (chain.entry == GroupChain::kNone && !contains(robot.heldBlockGroups, g)) chain.entry = edge.first;
    }
    if (!found.endFree) continue;
    if (chain.firstStop == GroupChain::kNone) chain.firstStop = edge.last;
    if (chain.entry != GroupChain::kNone) {
      chain.leavesGroups = true;
      chain.exit = edge.last;
      break;
    }
    // The robot can stop here holding nothing: what it drove before does
    // not bind what comes after.
    chain.groups.clear();
  }
  if (chain.entry == GroupChain::kNone) chain.groups.clear();
  return chain;
}

std::vector<std::string> groupsAtPoint(const DispatchSite& site, const Robot& robot, int32_t id) {
  std::vector<std::string> out;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology || site.m_topology.blockGroups.empty()) return out;
  std::unique_ptr<GroupIndex> own;
  const GroupIndex& index = groupIndexOf(site, *topology, own);
  if (const auto* groups = index.pointGroups(id)) out = *groups;
  const qlm::algorithm::Landmark point = robot.getLandmark(id, false);
  if (!robot.shape || point.id < 0) return out;
  const double radius = motion_plan::enclosingRadiusOf(*robot.shape);
  std::vector<const GroupIndex::RegionOfGroup*> near;
  index.regionsWithin({point.x, point.y, point.x, point.y}, radius, point.area, near);
  for (int turn = 0; turn < kStandHeadings; ++turn) {
    const double heading = 2.0 * qlm::algorithm::PI * turn / kStandHeadings;
    GroupIndex::regionGroupsAt({point.x, point.y, heading}, *robot.shape, radius, near, out);
  }
  return out;
}

ChainRefusal refuseChain(const DispatchSite& site, const Robot& robot, const GroupChain& chain) {
  ChainRefusal refusal;
  if (chain.entry == GroupChain::kNone) return refusal;
  auto ownerOf = [&](const std::string& group) {
    auto found = site.m_block_group_owner.find(group);
    return found == site.m_block_group_owner.end() ? std::string() : found->second;
  };
  // The groups the robot would hold once it has entered: those it holds
  // and the free ones of the chain. The first one it enters must be free.
  std::vector<std::string> ours = robot.heldBlockGroups;
  std::string entered;
  std::vector<std::string> heldByOthers;
  for (const std::string& g : chain.groups) {
    const std::string owner = ownerOf(g);
    const bool free = owner.empty() || owner == robot.name;
    if (entered.empty() && !contains(robot.heldBlockGroups, g)) {
      if (!free) return refusal;
      entered = g;
    }
    if (free) {
      addOnce(ours, g);
    } else if (site.m_robots.count(owner)) {
      heldByOthers.push_back(g);
    }
  }
  if (heldByOthers.empty()) return refusal;

  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology) return refusal;
  std::unique_ptr<GroupIndex> own;
  const GroupIndex& index = groupIndexOf(site, *topology, own);
  std::vector<RobotNeeds> others;
  for (const auto& entry : site.m_robots) {
    if (&entry.second == &robot || entry.second.ignoredNotFinishing()) continue;
    others.push_back(needsOf(site, index, entry.second));
  }
  const std::set<std::string> waiting = robotsWaitingFor(others, ours);
  for (const std::string& g : heldByOthers) {
    const std::string holder = ownerOf(g);
    if (!waiting.count(holder)) continue;
    refusal = {true, entered, g, holder};
    QLM_LOG(info, "BlockChainRefused", robot.name, entered, g, holder);
    break;
  }
  return refusal;
}

const std::vector<GroupMemberOnNetwork>& groupMembersOn(const DispatchSite& site,
                                                        const qlm::algorithm::TopoGraph& topology,
                                                        const std::vector<std::string>& members,
                                                        std::vector<GroupMemberOnNetwork>& own) {
  if (const GroupIndex* index = keptIndexOf(site, topology)) {
    if (const auto* resolved = index->members(members)) return *resolved;
  }
  own.clear();
  for (const std::string& element : members) own.push_back(groupMemberOn(topology, element));
  return own;
}

// A mutex region of the scene first, then the network's path or point.
const std::vector<GroupMemberInScene>& groupMembersInScene(const DispatchSite& site,
                                                           const qlm::algorithm::TopoGraph& topology,
                                                           const std::vector<std::string>& members,
                                                           std::vector<GroupMemberInScene>& own) {
  if (const GroupIndex* index = keptIndexOf(site, topology)) {
    if (const auto* resolved = index->sceneMembers(members)) return *resolved;
  }
  own.clear();
  for (const std::string& element : members) {
    auto region = site.m_topology.mutexRegions.find(element);
    if (region != site.m_topology.mutexRegions.end()) {
      own.push_back({&region->second, nullptr, GroupMemberOnNetwork()});
    } else {
      own.push_back({nullptr, nullptr, groupMemberOn(topology, element)});
    }
  }
  return own;
}

BlockGroupPassScope::BlockGroupPassScope(const qlm::algorithm::AstarTopology& scene)
    : kept_(new Kept{&scene, {}}), outer_(keptIndexes) {
  keptIndexes = kept_.get();
}

BlockGroupPassScope::~BlockGroupPassScope() { keptIndexes = outer_; }
