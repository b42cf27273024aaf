// The executor's collision step on a generated fleet of 100 robots in mixed
// states, pass after pass, compared robot by robot with a plain reference
// kept here: every sample of the coming path tested against every other
// robot, its whole occupied path, the regions it holds and its avoid space.
// The step must find the same stop (point ids, percentage, which kind of
// conflict), write the same log lines up to it, raise 52106 with the same
// text and record the same waits, or clear it alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "planning/numeric.h"
#include "support/fleet_site.h"
#include "traffic/block_group_chain.h"
#include "traffic/collision_index.h"
#include "traffic/robot_shape.h"
#include "traffic/wait_for_graph.h"
#include "utils/logger/logger.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::Pose;

constexpr double kEpsilon = 0.000001;
constexpr double kNoHoldDir = 999.0;
constexpr int32_t kBlocked = 52106;

// What the step decides before it cuts the window.
struct Decision {
  bool blocked = false;
  bool collided = false;
  bool groupBlocked = false;
  RobotMoveTask stop;
  std::string message;
  std::vector<WaitEdge> waits;
};

// The sentences of a blocked text, set apart so that robot names never run
// together: a space after a full stop, "; " otherwise.
void addSentence(std::string& message, const std::string& sentence) {
  if (!message.empty()) message += message.back() == '.' ? " " : "; ";
  message += sentence;
}

bool sameEdge(const RobotMoveTask& a, const RobotMoveTask& b) {
  return a.source_point_id == b.source_point_id && a.target_point_id == b.target_point_id;
}

std::vector<RobotMoveTask> candidatesOf(const Robot& robot) {
  const DispatchSite& owner = *robot.dispatcher;
  const double reach = owner.PlanDist.get() + owner.StopSafeDist.get() + owner.PlanStep.get();
  std::vector<RobotMoveTask> candidates;
  double sum = 0.0;
  if (reach <= 0.0) return candidates;
  for (const RobotMoveTask& step : robot.taskExcutor.m_excutor_list) {
    if (step.id == SELF_POSITION) break;
    sum += step.remaining_length;
    candidates.push_back(step);
    if (step.stop_at_end || sum >= reach) break;
  }
  return candidates;
}

std::vector<Pose> samplesOf(const qlm::algorithm::CubicBezier& curve, double from, double to, double& portion) {
  std::vector<Pose> out;
  portion = 0.0;
  if (curve.points.empty()) return out;
  const int last = static_cast<int>(curve.points.size()) - 1;
  const int i0 = std::max(0, std::min(curve.getIndexByPercentage(from), last));
  const int i1 = std::max(i0, std::min(curve.getIndexByPercentage(to), last));
  const bool fixed = std::abs(curve.holdDir - kNoHoldDir) > kEpsilon;
  for (int s = i0; s <= i1; ++s) {
    double heading = 0.0;
    if (fixed) {
      heading = qlm::algorithm::deg2rad(curve.holdDir);
    } else if (static_cast<size_t>(s) < curve.headings.size()) {
      heading = curve.headings[static_cast<size_t>(s)];
      if (curve.backward) heading = qlm::algorithm::normalizeAngle(heading + qlm::algorithm::PI);
    }
    out.push_back({curve.points[static_cast<size_t>(s)].x, curve.points[static_cast<size_t>(s)].y, heading});
  }
  if (static_cast<size_t>(i1) < curve.lengths.size()) {
    portion = curve.lengths[static_cast<size_t>(i1)] - curve.lengths[static_cast<size_t>(i0)];
  }
  return out;
}

std::string groupWithElement(const std::vector<std::string>& groups, const std::string& element,
                             const qlm::algorithm::AstarTopology& topology) {
  for (const std::string& group : groups) {
    auto members = topology.blockGroups.find(group);
    if (members == topology.blockGroups.end()) continue;
    if (std::find(members->second.begin(), members->second.end(), element) != members->second.end()) return group;
  }
  return std::string();
}

