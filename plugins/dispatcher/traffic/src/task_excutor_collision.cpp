// TaskExcutor: the collision step before sending. It walks the robot's
// coming path a little beyond the window, sample by sample, for the first
// place where its footprint meets another robot's occupied path, a mutex
// region of a group someone else holds or another robot's avoid space, and
// edge by edge for block groups held by others; cuts the window a safety
// distance before it; raises or clears the blocked error; and writes the
// steps the robot does not report yet into its move-task-list request.
// Only the robots whose occupied path, held regions or avoid space come
// within reach of an edge are walked for it, so a check grows with the
// robots nearby rather than with the fleet.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "edge_samples.h"
#include "planning/cubic_bezier.h"
#include "planning/numeric.h"
#include "task_excutor_texts.h"
#include "traffic/block_group_chain.h"
#include "traffic/collision_index.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"
#include "traffic/task_excutor.h"
#include "traffic/wait_for_graph.h"
#include "utils/logger/logger.h"

using namespace task_excutor;
using qlm::algorithm::Pose;

namespace {

constexpr double kRotationStep = qlm::algorithm::PI / 180.0 * 10.0;
constexpr double kFarAway = 9999999.0;

bool holdsNoHeading(const qlm::algorithm::CubicBezier& curve) { return std::abs(curve.holdDir - kNoHoldDir) <= kEpsilon; }

double poseDistance(const Pose& a, const qlm::algorithm::Point& b) { return qlm::algorithm::distance({a.x, a.y}, b); }


double squaredDistance(const Pose& a, const Pose& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// The mutex regions of some block groups (resolved once per pass) as the
// robot meets them: those on its map, in the groups' and their members'
// order; the first region the footprint overlaps is the one
// checkPhyBlockGroupList finds.
class MutexAreas {
 public:
  MutexAreas() = default;
  MutexAreas(const HeldRegions& held, const Robot& robot, double ownRadius) : radius_(ownRadius) {
    if (!robot.shape || !robot.dispatcher) return;
    held_ = &held;
    shape_ = robot.shape.get();
    map_ = &robot.currentMap;
    for (const HeldRegions::Region& area : held.regions) {
      if (*area.area == *map_) {
        any_ = true;
        break;
      }
    }
  }

  bool empty() const { return !any_; }

  // Whether a footprint somewhere inside `box` (by its position) may reach
  // a region: the samples beyond every region's box are skipped by hitAt.
  bool reaches(const motion_plan::BoundingBox& box) const {
    if (!any_) return false;
    for (const HeldRegions::Region& area : held_->regions) {
      if (*area.area != *map_) continue;
      if (box.maxX + radius_ < area.box.minX || box.minX - radius_ > area.box.maxX ||
          box.maxY + radius_ < area.box.minY || box.minY - radius_ > area.box.maxY) {
        continue;
      }
      return true;
    }
    return false;
  }

  // The first region the footprint at `pose` overlaps.
  BlockHit hitAt(const Pose& pose) const {
    if (!any_) return BlockHit();
    for (const HeldRegions::Region& area : held_->regions) {
      if (*area.area != *map_) continue;
      // The footprint lies within its bounding circle.
      if (pose.x + radius_ < area.box.minX || pose.x - radius_ > area.box.maxX || pose.y + radius_ < area.box.minY ||
          pose.y - radius_ > area.box.maxY) {
        continue;
      }
      if (motion_plan::shapeOverlapsPolygon(pose, *shape_, *area.polygon)) return {true, BlockHit::MUTEX_REGION, *area.name};
    }
    return BlockHit();
  }

 private:
  const HeldRegions* held_ = nullptr;
  double radius_ = 0.0;
  const motion_plan::BaseRobotShapeModel* shape_ = nullptr;
  const std::string* map_ = nullptr;
  bool any_ = false;
};

// The warnings the check gives for the block groups of `held` the road
// network does not know, when it tests the robot's footprint against them.
void warnMissingGroups(const HeldRegions& held, const Robot& robot) {
  if (!robot.shape || !robot.dispatcher) return;
  for (const std::string& group : held.missing) {
    QLM_LOG(warning, "CheckPhysicalCollisionBlockGroupArea", "DUMMY_ROBOT", "NoBlockGroup", group);
  }
}

// An entry of the site's robot table: the name and the robot.
using RobotEntry = CollisionIndex::RobotEntry;

// A robot near an edge's samples: the mutex regions it holds there, the
// points of its occupied path that some sample can reach, list by list,
// and its footprint at each of them.
struct NearRobot {
  const Robot* robot;
  MutexAreas areas;  // empty: none within reach
  double reach;      // the two bounding radii
  bool avoids;       // its avoid space is within reach
  size_t listBegin;  // into EdgeScratch::lists
  size_t listEnd;
  // Every list stays out of reach while the distance travelled along the
  // edge is below this (see clearance).
  double clearUntil;
};

struct NearList {
  size_t begin;  // into EdgeScratch::poses and placed
  size_t end;
  // The box of its points: a sample farther from the box than the two
  // bounding radii is farther from each point.
  OccupiedBounds box;
  // It stays out of reach while the distance travelled along the edge is
  // below this (see clearance).
  double clearUntil;
};

// The squared distance from `p` to the box of `list`, worked out as
// squaredDistance to its nearest point would be: with a point q in the box,
// each of |p.x - q.x| and |p.y - q.y| rounds to no less than its part here,
// so every point's squared distance is at least this one.
double squaredBoxDistance(const Pose& p, const NearList& list) {
  const OccupiedBounds& b = list.box;
  const double dx = p.x < b.minX ? p.x - b.minX : (p.x > b.maxX ? p.x - b.maxX : 0.0);
  const double dy = p.y < b.minY ? p.y - b.minY : (p.y > b.maxY ? p.y - b.maxY : 0.0);
  return dx * dx + dy * dy;
}

// A margin far above the rounding of a distance worked out at sample `p`
// and of the length travelled along the edge, which it is compared with
// later; NaN (nothing is passed over) where `p` is no number.
double skipMargin(double distance, double travelled, const Pose& p) {
  return 1e-6 + 1e-9 * (std::fabs(distance) + std::fabs(travelled) + std::fabs(p.x) + std::fabs(p.y));
}

// How much farther along the edge the sample `p` stays out of reach of a
// box whose squared distance from it is `d2` (beyond reach2): the distance
// to a box changes no faster than the sample moves, and a sample moves no
// farther than the curve's length travelled between the two. A margin is
// left; none for a distance too large to be trusted.
double clearance(double d2, double reach, double travelled, const Pose& p) {
  if (!(d2 < 1e200)) return 0.0;
  const double d = std::sqrt(d2);
  return d - reach - skipMargin(d + reach, travelled, p);
}

// The robot's footprint at each heading of a turn on the spot (the
// headings of sampleRotation, clockwise and anticlockwise), placed once for
// the tests against every neighbour the turn may meet.
struct TurnFootprints {
  bool ready = false;
  std::vector<motion_plan::PlacedShape> clockwise;
  std::vector<motion_plan::PlacedShape> anticlockwise;
};

void placeTurn(double from, double to, const Pose& pose, const motion_plan::BaseRobotShapeModel& own,
               TurnFootprints& out) {
  const auto turns = sampleRotation(from, to, kRotationStep);
  auto place = [&](const std::vector<double>& headings, std::vector<motion_plan::PlacedShape>& placed) {
    placed.resize(headings.size());
    for (size_t i = 0; i < headings.size(); ++i) {
      motion_plan::placeShape(own, {pose.x, pose.y, headings[i]}, placed[i]);
    }
  };
  place(turns.first, out.clockwise);
  place(turns.second, out.anticlockwise);
  out.ready = true;
}

// Adds to `blocked` (clockwise, anticlockwise) the ways round that meet the
// obstacle placed, as rotationBlocked finds them; a way already blocked is
// not tested again.
void addTurnMeets(const TurnFootprints& turn, motion_plan::PlacedShape& obstacle, std::pair<bool, bool>& blocked) {
  auto meets = [&](const std::vector<motion_plan::PlacedShape>& placed) {
    for (const motion_plan::PlacedShape& footprint : placed) {
      if (motion_plan::placedShapesOverlapKeeping(footprint, obstacle)) return true;
    }
    return false;
  };
  if (!blocked.first) blocked.first = meets(turn.clockwise);
  if (!blocked.second) blocked.second = meets(turn.anticlockwise);
}

// Buffers of the per-edge walk, kept from edge to edge and check to check.
struct EdgeScratch {
  std::vector<uint32_t> candidates;
  std::vector<NearRobot> robots;
  std::vector<NearList> lists;
  std::vector<Pose> poses;
  // The footprints at `poses`, one to one, each placed when a sample first
  // comes within reach of its pose (`placedReady`), its normals when a test
  // first needs them; the entries beyond stay for later edges, their lists
  // allocated.
  std::vector<motion_plan::PlacedShape> placed;
  std::vector<char> placedReady;
  // Per pose: the robot's footprint, while it keeps the heading
  // `apartHeading`, stays clear of the one placed there until the length
  // travelled along the edge reaches `apartUntil`.
  std::vector<double> apartUntil;
  std::vector<double> apartHeading;
  motion_plan::PlacedShape own;  // the robot's footprint at the sample
  TurnFootprints turn;           // its turn on the spot at the edge's start
};

// Slack on the avoid spaces' boxes, far above the rounding of a distance.
constexpr double kBoxSlack = 1e-3;

bool boxesMeet(const motion_plan::BoundingBox& box, double minX, double minY, double maxX, double maxY,
               double reach) {
  return !(maxX < box.minX - reach || minX > box.maxX + reach || maxY < box.minY - reach ||
           minY > box.maxY + reach);
}

// The broad phase of the check. The other robots (in table order) that the
// samples within `box` can meet: their occupied path on the robot's map,
// the mutex regions they hold there or their avoid space within reach of
// the box, with the points of their paths within reach. The index gives the
// robots whose boxes come near; the others cannot be met on that edge, so
// the first conflict and its sentence stay those of a walk of the table.
void nearRobots(CollisionIndex& index, const Robot& robot, const motion_plan::BoundingBox& box, double ownRadius,
                EdgeScratch& scratch) {
  scratch.robots.clear();
  scratch.lists.clear();
  scratch.poses.clear();
  scratch.placedReady.clear();
  scratch.apartUntil.clear();
  scratch.apartHeading.clear();
  index.query(box, ownRadius, scratch.candidates);
  for (const uint32_t place : scratch.candidates) {
    const CollisionIndex::Entry& entry = index.at(place);
    const Robot& other = entry.entry->second;
    if (&other == &robot || other.ignoredNotFinishing()) continue;
    const OccupiedPath& occupied = other.occupiedPath;
    OccupiedBounds pathBox;
    double reach = 0.0;
    if (robot.shape && occupied.shape && occupied.areaName == robot.currentMap) {
      pathBox = occupiedBounds(occupied);
      reach = ownRadius + motion_plan::boundingRadiusOf(*occupied.shape);
    }
    const bool pathNear =
        pathBox.points > 0 && boxesMeet(box, pathBox.minX, pathBox.minY, pathBox.maxX, pathBox.maxY, reach);
    MutexAreas areas;
    if (entry.holds) areas = MutexAreas(entry.held, robot, ownRadius);
    const bool areasNear = !areas.empty() && areas.reaches(box);
    const double avoidReach = ownRadius + other.avoidRadius + kBoxSlack;
    const bool avoidNear = other.avoiding && other.avoidMap == robot.currentMap &&
                           boxesMeet(box, other.avoidCenterX, other.avoidCenterY, other.avoidCenterX,
                                     other.avoidCenterY, avoidReach);
    if (!pathNear && !areasNear && !avoidNear) continue;
    NearRobot near{&other,
                   areasNear ? areas : MutexAreas(),
                   reach,
                   avoidNear,
                   scratch.lists.size(),
                   scratch.lists.size(),
                   -std::numeric_limits<double>::infinity()};
    if (pathNear) {
      const double loX = box.minX - near.reach;
      const double hiX = box.maxX + near.reach;
      const double loY = box.minY - near.reach;
      const double hiY = box.maxY + near.reach;
      for (size_t k = 0; k < occupied.pointLists.size(); ++k) {
        const auto& points = occupied.pointLists[k];
        const size_t begin = scratch.poses.size();
        NearList list{begin, begin, OccupiedBounds(), -std::numeric_limits<double>::infinity()};
        // The list's runs, where they were worked out for it: a run whose
        // box lies out of reach holds no position within it (each position
        // fails a comparison its box fails), unless one is no number.
        const OccupiedChunk* chunks = nullptr;
        if (k < occupied.listSources.size()) {
          const OccupiedPath::SampledRange& source = occupied.listSources[k];
          if (source.chunked == points.size() &&
              source.chunks.size() == (points.size() + kOccupiedChunkPoints - 1) / kOccupiedChunkPoints) {
            chunks = source.chunks.data();
          }
        }
        for (size_t m = 0; m < points.size(); ++m) {
          if (chunks && m % kOccupiedChunkPoints == 0) {
            const OccupiedChunk& run = chunks[m / kOccupiedChunkPoints];
            if (!run.nan && (run.maxX < loX || run.minX > hiX || run.maxY < loY || run.minY > hiY)) {
              m += kOccupiedChunkPoints - 1;
              continue;
            }
          }
          const auto& q = points[m];
          if (q.x < loX || q.x > hiX || q.y < loY || q.y > hiY) continue;
          const double heading = k < occupied.headingLists.size() && m < occupied.headingLists[k].size()
                                      ? occupied.headingLists[k][m]
                                      : 0.0;
          list.box.add(q.x, q.y);
          scratch.poses.push_back({q.x, q.y, heading});
          if (scratch.placed.size() < scratch.poses.size()) scratch.placed.emplace_back();
          scratch.placedReady.push_back(0);
          scratch.apartUntil.push_back(-std::numeric_limits<double>::infinity());
          scratch.apartHeading.push_back(std::numeric_limits<double>::quiet_NaN());
        }
        list.end = scratch.poses.size();
        if (list.end > begin) scratch.lists.push_back(list);
      }
      near.listEnd = scratch.lists.size();
    }
    scratch.robots.push_back(near);
  }
}

// The first of `groups` that lists `element`; empty when none does.
std::string groupWithElement(const std::vector<std::string>& groups, const std::string& element,
                             const qlm::algorithm::AstarTopology& topology) {
  for (const std::string& group : groups) {
    auto members = topology.blockGroups.find(group);
    if (members == topology.blockGroups.end()) continue;
    if (std::find(members->second.begin(), members->second.end(), element) != members->second.end()) return group;
  }
  return std::string();
}

// The wait for a mutex region that another system's block group holds: the
// first such group (in name order, as the check met them) and its holder.
WaitEdge outsideRegionWait(const DispatchSite& owner, const std::string& waiter, const std::string& region) {
  WaitEdge wait{waiter, std::string(), true, WaitEdge::MUTEX_REGION, region, std::string()};
  const std::vector<std::string> groups = otherSysBlockGroups(owner.m_block_group_owner, owner.m_robots);
  wait.group = groupWithElement(groups, region, owner.m_topology);
  auto holder = owner.m_block_group_owner.find(wait.group);
  if (holder != owner.m_block_group_owner.end()) wait.holder = holder->second;
  return wait;
}

// One edge of the coming path: its candidates groupStart..groupEnd (the
// steps on the same edge) and its curve, with the robot and its site.
struct EdgeCheck {
  const DispatchSite& owner;
  Robot& robot;
  const std::vector<RobotMoveTask>& candidates;
  size_t groupStart;
  size_t groupEnd;
  const qlm::algorithm::CubicBezier& curve;
};

// The length travelled below which every one of `robots` with lists is
// passed over (the least of their clearUntil); infinite when none has a
// list. A clearUntil is no number only once the length travelled is, and
// that length is then below nothing.
double quietUntilOf(const std::vector<NearRobot>& robots) {
  double quiet = std::numeric_limits<double>::infinity();
  for (const NearRobot& near : robots) {
    if (near.listEnd != near.listBegin) quiet = std::min(quiet, near.clearUntil);
  }
  return quiet;
}

// The first conflict on an edge: where to stop, a safety distance before it.
struct Conflict {
  bool found = false;
  RobotMoveTask stop;
  uint64_t index = 0;  // the stop's candidate
};

// The parts of the collision check that stay the same for every edge of
// one pass.
struct CollisionSetting {
  double safeDist;
  double turnAngle;
  bool checkRotate;
  double ownRadius;
  CollisionIndex& index;  // the other robots, by where they reach
  const MutexAreas& otherSystemAreas;
  EdgeScratch& scratch;
};

// The first conflict on the edge's coming path with another robot's
// occupied path, a mutex region held by another robot or system, or the
// space another robot avoids in; a turn on the spot at the start is blocked
// when every way round meets someone. Appends each conflict's sentence and
// who stops the robot for it.
Conflict firstConflict(const EdgeCheck& edge, const CollisionSetting& setting, std::string& message,
                       std::vector<WaitEdge>& waits) {
  const DispatchSite* owner = &edge.owner;
  Robot& robot = edge.robot;
  const std::vector<RobotMoveTask>& candidates = edge.candidates;
  const size_t groupStart = edge.groupStart;
  const RobotMoveTask& first = candidates[groupStart];
  const double startFraction = first.start_percentage;
  const double endFraction = candidates[edge.groupEnd].percentage;
  const qlm::algorithm::CubicBezier& curve = edge.curve;
  const double safeDist = setting.safeDist;
  const double turnAngle = setting.turnAngle;
  const bool checkRotate = setting.checkRotate;
  const double ownRadius = setting.ownRadius;
  const MutexAreas& otherSystemAreas = setting.otherSystemAreas;
  bool collided = false;
  RobotMoveTask collisionStop;
  uint64_t collisionIndex = 0;

  // The robot may first turn on the spot to the edge's heading (only read
  // when it may).
  const bool turnsFirst = checkRotate && groupStart == 0 && startFraction < kEpsilon;
  const double startHeading = turnsFirst ? edgeStartHeading(curve) : 0.0;
  bool mayRotate = false;
  std::pair<bool, bool> turnBlocked{false, false};  // clockwise, anticlockwise
  if (turnsFirst) {
    const double d = std::abs(qlm::algorithm::rad2deg(qlm::algorithm::normalizeAngle(startHeading - robot.theta)));
    if (d > turnAngle) {
      mayRotate = true;
      QLM_LOG(info, "MayRotateAtStart", robot.name, startHeading, robot.theta);
    }
  }

  EdgeScratch& scratch = setting.scratch;
  scratch.turn.ready = false;  // placed for this edge's start when first needed
  const EdgeStretch samples(curve, startFraction, endFraction);
  QLM_LOG(debug, "tmpts", robot.name, first.source_point_id, first.target_point_id, startFraction, endFraction,
          samples.size(), samples.portion());
  if (samples.size() > 0) {
    const qlm::algorithm::Point& front = samples.point(0);
    motion_plan::BoundingBox box{front.x, front.y, front.x, front.y};
    for (size_t s = 0; s < samples.size(); ++s) {
      const qlm::algorithm::Point& p = samples.point(s);
      box.minX = std::min(box.minX, p.x);
      box.maxX = std::max(box.maxX, p.x);
      box.minY = std::min(box.minY, p.y);
      box.maxY = std::max(box.maxY, p.y);
    }
    nearRobots(setting.index, robot, box, ownRadius, scratch);
  }
  // Where the neighbours' occupied paths are all there is to test (no
  // mutex region, avoid space or other system's area), a sample at which
  // every neighbour is passed over tests nothing: the walk only adds up
  // the length travelled until the first neighbour's lists may come
  // within reach again (quietUntil).
  const bool pathsOnly = otherSystemAreas.empty() && std::all_of(scratch.robots.begin(), scratch.robots.end(),
                                                                 [](const NearRobot& near) {
                                                                   return near.areas.empty() && !near.avoids;
                                                                 });
  double quietUntil = -std::numeric_limits<double>::infinity();
  double travelled = 0.0;
  for (size_t s = 0; s < samples.size() && !collided; ++s) {
    if (s > 0) travelled += qlm::algorithm::distance(samples.point(s), samples.point(s - 1));
    if (travelled < quietUntil) continue;
    const Pose p = samples.pose(s);
    motion_plan::PlacedShape& own = scratch.own;  // the footprint at p, placed when first needed
    own.kind = -1;
    for (NearRobot& near : scratch.robots) {
      const Robot& other = *near.robot;
      bool hit = false;
      // A robot whose lists all stay out of reach for a while is passed over
      // until then (a NaN on the way stops the passing over).
      if (near.listEnd > near.listBegin && !(travelled < near.clearUntil)) {
        // Only points within the two bounding radii can hold an overlap. A
        // point whose distance is no number (a NaN coordinate) is tested as
        // well when its polyline has some point within reach, and passed
        // over otherwise.
        const double reach2 = near.reach * near.reach;
        // A reach as far as kFarAway takes in every polyline the box leaves.
        const bool everyListNear = kFarAway <= reach2;
        double robotClear = std::numeric_limits<double>::infinity();
        for (size_t k = near.listBegin; k < near.listEnd && !hit; ++k) {
          NearList& list = scratch.lists[k];
          // Out of reach of the whole list: each of its points is.
          if (travelled < list.clearUntil) {
            robotClear = std::min(robotClear, list.clearUntil);
            continue;
          }
          const double box2 = squaredBoxDistance(p, list);
          if (box2 > reach2) {
            list.clearUntil = travelled + clearance(box2, near.reach, travelled, p);
            robotClear = std::min(robotClear, list.clearUntil);
            continue;
          }
          robotClear = -std::numeric_limits<double>::infinity();
          bool listNear = everyListNear;
          for (size_t m = list.begin; m < list.end && !hit; ++m) {
            const Pose& q = scratch.poses[m];
            const double d2 = squaredDistance(p, q);
            if (d2 <= reach2) {
              listNear = true;
              // Known clear of this footprint: since the two were found
              // apart the robot went less far than the gap, not turning.
              if (travelled < scratch.apartUntil[m] && p.theta == scratch.apartHeading[m]) continue;
            } else if (std::isnan(d2)) {
              if (!listNear) {
                for (size_t later = m + 1; later < list.end && !listNear; ++later) {
                  listNear = squaredDistance(p, scratch.poses[later]) <= reach2;
                }
                if (!listNear) break;
              }
            } else {
              continue;
            }
            if (own.kind < 0) motion_plan::placeShape(*robot.shape, p, own);
            if (!scratch.placedReady[m]) {
              motion_plan::placeShapeLater(*other.occupiedPath.shape, q, scratch.placed[m]);
              scratch.placedReady[m] = 1;
            }
            double apart = 0.0;
            if (motion_plan::placedShapesOverlapKeeping(own, scratch.placed[m], apart)) {
              hit = true;
            } else if (apart > 0.0 && d2 <= reach2) {
              scratch.apartUntil[m] = travelled + apart - skipMargin(apart, travelled, p);
              scratch.apartHeading[m] = p.theta;
            }
            if (!hit && mayRotate && s == 0) {
              // The turn is blocked when every way round meets someone:
              // the neighbours are added up, not taken one at a time.
              if (!scratch.turn.ready) placeTurn(robot.theta, startHeading, p, *robot.shape, scratch.turn);
              addTurnMeets(scratch.turn, scratch.placed[m], turnBlocked);
              if (turnBlocked.first && turnBlocked.second) {
                hit = true;
                QLM_LOG(info, "RotateAtPointCollision", robot.name, other.name, ownRadius);
              }
            }
            if (hit) {
              QLM_LOG(info, "checkCollision", robot.name, p.x, p.y, q.x, q.y, other.name, travelled);
              appendSentence(message, robot.name + kBlockedBy + other.name + kInOccupyPath);
              waits.push_back({robot.name, other.name, false, WaitEdge::OCCUPIED_PATH, "", ""});
            }
          }
        }
        near.clearUntil = robotClear;
      }
      if (!hit && !near.areas.empty()) {
        const BlockHit region = near.areas.hitAt(p);
        if (region.found) {
          hit = true;
          appendSentence(message, robot.name + kBlockedBy + region.name);
          waits.push_back({robot.name, other.name, false, WaitEdge::MUTEX_REGION, region.name,
                           groupWithElement(other.heldBlockGroups, region.name, owner->m_topology)});
          QLM_LOG(info, "BlockCollision", robot.name, other.name, region.name, p.x, p.y);
        }
      }
      if (near.avoids && poseDistance(p, {other.avoidCenterX, other.avoidCenterY}) < ownRadius + other.avoidRadius) {
        hit = true;
        appendSentence(message, robot.name + kBlockedBy + other.name + kInAvoidSpace);
        waits.push_back({robot.name, other.name, false, WaitEdge::AVOID_SPACE, "", ""});
      }
      if (hit) {
        collided = true;
        break;
      }
    }
    if (!collided && pathsOnly) {
      quietUntil = quietUntilOf(scratch.robots);
      // No neighbour with a list within reach later on: nothing more to test.
      if (quietUntil == std::numeric_limits<double>::infinity()) break;
    }
    if (!collided) {
      const BlockHit region = otherSystemAreas.hitAt(p);
      if (region.found) {
        collided = true;
        appendSentence(message, robot.name + kByBlockGroupArea + region.name);
        waits.push_back(outsideRegionWait(*owner, robot.name, region.name));
        QLM_LOG(info, "BlockCollision2", robot.name, region.name, p.x, p.y);
      }
    }
    if (!collided) continue;
    // Stop a safety distance before the conflict.
    const double f = samples.portion() > 0.0 ? (travelled - safeDist) / samples.portion() : 0.0;
    if (f <= 0.0) {
      if (groupStart == 0) {
        collisionStop = candidates[0];
        collisionStop.percentage = 0.0;
        collisionIndex = 0;
      } else {
        collisionStop = candidates[groupStart - 1];
        collisionStop.percentage = 1.0;
        collisionStop.start_percentage = 0.0;
        collisionIndex = groupStart - 1;
      }
    } else {
      collisionStop = first;
      collisionStop.percentage = f * endFraction;
      collisionStop.start_percentage = 0.0;
      collisionIndex = groupStart;
    }
  }
  Conflict conflict;
  conflict.found = collided;
  conflict.stop = std::move(collisionStop);
  conflict.index = collisionIndex;
  return conflict;
}

// A stop before candidate `index`: at the start of the first one, or at
// the end of the one before.
RobotMoveTask stopBeforeStep(const std::vector<RobotMoveTask>& candidates, size_t index) {
  if (index == 0) {
    RobotMoveTask stop = candidates.front();
    stop.percentage = 0.0;
    return stop;
  }
  RobotMoveTask stop = candidates[index - 1];
  stop.percentage = 1.0;
  stop.start_percentage = 0.0;
  return stop;
}

// The block-group stop on the edge: the lowest-level conflict with the
// block groups other robots hold (`holders`, in table order), then (none
// found) with those other systems hold. Appends each conflict's sentence
// and who stops the robot for it.
StopResult blockGroupStop(const EdgeCheck& edge, const qlm::algorithm::TopoGraph& topology,
                          const std::vector<const RobotEntry*>& holders, const std::vector<std::string>& otherSystems,
                          std::string& message, std::vector<WaitEdge>& waits) {
  Robot& robot = edge.robot;
  const std::vector<RobotMoveTask>& candidates = edge.candidates;
  const size_t groupStart = edge.groupStart;
  const RobotMoveTask& first = candidates[groupStart];
  const qlm::algorithm::CubicBezier& curve = edge.curve;

  // Block groups held by other robots, then by other systems.
  StopResult group;
  const double curveLength = curve.getTotalLength();
  for (const RobotEntry* holder : holders) {
    if (&holder->second == &robot) continue;
    StopResult r = TaskExcutor::checkLogicalblockGroupList(holder->first, holder->second.heldBlockGroups, first,
                                                           groupStart, robot, curveLength, topology, candidates);
    if (r.level >= StopResult::NOT_CHOSEN) continue;
    appendSentence(message, r.text);
    waits.push_back({robot.name, holder->first, false, WaitEdge::BLOCK_GROUP, r.group, ""});
    if (r.level < group.level) group = std::move(r);
    if (group.level <= StopResult::END_OF_PREVIOUS) break;
  }
  if (group.level >= StopResult::NOT_CHOSEN) {
    StopResult r = TaskExcutor::checkLogicalblockGroupList("", otherSystems, first, groupStart, robot, curveLength,
                                                           topology, candidates);
    if (r.level < StopResult::NOT_CHOSEN) {
      appendSentence(message, r.text);
      waits.push_back({robot.name, r.holder, true, WaitEdge::BLOCK_GROUP, r.group, ""});
      QLM_LOG(info, "BlockedByOtherSys", robot.name, r.text);
      group = std::move(r);
    }
  }
  return group;
}

}  // namespace

EdgeSamples sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction) {
  EdgeSamples out;
  sampleEdge(curve, startFraction, endFraction, out);
  return out;
}

