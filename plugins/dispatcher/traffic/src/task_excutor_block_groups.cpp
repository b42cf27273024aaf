// TaskExcutor: block groups on the robot's coming path. The logical check
// asks whether a step drives a path or ends at a landmark of a group that
// someone else holds; the physical check whether the footprint at a pose
// overlaps a mutex region of such a group on the robot's map.
#include <algorithm>
#include <string>
#include <vector>

#include "task_excutor_texts.h"
#include "traffic/block_group_chain.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"
#include "traffic/task_excutor.h"
#include "utils/logger/logger.h"

using namespace task_excutor;

namespace {

// Whether `task` touches the member: drives its path in the path's own
// direction, or ends at its point.
BlockHit memberHit(const GroupMemberOnNetwork& member, const RobotMoveTask& task, const std::string& holder) {
  // A POINT member keeps its id in `from` and is compared with the step's target alone, so a step
  // that only leaves the landmark is not a hit. A PATH member needs both ends to match in order: a
  // member 3 to 4 is hit by a step 3 to 4, not by 4 to 3.
  BlockHit hit;
  if (member.kind == GroupMemberOnNetwork::PATH) {
    if (task.source_point_id == member.from && task.target_point_id == member.to) {
      hit = {true, BlockHit::PATH, holder};
    }
  } else if (member.kind == GroupMemberOnNetwork::POINT && task.target_point_id == member.from) {
    hit = {true, BlockHit::LANDMARK, holder};
  }
  return hit;
}

}  // namespace

// Resolves the element's name on the given network first, then applies the same test as the group
// checks.
BlockHit findBlockGroupElement(const std::string& element, const RobotMoveTask& task,
                               const qlm::algorithm::TopoGraph& topology, const std::string& holder) {
  return memberHit(groupMemberOn(topology, element), task, holder);
}

// Turns a hit into the place to stop. `index` is the step's position in `candidates`. A path hit
// has to stop before the step, since driving any of it enters the group; a landmark hit may still
// use the part of the step before the safety distance. The level tells callers which case was
// chosen, and they keep the lowest.
StopResult TaskExcutor::calculateStop(const BlockHit& hit, uint64_t index, double curveLength,
                                      const RobotMoveTask& task, const std::string& groupName,
                                      const std::string& holder, Robot& robot,
                                      const std::vector<RobotMoveTask>& candidates) {
  StopResult result;
  result.blocked = true;
  result.holder = holder;
  result.group = groupName;
  // Stop before the step: before the first one, or at the end of the one before.
  auto stopBefore = [&] {
    // `index - 1` is unsigned and would wrap at 0, so the first step is handled apart. With no
    // candidates there is no earlier step to stop on, and the task itself is used.
    if (index == 0 || candidates.empty()) {
      result.stopTask = candidates.empty() ? task : candidates.front();
      result.stopTask.percentage = 0.0;
      result.level = StopResult::BEFORE_FIRST;
    } else {
      // The clamp keeps the access inside the list when `index` lies past its end.
      result.stopTask = candidates[std::min<uint64_t>(index - 1, candidates.size() - 1)];
      result.stopTask.percentage = 1.0;
      result.stopTask.start_percentage = 0.0;
      result.level = StopResult::END_OF_PREVIOUS;
    }
  };
  if (hit.kind == BlockHit::PATH) {
    result.text = robot.name + kBlockedBy + holder + kInBlockGroupEdge + groupName;
    QLM_LOG(info, "BlockPathCollision", robot.name, task.source_point_id, task.target_point_id, groupName, holder);
    stopBefore();
  } else if (hit.kind == BlockHit::LANDMARK) {
    const double safe = robot.dispatcher ? robot.dispatcher->StopSafeDist.get() : 0.0;
    // The fraction of the curve left once the safety distance is taken off its end: a length of 5
    // with a distance of 1 gives 0.8. A length of 0.8 gives -0.25, which means there is no room on
    // this step, so the stop moves before it. A curve without length gives 0 and ends the same
    // way.
    const double f = curveLength > 0.0 ? (curveLength - safe) / curveLength : 0.0;
    result.text = robot.name + kBlockedBy + holder + kInBlockGroupLm + groupName;
    if (f <= 0.0) {
      stopBefore();
    } else {
      result.stopTask = task;
      result.stopTask.start_percentage = 0.0;
      result.stopTask.percentage = f;
      result.level = StopResult::IN_STEP;
    }
    QLM_LOG(info, "BlockLMCollision", robot.name, task.source_point_id, task.target_point_id, groupName, holder, f,
            result.level);
  } else {
    // The level keeps its default here, so checkResolvedGroup does not take this result as a stop.
    QLM_LOG_TEXT(error, "Wrong collision type.");
  }
  return result;
}

namespace {

// checkLogicalblockGroup with the group's members resolved.
StopResult checkResolvedGroup(const std::string& holder, const std::vector<GroupMemberOnNetwork>& members,
                              const RobotMoveTask& task, uint64_t index, Robot& robot, const std::string& groupName,
                              double curveLength, const std::vector<RobotMoveTask>& candidates) {
  StopResult best;
  for (const GroupMemberOnNetwork& member : members) {
    const BlockHit hit = memberHit(member, task, holder);
    if (!hit.found) continue;
    StopResult r = TaskExcutor::calculateStop(hit, index, curveLength, task, groupName, holder, robot, candidates);
    // Only a strictly lower level replaces the best, so among equal ones the first member in the
    // group's order stays.
    if (r.level >= best.level) continue;
    best = std::move(r);
    // An in-step stop does not end the search: a later member may be the path itself, which needs
    // a stop before the step.
    if (best.level == StopResult::IN_STEP) {
      best.stopIndex = index;
    } else if (best.level == StopResult::END_OF_PREVIOUS) {
      // Cannot wrap: calculateStop gives this level only for an index above 0. The search can end
      // because, for the same step, another hit would give this same stop or a later one.
      best.stopIndex = index - 1;
      break;
    } else {
      best.stopIndex = 0;
      break;
    }
  }
  return best;
}

}  // namespace