// The first conflict on one edge (candidates first..last), the plain way.
bool plainConflict(Robot& robot, const std::vector<RobotMoveTask>& candidates, size_t groupStart, size_t groupEnd,
                   const qlm::algorithm::CubicBezier& curve, Decision& out, RobotMoveTask& stop, uint64_t& index) {
  const DispatchSite& owner = *robot.dispatcher;
  const RobotMoveTask& first = candidates[groupStart];
  const double startFraction = first.start_percentage;
  const double endFraction = candidates[groupEnd].percentage;
  const double safeDist = owner.StopSafeDist.get();
  const double ownRadius = robot.shape ? motion_plan::boundingRadiusOf(*robot.shape) : 0.0;

  const double startHeading = edgeStartHeading(curve);
  bool mayRotate = false;
  std::pair<bool, bool> turnBlocked{false, false};
  if (owner.CheckRotateCollision.get() && groupStart == 0 && startFraction < kEpsilon) {
    const double d = std::abs(qlm::algorithm::rad2deg(qlm::algorithm::normalizeAngle(startHeading - robot.theta)));
    if (d > owner.TurnAngle.get()) {
      mayRotate = true;
      QLM_LOG(info, "MayRotateAtStart", robot.name, startHeading, robot.theta);
    }
  }
  double portion = 0.0;
  const std::vector<Pose> samples = samplesOf(curve, startFraction, endFraction, portion);
  QLM_LOG(debug, "tmpts", robot.name, first.source_point_id, first.target_point_id, startFraction, endFraction,
          samples.size(), portion);
  const std::vector<std::string> otherSystems = otherSysBlockGroups(owner.m_block_group_owner, owner.m_robots);
  bool collided = false;
  double travelled = 0.0;
  for (size_t s = 0; s < samples.size() && !collided; ++s) {
    const Pose& p = samples[s];
    if (s > 0) travelled += qlm::algorithm::distance({p.x, p.y}, {samples[s - 1].x, samples[s - 1].y});
    for (const auto& entry : owner.m_robots) {
      const Robot& other = entry.second;
      if (&other == &robot || other.ignoredNotFinishing()) continue;
      bool hit = false;
      const OccupiedPath& path = other.occupiedPath;
      if (robot.shape && path.shape && path.areaName == robot.currentMap) {
        const double reach = ownRadius + motion_plan::boundingRadiusOf(*path.shape);
        for (size_t k = 0; k < path.pointLists.size() && !hit; ++k) {
          for (size_t m = 0; m < path.pointLists[k].size() && !hit; ++m) {
            const auto& point = path.pointLists[k][m];
            const double heading = k < path.headingLists.size() && m < path.headingLists[k].size()
                                       ? path.headingLists[k][m]
                                       : 0.0;
            const Pose q{point.x, point.y, heading};
            if ((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) > reach * reach) continue;
            if (motion_plan::placedShapesOverlap(motion_plan::placeShape(*robot.shape, p),
                                                 motion_plan::placeShape(*path.shape, q))) {
              hit = true;
            } else if (mayRotate && s == 0) {
              const auto ways = rotationBlocked(robot.theta, startHeading, p, *robot.shape, q, *path.shape);
              turnBlocked.first = turnBlocked.first || ways.first;
              turnBlocked.second = turnBlocked.second || ways.second;
              if (turnBlocked.first && turnBlocked.second) {
                hit = true;
                QLM_LOG(info, "RotateAtPointCollision", robot.name, other.name, ownRadius);
              }
            }
            if (hit) {
              QLM_LOG(info, "checkCollision", robot.name, p.x, p.y, q.x, q.y, other.name, travelled);
              addSentence(out.message, robot.name + " is blocked by " + other.name + " in occupy path.");
              out.waits.push_back({robot.name, other.name, false, WaitEdge::OCCUPIED_PATH, "", ""});
            }
          }
        }
      }
      if (!hit) {
        const BlockHit region = checkPhyBlockGroupList(other.heldBlockGroups, p, robot);
        if (region.found) {
          hit = true;
          addSentence(out.message, robot.name + " is blocked by " + region.name);
          out.waits.push_back({robot.name, other.name, false, WaitEdge::MUTEX_REGION, region.name,
                               groupWithElement(other.heldBlockGroups, region.name, owner.m_topology)});
          QLM_LOG(info, "BlockCollision", robot.name, other.name, region.name, p.x, p.y);
        }
      }
      if (other.avoiding && other.avoidMap == robot.currentMap &&
          qlm::algorithm::distance({p.x, p.y}, {other.avoidCenterX, other.avoidCenterY}) <
              ownRadius + other.avoidRadius) {
        hit = true;
        addSentence(out.message, robot.name + " is blocked by " + other.name + " in avoid space");
        out.waits.push_back({robot.name, other.name, false, WaitEdge::AVOID_SPACE, "", ""});
      }
      if (hit) {
        collided = true;
        break;
      }
    }
    if (!collided) {
      const BlockHit region = checkPhyBlockGroupList(otherSystems, p, robot);
      if (region.found) {
        collided = true;
        addSentence(out.message, robot.name + " is blocked by block group's area " + region.name);
        WaitEdge wait{robot.name, std::string(), true, WaitEdge::MUTEX_REGION, region.name, std::string()};
        wait.group = groupWithElement(otherSystems, region.name, owner.m_topology);
        auto holder = owner.m_block_group_owner.find(wait.group);
        if (holder != owner.m_block_group_owner.end()) wait.holder = holder->second;
        out.waits.push_back(wait);
        QLM_LOG(info, "BlockCollision2", robot.name, region.name, p.x, p.y);
      }
    }
    if (!collided) continue;
    const double f = portion > 0.0 ? (travelled - safeDist) / portion : 0.0;
    if (f <= 0.0) {
      if (groupStart == 0) {
        stop = candidates[0];
        stop.percentage = 0.0;
        index = 0;
      } else {
        stop = candidates[groupStart - 1];
        stop.percentage = 1.0;
        stop.start_percentage = 0.0;
        index = groupStart - 1;
      }
    } else {
      stop = first;
      stop.percentage = f * endFraction;
      stop.start_percentage = 0.0;
      index = groupStart;
    }
  }
  return collided;
}