EdgeStretch::EdgeStretch(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction)
    : curve_(curve) {
  if (curve.points.empty()) return;
  const int last = static_cast<int>(curve.points.size()) - 1;
  const int i0 = std::max(0, std::min(curve.getIndexByPercentage(startFraction), last));
  const int i1 = std::max(i0, std::min(curve.getIndexByPercentage(endFraction), last));
  first_ = static_cast<size_t>(i0);
  count_ = static_cast<size_t>(i1 - i0 + 1);
  fixed_ = !holdsNoHeading(curve);
  if (static_cast<size_t>(i1) < curve.lengths.size()) {
    portion_ = curve.lengths[static_cast<size_t>(i1)] - curve.lengths[static_cast<size_t>(i0)];
  }
}

void sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction,
                EdgeSamples& out) {
  const EdgeStretch stretch(curve, startFraction, endFraction);
  out.poses.resize(stretch.size());
  for (size_t s = 0; s < stretch.size(); ++s) out.poses[s] = stretch.pose(s);
  out.portion = stretch.portion();
}

double edgeStartHeading(const qlm::algorithm::CubicBezier& curve) {
  if (curve.backward) return std::atan2(curve.start.y - curve.control1.y, curve.start.x - curve.control1.x);
  if (!holdsNoHeading(curve)) return qlm::algorithm::deg2rad(curve.holdDir);
  return std::atan2(curve.control1.y - curve.start.y, curve.control1.x - curve.start.x);
}