StopResult checkLogicalblockGroup(const std::string& holder, const std::vector<std::string>& blockNames,
                                  const qlm::algorithm::TopoGraph& topology, const RobotMoveTask& task,
                                  uint64_t index, Robot& robot, const std::string& groupName, double curveLength,
                                  const std::vector<RobotMoveTask>& candidates) {
  std::vector<GroupMemberOnNetwork> members;
  for (const std::string& element : blockNames) members.push_back(groupMemberOn(topology, element));
  return checkResolvedGroup(holder, members, task, index, robot, groupName, curveLength, candidates);
}

// Finds the lowest-level stop over several groups. A given `holder` counts for the whole list; an
// empty one makes each group's holder be looked up in the site's owner table, as blockGroupStop
// needs for groups of other systems, whose holders may differ.
StopResult TaskExcutor::checkLogicalblockGroupList(const std::string& holder, const std::vector<std::string>& groups,
                                                   const RobotMoveTask& task, uint64_t index, Robot& robot,
                                                   double curveLength, const qlm::algorithm::TopoGraph& topology,
                                                   const std::vector<RobotMoveTask>& candidates) {
  StopResult best;
  DispatchSite* owner = robot.dispatcher;
  if (!owner) return best;
  for (const std::string& group : groups) {
    std::string h = holder;
    if (h.empty()) {
      auto state = owner->m_block_group_owner.find(group);
      if (state != owner->m_block_group_owner.end()) h = state->second;
    }
    if (h.empty()) {
      QLM_LOG_TEXT(error, group + " is free.");
      continue;
    }
    QLM_LOG(debug, "BlockGroup", h, group, robot.name, task.source_point_id, task.target_point_id, task.task_id);
    // Member names come from the site's topology, but are resolved on the `topology` passed in,
    // against which the step's point ids are compared.
    auto members = owner->m_topology.blockGroups.find(group);
    if (members == owner->m_topology.blockGroups.end()) {
      QLM_LOG_TEXT(error, "Cannot find block group " + group);
      continue;
    }
    // One buffer per thread, reused from group to group and call to call, so its contents hold
    // only until the next group is resolved.
    thread_local std::vector<GroupMemberOnNetwork> resolved;
    StopResult r = checkResolvedGroup(h, groupMembersOn(*owner, topology, members->second, resolved), task,
                                      index, robot, group, curveLength, candidates);
    // On a tie the group listed earlier stays, and with it the holder and sentence reported.
    if (r.level < best.level) best = std::move(r);
    if (best.level < 0) break;
  }
  return best;
}

BlockHit TaskExcutor::checkPhyBlockGroup(const std::string& groupName, const qlm::algorithm::Pose& pose,
                                         const Robot& robot) {
  BlockHit hit;
  if (!robot.dispatcher) return hit;
  const qlm::algorithm::AstarTopology& topology = robot.dispatcher->m_topology;
  auto members = topology.blockGroups.find(groupName);
  if (members == topology.blockGroups.end()) {
    QLM_LOG(warning, "CheckPhysicalCollisionBlockGroupArea", "DUMMY_ROBOT", "NoBlockGroup", groupName);
    return hit;
  }
  if (!robot.shape) return hit;  // no footprint, nothing to overlap
  // Elements that are not mutex regions, such as paths and points, are not found in the region
  // table and are skipped. Regions of another map are skipped too, as their coordinates say
  // nothing about this one.
  for (const std::string& element : members->second) {
    auto region = topology.mutexRegions.find(element);
    if (region == topology.mutexRegions.end() || region->second.area != robot.currentMap) continue;
    if (motion_plan::shapeOverlapsPolygon(pose, *robot.shape, region->second.polygon)) {
      // The hit's name is the region here, whereas memberHit puts the holder there.
      return {true, BlockHit::MUTEX_REGION, element};
    }
  }
  return hit;
}

BlockHit checkPhyBlockGroupList(const std::vector<std::string>& groups, const qlm::algorithm::Pose& pose,
                                const Robot& robot) {
  // The order of `groups` decides which region is reported when the footprint overlaps several.
  for (const std::string& group : groups) {
    BlockHit hit = TaskExcutor::checkPhyBlockGroup(group, pose, robot);
    if (hit.found) return hit;
  }
  return BlockHit();
}

// A group belongs to another system when its holder is set but is no robot in the table. With A
// held by R1, B by X and C by nobody, and R1 the only robot, the result is B.
std::vector<std::string> otherSysBlockGroups(const std::unordered_map<std::string, std::string>& states,
                                             const std::map<std::string, Robot>& robots) {
  std::vector<std::string> groups;
  for (const auto& state : states) {
    if (!state.second.empty() && robots.count(state.second) == 0) groups.push_back(state.first);
  }
  // The hash map's order is unspecified; sorting makes the first group found, and so the reported
  // conflict, repeatable.
  std::sort(groups.begin(), groups.end());
  return groups;
}