// The logical block-group check, the plain way: every member of every
// group looked up by name in the robot's network for every step.
StopResult plainGroupList(const std::string& holder, const std::vector<std::string>& groups,
                          const RobotMoveTask& task, uint64_t index, Robot& robot, double curveLength,
                          const qlm::algorithm::TopoGraph& topology, const std::vector<RobotMoveTask>& candidates) {
  StopResult best;
  const DispatchSite& owner = *robot.dispatcher;
  for (const std::string& group : groups) {
    std::string h = holder;
    if (h.empty()) {
      auto state = owner.m_block_group_owner.find(group);
      if (state != owner.m_block_group_owner.end()) h = state->second;
    }
    if (h.empty()) {
      QLM_LOG_TEXT(error, group + " is free.");
      continue;
    }
    QLM_LOG(debug, "BlockGroup", h, group, robot.name, task.source_point_id, task.target_point_id, task.task_id);
    auto members = owner.m_topology.blockGroups.find(group);
    if (members == owner.m_topology.blockGroups.end()) {
      QLM_LOG_TEXT(error, "Cannot find block group " + group);
      continue;
    }
    StopResult r;
    for (const std::string& element : members->second) {
      BlockHit hit;
      auto path = topology.pathNames.find(element);
      if (path != topology.pathNames.end()) {
        if (task.source_point_id == path->second.first && task.target_point_id == path->second.second) {
          hit = {true, BlockHit::PATH, h};
        }
      } else {
        auto landmark = topology.nameIds.find(element);
        if (landmark != topology.nameIds.end() && task.target_point_id == landmark->second) {
          hit = {true, BlockHit::LANDMARK, h};
        }
      }
      if (!hit.found) continue;
      StopResult stop = TaskExcutor::calculateStop(hit, index, curveLength, task, group, h, robot, candidates);
      if (stop.level >= r.level) continue;
      r = std::move(stop);
      if (r.level == StopResult::IN_STEP) {
        r.stopIndex = index;
      } else if (r.level == StopResult::END_OF_PREVIOUS) {
        r.stopIndex = index - 1;
        break;
      } else {
        r.stopIndex = 0;
        break;
      }
    }
    if (r.level < best.level) best = std::move(r);
    if (best.level < 0) break;
  }
  return best;
}