std::pair<std::vector<double>, std::vector<double>> sampleRotation(double from, double to, double step) {
  std::pair<std::vector<double>, std::vector<double>> out;
  if (!(step > 0.0) || !std::isfinite(from) || !std::isfinite(to)) {
    out.first.push_back(to);
    out.second.push_back(to);
    return out;
  }
  double target = to;
  while (target >= from) target -= 2.0 * qlm::algorithm::PI;
  for (double h = from; h > target; h -= step) out.first.push_back(qlm::algorithm::normalizeAngle(h));
  out.first.push_back(to);
  target = to;
  while (from >= target) target += 2.0 * qlm::algorithm::PI;
  for (double h = from; target > h; h += step) out.second.push_back(qlm::algorithm::normalizeAngle(h));
  out.second.push_back(to);
  return out;
}

std::pair<bool, bool> rotationBlocked(double from, double to, const Pose& pose, const motion_plan::BaseRobotShapeModel& own,
                                      const Pose& otherPose, const motion_plan::BaseRobotShapeModel& other) {
  const auto turns = sampleRotation(from, to, kRotationStep);
  const motion_plan::PlacedShape obstacle = motion_plan::placeShape(other, otherPose);
  auto blocked = [&](const std::vector<double>& headings) {
    for (const double h : headings) {
      if (motion_plan::placedShapesOverlap(motion_plan::placeShape(own, {pose.x, pose.y, h}), obstacle)) return true;
    }
    return false;
  };
  return {blocked(turns.first), blocked(turns.second)};
}

