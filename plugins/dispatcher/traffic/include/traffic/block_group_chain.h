// The block groups a robot takes one after the other on its way, with no
// place between them where it could stop clear of every group: its chain.
// A robot that entered the first group of a chain cannot give it back
// before it has the others, so taking the first one while a later one is
// held by a robot that will need one of ours closes a circular wait. The
// executor's collision step asks refuseChain before it lets a robot's
// window into a group it does not hold yet, and stops the robot before the
// chain when the answer is a refusal; the chain is then taken as a whole
// or not at all.
//
// A place to stop is the end of an edge at a point that is no member of a
// block group and where the robot's footprint meets no mutex region of a
// group. Everything here reads the site under the dispatcher lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "traffic/robot_move_task.h"

class DispatchSite;
class Robot;
namespace qlm {
namespace algorithm {
class AstarTopology;
class TopoGraph;
struct Region;
}  // namespace algorithm
}  // namespace qlm
namespace motion_plan {
struct PolygonAxes;
}  // namespace motion_plan

struct GroupChain {
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The first step (index into the steps walked) that touches a group the
  // robot does not hold; kNone when the way ahead takes no new group.
  size_t entry = kNone;
  // The groups of the chain in the order the way reaches them, each once,
  // the ones the robot holds included.
  std::vector<std::string> groups;
  // The walk reached a place to stop after the chain.
  bool leavesGroups = false;
  // The last step before the first place to stop on the way (chain or
  // not); kNone when the way has none.
  size_t firstStop = kNone;
  // The step at whose end the walk left the chain's groups (leavesGroups).
  size_t exit = kNone;
};

// The chain on `steps` (a robot's remaining driving steps, in order): from
// the last place to stop before the first group the robot does not hold,
// to the first place to stop after it. Map-switch steps are passed over;
// the walk ends at a self-position step, and with no chain when no step
// before `entryBefore` touches a new group (the executor asks only about
// its collision candidates).
GroupChain groupChainAhead(const DispatchSite& site, const Robot& robot, const std::vector<RobotMoveTask>& steps,
                           size_t entryBefore = GroupChain::kNone);

// Why a robot may not take its chain now.
struct ChainRefusal {
  bool refused = false;
  std::string entered;  // the group the robot would take first
  std::string group;    // the later group of the chain another robot holds
  std::string holder;   // that robot
};

// Whether taking `chain` (groupChainAhead of the robot's steps) would close
// a circular wait: a later group of it is held by a robot of this site
// that needs one of the groups the robot would then hold, directly or
// through robots waiting on each other for groups. A robot whose known way
// does not lead out of the groups it holds (it works in one, its steps end
// in one) is taken to need ours when every way out of where its way ends
// passes one of them.
// Groups held by other systems never refuse: they wait for none of our
// robots. A first group someone else holds is left to the block-group
// check, which stops the robot before it as ever.
ChainRefusal refuseChain(const DispatchSite& site, const Robot& robot, const GroupChain& chain);

// The block groups a robot standing on point `id` of its network would
// hold: those the point is a member of, and those with a mutex region its
// footprint there may overlap at some heading. Empty: a place to stop.
std::vector<std::string> groupsAtPoint(const DispatchSite& site, const Robot& robot, int32_t id);

// A block group's member as the logical block-group check reads it on one
// road network: a named path of it (its end points), else a named point of
// it, else nothing of the network.
struct GroupMemberOnNetwork {
  enum Kind : int8_t { NONE, PATH, POINT };
  Kind kind = NONE;
  int32_t from = -1;  // PATH: the source point; POINT: the point
  int32_t to = -1;    // PATH: the target point
};
// One member resolved on `topology`.
GroupMemberOnNetwork groupMemberOn(const qlm::algorithm::TopoGraph& topology, const std::string& element);
// The members of a block group of the site's scene (`members`: its member
// list in the scene's table), in their order, resolved on `topology`: the
// ones the open BlockGroupPassScope keeps, or resolved into `own`.
const std::vector<GroupMemberOnNetwork>& groupMembersOn(const DispatchSite& site,
                                                        const qlm::algorithm::TopoGraph& topology,
                                                        const std::vector<std::string>& members,
                                                        std::vector<GroupMemberOnNetwork>& own);

// A block group's member as the occupation steps of a pass read it on one
// road network: a mutex region of the scene of that name first, else the
// member as the logical check reads it (groupMemberOn).
struct GroupMemberInScene {
  const qlm::algorithm::Region* region = nullptr;
  // The region's edge normals (motion_plan::polygonAxesOf); null where
  // they were not worked out, which the reader then does itself.
  const motion_plan::PolygonAxes* axes = nullptr;
  GroupMemberOnNetwork onNetwork;  // with no region: the path or point
};
// The members of a block group of the site's scene (`members`: its member
// list in the scene's table), in their order, resolved on `topology` with
// the scene's mutex regions: the ones the open BlockGroupPassScope keeps,
// or resolved into `own`.
const std::vector<GroupMemberInScene>& groupMembersInScene(const DispatchSite& site,
                                                           const qlm::algorithm::TopoGraph& topology,
                                                           const std::vector<std::string>& members,
                                                           std::vector<GroupMemberInScene>& own);

// The block groups' members resolved against a road network (its named
// paths and points, the scene's mutex regions) depend on the scene alone,
// which does not change during the scene step or the executor steps of a
// pass. Within this scope the questions above asked on the thread that
// opened it, of the site whose scene tables are `scene`, resolve them once
// per road network and keep them until the scope ends; elsewhere every
// question resolves them anew. Scopes nest; the innermost one answers.
class BlockGroupPassScope {
 public:
  explicit BlockGroupPassScope(const qlm::algorithm::AstarTopology& scene);
  ~BlockGroupPassScope();
  BlockGroupPassScope(const BlockGroupPassScope&) = delete;
  BlockGroupPassScope& operator=(const BlockGroupPassScope&) = delete;

  struct Kept;

 private:
  std::unique_ptr<Kept> kept_;
  Kept* outer_;
};