// The step's decision for `robot`, the plain way.
Decision plainDecision(Robot& robot) {
  Decision out;
  const DispatchSite& owner = *robot.dispatcher;
  const std::vector<RobotMoveTask> candidates = candidatesOf(robot);
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  const std::vector<std::string> otherSystems = otherSysBlockGroups(owner.m_block_group_owner, owner.m_robots);
  for (size_t i = 0; topology && i < candidates.size();) {
    size_t j = i;
    while (j + 1 < candidates.size() && sameEdge(candidates[j + 1], candidates[i])) ++j;
    const size_t groupStart = i;
    i = j + 1;
    const RobotMoveTask& first = candidates[groupStart];
    qlm::algorithm::PathCost edge;
    if (!robot.getEdge(first.source_point_id, first.target_point_id, edge) || !edge.curve) continue;
    RobotMoveTask conflictStop;
    uint64_t conflictIndex = 0;
    out.collided = plainConflict(robot, candidates, groupStart, j, *edge.curve, out, conflictStop, conflictIndex);

    StopResult group;
    const double curveLength = edge.curve->getTotalLength();
    for (const auto& entry : owner.m_robots) {
      if (&entry.second == &robot) continue;
      StopResult r = plainGroupList(entry.first, entry.second.heldBlockGroups, first, groupStart, robot, curveLength,
                                    *topology, candidates);
      if (r.level >= StopResult::NOT_CHOSEN) continue;
      addSentence(out.message, r.text);
      out.waits.push_back({robot.name, entry.first, false, WaitEdge::BLOCK_GROUP, r.group, ""});
      if (r.level < group.level) group = std::move(r);
      if (group.level <= StopResult::END_OF_PREVIOUS) break;
    }
    if (group.level >= StopResult::NOT_CHOSEN) {
      StopResult r = plainGroupList("", otherSystems, first, groupStart, robot, curveLength, *topology, candidates);
      if (r.level < StopResult::NOT_CHOSEN) {
        addSentence(out.message, r.text);
        out.waits.push_back({robot.name, r.holder, true, WaitEdge::BLOCK_GROUP, r.group, ""});
        QLM_LOG(info, "BlockedByOtherSys", robot.name, r.text);
        group = std::move(r);
      }
    }
    out.groupBlocked = group.level < StopResult::NOT_CHOSEN;
    if (out.collided || out.groupBlocked) {
      out.blocked = true;
      if (!out.collided) {
        out.stop = group.stopTask;
      } else if (!out.groupBlocked || conflictIndex < group.stopIndex) {
        out.stop = conflictStop;
      } else if (group.stopIndex < conflictIndex) {
        out.stop = group.stopTask;
      } else {
        out.stop = conflictStop;
        out.stop.percentage = std::min(conflictStop.percentage, group.stopTask.percentage);
      }
      break;
    }
  }
  QLM_LOG(debug, "collisionTask", robot.name, out.stop.source_point_id, out.stop.target_point_id,
          out.stop.percentage, out.blocked, out.collided, out.groupBlocked);
  return out;
}

// The log records as "<severity>|<message>", up to and with the step's
// "collisionTask" line.
std::vector<std::string> linesUpToDecision(const qlm_test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    out.push_back(std::to_string(static_cast<int>(line.severity)) + "|" + line.message);
    if (line.message.find("[collisionTask]") != std::string::npos) break;
  }
  return out;
}

class CollisionEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loadFleetSite(h, site, error)) << error;
    ASSERT_TRUE(h.setParam("PlanDist", 5.0));
    ASSERT_TRUE(h.setParam("CheckRotateCollision", true));
  }

  FleetSite site;
  DispatcherHarness h;
};

// What kinds of decision a run of the fleet met.
struct Tally {
  int blockedByPath = 0, blockedByAvoid = 0, blockedByRegion = 0, blockedByGroup = 0, raised = 0, cleared = 0;
  int pathsMoved = 0;  // robots whose occupied path the step after their check changed
};