bool rotateAtPointCollides(double from, double to, const Pose& pose, const motion_plan::BaseRobotShapeModel& own,
                           const Pose& otherPose, const motion_plan::BaseRobotShapeModel& other) {
  const auto ways = rotationBlocked(from, to, pose, own, otherPose, other);
  return ways.first && ways.second;
}

size_t TaskExcutor::collisionCandidateCount() const {
  DispatchSite* owner = m_robot->dispatcher;
  const double reach = owner->PlanDist.get() + owner->StopSafeDist.get() + owner->PlanStep.get();
  size_t count = 0;
  double sum = 0.0;
  if (reach <= 0.0) return count;
  for (const RobotMoveTask& step : m_excutor_list) {
    if (step.id == SELF_POSITION) break;
    sum += step.remaining_length;
    ++count;
    if (step.stop_at_end || sum >= reach) break;
  }
  return count;
}

void TaskExcutor::runCollision() {
  DispatchSite* owner = m_robot->dispatcher;
  if (!owner) return;
  Robot& robot = *m_robot;
  const double safeDist = owner->StopSafeDist.get();
  const double turnAngle = owner->TurnAngle.get();
  const bool checkRotate = owner->CheckRotateCollision.get();
  // The candidates are the head of the steps, which the check does not
  // change: it reads them in place. Only the first `candidateCount` are
  // looked at, and a stop is always one of them.
  const size_t candidateCount = collisionCandidateCount();
  const std::vector<RobotMoveTask>& candidates = m_excutor_list;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  const std::vector<std::string> otherSystems = otherSysBlockGroups(owner->m_block_group_owner, owner->m_robots);
  const double ownRadius = robot.shape ? motion_plan::boundingRadiusOf(*robot.shape) : 0.0;

  // The robots the check may meet, by where they reach: the index the pass
  // keeps, or one of the check's own outside a pass.
  thread_local CollisionIndex ownIndex;
  struct OwnIndexScope {
    CollisionIndex* index = nullptr;
    ~OwnIndexScope() {
      if (index) index->clear();
    }
  } ownScope;
  CollisionIndex* index = &owner->m_collision_index;
  if (!index->active()) {
    ownIndex.build(owner->m_robots, owner->m_topology);
    index = &ownIndex;
    ownScope.index = index;
  }
  // The holders of block groups (in table order) with the regions they
  // hold, and the regions other systems hold.
  thread_local std::vector<const RobotEntry*> holders;
  thread_local EdgeScratch scratch;
  thread_local std::vector<uint32_t> holderPlaces;
  index->holders(holderPlaces);
  holders.clear();
  for (const uint32_t place : holderPlaces) {
    holders.push_back(index->at(place).entry);
    warnMissingGroups(index->at(place).held, robot);
  }
  thread_local HeldRegions otherSystemRegions;
  otherSystemRegions.assign(otherSystems, owner->m_topology);
  warnMissingGroups(otherSystemRegions, robot);
  const MutexAreas otherSystemAreas(otherSystemRegions, robot, ownRadius);
  const CollisionSetting setting{safeDist, turnAngle, checkRotate, ownRadius, *index, otherSystemAreas, scratch};
  // The block groups the robot would take together on its way.
  const GroupChain chain = groupChainAhead(*owner, robot, m_excutor_list, candidateCount);
  const ChainRefusal refusal = refuseChain(*owner, robot, chain);

  bool blocked = false;
  bool collided = false;
  bool groupBlocked = false;
  RobotMoveTask stop;  // point ids -1: no stop
  std::string message;
  std::vector<WaitEdge> waits;  // who stops the robot, one per sentence of the message

  for (size_t i = 0; topology && i < candidateCount;) {
    size_t j = i;
    while (j + 1 < candidateCount && sameEdge(candidates[j + 1], candidates[i])) ++j;
    const size_t groupStart = i;
    i = j + 1;
    const RobotMoveTask& first = candidates[groupStart];
    qlm::algorithm::PathCost edge;
    if (!robot.getEdge(first.source_point_id, first.target_point_id, edge) || !edge.curve) continue;
    const EdgeCheck check{*owner, robot, candidates, groupStart, j, *edge.curve};

    const Conflict conflict = firstConflict(check, setting, message, waits);
    collided = conflict.found;
    const StopResult group = blockGroupStop(check, *topology, holders, otherSystems, message, waits);
    groupBlocked = group.level < StopResult::NOT_CHOSEN;
    const bool chainRefused = refusal.refused && chain.entry >= groupStart && chain.entry <= j;
    if (chainRefused) {
      appendSentence(message, robot.name + kBlockedBy + refusal.holder + kInBlockGroupChain + refusal.entered + ", " +
                                  refusal.group);
      waits.push_back({robot.name, refusal.holder, false, WaitEdge::BLOCK_GROUP, refusal.group, ""});
    }

    if (collided || groupBlocked || chainRefused) {
      blocked = true;
      if (chainRefused) {
        // Before the edge that enters the chain: nothing on it comes earlier.
        stop = stopBeforeStep(candidates, groupStart);
      } else if (!collided) {
        stop = group.stopTask;
      } else if (!groupBlocked || conflict.index < group.stopIndex) {
        stop = conflict.stop;
      } else if (group.stopIndex < conflict.index) {
        stop = group.stopTask;
      } else {
        stop = conflict.stop;
        stop.percentage = std::min(conflict.stop.percentage, group.stopTask.percentage);
      }
      break;
    }
  }
  QLM_LOG(debug, "collisionTask", robot.name, stop.source_point_id, stop.target_point_id, stop.percentage, blocked,
          collided, groupBlocked);

  bool invalidStop = false;
  if (stop.source_point_id >= 0 && stop.target_point_id >= 0) cutWindow(stop, invalidStop);

  if (!blocked) {
    robot.addErrorCode(kRobotErrorBlocked);
  } else if (m_out_list.empty() || (invalidStop && m_out_list.size() == 1)) {
    robot.collisionStop = true;
    robot.setErrorMsg(kRobotErrorBlocked, message);
    for (const WaitEdge& wait : waits) owner->m_wait_for.add(wait);
  }
  writeRequest(candidateCount);
}