// Each robot of the fleet in table order: its collision step compared with
// the plain check, then its occupied path and held groups rebuilt as the
// pass rebuilds them, so that the robots after it see what it took. With
// `passIndex` the checks read the index the pass keeps (cells of
// `cellSize`), which the rebuild must bring up to date; without, each check
// builds its own. With `roundFootprints` every robot gets a round footprint
// of its own size, which first meets another exactly where the two bounding
// circles meet: a stop that comes even a little late or early shows.
void compareFleet(DispatcherHarness& h, const FleetSite& site, uint32_t seed, bool passIndex, double cellSize,
                  Tally& tally, bool roundFootprints = false) {
  scatterFleet(h, site, seed);
  VyrDispatcher& d = h.dispatcher();
  if (roundFootprints) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> radius(0.3, 1.1);
    for (auto& entry : d.m_robots) entry.second.shape = std::make_shared<motion_plan::CircleRobot>(radius(random));
  }
  d.updateScene();
  d.m_wait_for.clear();
  d.m_collision_index.setCellSize(cellSize);
  std::unique_ptr<CollisionIndex::PassScope> scope;
  if (passIndex) scope = std::make_unique<CollisionIndex::PassScope>(d.m_collision_index, d.m_robots, d.m_topology);
  for (auto& entry : d.m_robots) {
    Robot& robot = entry.second;
    if (robot.ignoredNotFinishing()) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + " robot " + robot.name + " cell " + std::to_string(cellSize) +
                 (passIndex ? " pass index" : " own index"));
    robot.taskExcutor.runDetailTask();

    h.log.clear();
    const Decision expected = plainDecision(robot);
    const std::vector<std::string> expectedLines = linesUpToDecision(h.log);

    robot.errorMsgs.clear();
    robot.errorCodes.clear();
    robot.collisionStop = false;
    const size_t waitsBefore = d.m_wait_for.edges().size();
    h.log.clear();
    robot.taskExcutor.runCollision();
    EXPECT_EQ(linesUpToDecision(h.log), expectedLines);

    const bool isRaised = robot.errorMsgs.count(kBlocked) > 0;
    const bool isCleared = robot.errorCodes.count(kBlocked) > 0;
    EXPECT_EQ(isCleared, !expected.blocked);
    if (isRaised) {
      EXPECT_TRUE(expected.blocked);
      EXPECT_TRUE(robot.collisionStop);
      EXPECT_EQ(robot.errorMsgs[kBlocked], expected.message);
      const std::vector<WaitEdge> recorded(d.m_wait_for.edges().begin() + static_cast<std::ptrdiff_t>(waitsBefore),
                                           d.m_wait_for.edges().end());
      std::vector<WaitEdge> unique;
      for (const WaitEdge& w : expected.waits) {
        if (std::find(d.m_wait_for.edges().begin(),
                      d.m_wait_for.edges().begin() + static_cast<std::ptrdiff_t>(waitsBefore),
                      w) == d.m_wait_for.edges().begin() + static_cast<std::ptrdiff_t>(waitsBefore) &&
            std::find(unique.begin(), unique.end(), w) == unique.end()) {
          unique.push_back(w);
        }
      }
      EXPECT_TRUE(recorded == unique);
    } else {
      EXPECT_EQ(d.m_wait_for.edges().size(), waitsBefore);
    }
    tally.raised += isRaised;
    tally.cleared += isCleared;
    tally.blockedByPath += expected.message.find("in occupy path") != std::string::npos;
    tally.blockedByAvoid += expected.message.find("in avoid space") != std::string::npos;
    tally.blockedByRegion += expected.message.find("MR-") != std::string::npos;
    tally.blockedByGroup += expected.message.find("block group") != std::string::npos;
    const OccupiedBounds before = occupiedBounds(robot.occupiedPath);
    d.updateOccupyPath(robot);
    const OccupiedBounds after = occupiedBounds(robot.occupiedPath);
    tally.pathsMoved += before.points != after.points || before.minX != after.minX || before.minY != after.minY ||
                        before.maxX != after.maxX || before.maxY != after.maxY;
  }
}