void TaskExcutor::cutWindow(const RobotMoveTask& stop, bool& invalidStop) {
  // Keeps the window's steps before the first one on the stop's edge that
  // ends beyond `limit` (with or without the tolerance).
  auto cutAt = [&](double limit, double tolerance) {
    auto cut = std::find_if(m_out_list.begin(), m_out_list.end(), [&](const RobotMoveTask& step) {
      return sameEdge(step, stop) && step.percentage + tolerance > limit;
    });
    m_out_list.erase(cut, m_out_list.end());
  };
  const RobotMoveTask* sentBeyond = nullptr;
  for (const RobotMoveTask& step : m_last_out_list) {
    if (sameEdge(step, stop) && step.percentage >= stop.percentage) {
      sentBeyond = &step;
      break;
    }
  }
  if (!sentBeyond) {
    cutAt(stop.percentage, kEpsilon);
    return;
  }
  // The stop lies inside what the robot was already sent.
  QLM_LOG(debug, "InvalidCollistionTask", m_robot->name, stop.source_point_id, stop.target_point_id, stop.percentage,
          sentBeyond->source_point_id, sentBeyond->target_point_id, sentBeyond->percentage, m_out_list.size());
  invalidStop = true;
  if (m_out_list.empty()) return;
  const RobotMoveTask& head = m_out_list.front();
  for (size_t j = 0; j < m_last_out_list.size(); ++j) {
    const RobotMoveTask& sent = m_last_out_list[j];
    if (sameEdge(sent, head) && sent.percentage + kEpsilon > head.start_percentage) {
      assignMoveTasks(m_out_list, m_last_out_list.data() + j, m_last_out_list.data() + m_last_out_list.size());
      return;
    }
  }
  QLM_LOG(debug, "a totally new m_out_list", m_robot->name);
  cutAt(stop.percentage, 0.0);
}

void TaskExcutor::writeRequest(size_t candidateCount) {
  const auto& reports = m_robot->status.moves_status().task_status_package().task_status_list();
  // The last step of the window the robot reports: walked from the back,
  // the robot usually knows all but the newest few.
  int64_t known = -1;
  for (size_t i = m_out_list.size(); known < 0 && i-- > 0;) {
    for (const auto& report : reports) {
      if (report.task_id() == m_out_list[i].task_id) {
        known = static_cast<int64_t>(i);
        break;
      }
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = static_cast<size_t>(known + 1); i < m_out_list.size(); ++i) list.push_back(m_out_list[i].toJSON());
  const size_t written = list.size();
  if (!list.empty()) m_robot->setCommandJson({{"move_task_list", std::move(list)}});
  QLM_LOG(debug, "runCollision", m_robot->name, m_out_list.size(), written, written, candidateCount);
}