// The fleet's states reach every kind of conflict, and free robots.
void expectEveryKind(const Tally& tally) {
  EXPECT_GT(tally.blockedByPath, 0);
  EXPECT_GT(tally.blockedByAvoid, 0);
  EXPECT_GT(tally.blockedByRegion, 0);
  EXPECT_GT(tally.blockedByGroup, 0);
  EXPECT_GT(tally.raised, 0);
  EXPECT_GT(tally.cleared, 0);
}

TEST_F(CollisionEquivalenceTest, EveryRobotStopsWhereThePlainCheckStops) {
  Tally tally;
  for (uint32_t seed = 1; seed <= 3; ++seed) compareFleet(h, site, seed, false, CollisionIndex::kDefaultCellSize, tally);
  expectEveryKind(tally);
}

// The index the executor steps of a pass share, with cells far smaller
// than a path (a path filed in many cells), cells whose borders run
// through the grid's points (robots and path ends on them), the usual
// cells and one cell for the whole site: each robot's check must see the
// paths and groups the robots before it just took.
TEST_F(CollisionEquivalenceTest, PassIndexFollowsThePathsTakenEarlierInTheStep) {
  for (const double cellSize : {0.25, site.spacing, CollisionIndex::kDefaultCellSize, 1000.0}) {
    Tally tally;
    for (uint32_t seed = 4; seed <= 6; ++seed) compareFleet(h, site, seed, true, cellSize, tally);
    expectEveryKind(tally);
    EXPECT_GT(tally.pathsMoved, 0);
  }
}

TEST_F(CollisionEquivalenceTest, RoundFootprintsStopWhereTheyFirstTouch) {
  Tally tally;
  for (uint32_t seed = 7; seed <= 9; ++seed) {
    compareFleet(h, site, seed, false, CollisionIndex::kDefaultCellSize, tally, true);
    compareFleet(h, site, seed, true, CollisionIndex::kDefaultCellSize, tally, true);
  }
  expectEveryKind(tally);
}

// The block-group questions of the executor steps, asked within a pass
// (the groups' members resolved once and kept) and outside one (resolved
// for every question), for every robot of the fleet: the same chains,
// refusals and groups at points, also when asked again from what the scope
// kept.
TEST_F(CollisionEquivalenceTest, BlockGroupAnswersWithinAPassEqualThoseResolvedPerQuestion) {
  struct Answers {
    std::vector<std::string> texts;
    int chains = 0;      // robots whose way enters a group
    int atPoints = 0;    // points with some group
  };
  auto ask = [](const VyrDispatcher& d) {
    Answers out;
    for (const auto& entry : d.m_robots) {
      const Robot& robot = entry.second;
      std::string text = robot.name + ":";
      const GroupChain chain = groupChainAhead(d, robot, robot.taskExcutor.m_excutor_list);
      out.chains += chain.entry != GroupChain::kNone;
      text += std::to_string(chain.entry) + "," + std::to_string(chain.firstStop) + "," +
              std::to_string(chain.exit) + "," + std::to_string(chain.leavesGroups);
      for (const std::string& g : chain.groups) text += "," + g;
      const ChainRefusal refusal = refuseChain(d, robot, chain);
      text += "|" + std::to_string(refusal.refused) + "," + refusal.entered + "," + refusal.group + "," +
              refusal.holder + "|";
      const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
      if (!topology) continue;
      size_t n = 0;
      for (const auto& point : topology->landmarks) {
        if (n++ % 7 != 0) continue;
        const std::vector<std::string> groups = groupsAtPoint(d, robot, point.first);
        out.atPoints += !groups.empty();
        for (const std::string& g : groups) text += std::to_string(point.first) + ":" + g + ",";
      }
      out.texts.push_back(text);
    }
    return out;
  };
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    scatterFleet(h, site, seed);
    VyrDispatcher& d = h.dispatcher();
    d.updateScene();
    const Answers plain = ask(d);
    EXPECT_GT(plain.chains, 0);
    EXPECT_GT(plain.atPoints, 0);
    const BlockGroupPassScope scope(d.m_topology);
    EXPECT_EQ(ask(d).texts, plain.texts);
    EXPECT_EQ(ask(d).texts, plain.texts);  // answered from what the first round kept
  }
}

}  // namespace
}  // namespace dispatcher_test
