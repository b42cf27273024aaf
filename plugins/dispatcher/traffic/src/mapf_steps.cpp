// The multi-agent planner's context and the steps that prepare a planning
// run: the initialisation that builds the planner's picture of the site
// from the robots' road networks, and the agent update that tells each
// agent where it stands and what it must reach. The run itself is in
// mapf_run.cpp.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mapf/error.h"
#include "mapf/random.h"
#include "planning/numeric.h"
#include "planning/topo_types.h"
#include "traffic/dispatch_site.h"
#include "traffic/mapf_steps.h"
#include "traffic/robot_shape.h"
#include "utils/logger/logger.h"

namespace mapf {

namespace {

// Maps every robot's landmarks onto one shared index space and turns orders into start and target
// indexes in it. Initialisation runs first: it numbers the points, builds one graph per robot over
// all of them, and sets flags gathered from all robots on each graph. The location update then
// finds where each robot stands, derives its task from the active order block and drops a path
// that no longer fits. Everything lives in the MapfContext singleton, where agent i is the i-th
// robot in the iteration order of m_robots, so that map must keep its members and order between
// the two steps. An index equal to points.size() means "no point".
const char* const kTag = "MAPF";
const char* const kVersion = "Z-0.18.4.0329";
const char* const kInitFunction = "mapf::MAPF_INITIALIZATION";
const char* const kLocationFunction = "mapf::MAPF_AGENT_LOCATION";
const char* const kPositionFunction = "mapf::MAPF_ROBOT_POSITION";

const char* const kTestingTarget = "MAPF TESTING TARGET";

// Numbers of the look-ups (LookupMiss::place()).
constexpr uint64_t kMissIndex = 101;
constexpr uint64_t kMissName = 102;
constexpr uint64_t kMissEdgeFrom = 111;
constexpr uint64_t kMissEdgeTo = 112;
constexpr uint64_t kMissParkPoint = 113;
constexpr uint64_t kMissFlagPoint = 114;
// Shared by several places: a robot without a group topology, a robot name not found, and more
// robots than agents.
constexpr uint64_t kMissRobot = 121;
constexpr uint64_t kMissNear = 131;
constexpr uint64_t kMissFar = 132;
constexpr uint64_t kMissOrder = 133;
constexpr uint64_t kMissBlock = 134;
constexpr uint64_t kMissBlockPoint = 135;
constexpr uint64_t kMissPathPoint = 136;

// Seconds kept back from the optimiser for the work after it, until a run
// has measured that work.
constexpr double kFirstReserve = 0.02;

// Placeholder position of a point of another group's network.
constexpr double kFarAway = 1e99;
// Map key given to placeholder points; a robot's own points get 0 in placePoints.
constexpr int64_t kNoMapKey = -1;

// The working sets of one initialisation, collected over all robots.
struct PointSets {
  // Point ids, not indexes. Fed by mutex regions, CP and SM names, park and charge points with
  // their close neighbours, and bins when MAPF_SleepInBin is off.
  std::set<uint32_t> defect;
  // Filled from mutex regions only; single points named in a block group do not enter it.
  std::set<uint32_t> fluent;
  // CP, park and charge points. Dead ends are not collected here: setFlags marks them directly on
  // each graph.
  std::set<uint32_t> leaves;
  std::set<uint32_t> switpt;
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Numbers every point of every robot's network in the order first met.
void numberPoints(DispatchSite& dispatcher, MapfContext& context) {
  // Must finish for all robots before any graph is built, because each graph is sized to the full
  // count and its edges are looked up by index. If the first robot has landmarks 12 and 40 and the
  // second has 40 and 55, the indexes are 0, 1 and 2.
  for (auto& entry : dispatcher.m_robots) {
    const qlm::algorithm::TopoGraph* topology = entry.second.groupTopology();
    // The topology is dereferenced right after this, so the code relies on fail() not returning.
    if (!topology) fail("MAPF_INITIALIZATION", static_cast<int>(kMissRobot));
    for (const auto& lm : topology->landmarks) {
      // A negative id would wrap to a huge unsigned value in the cast below.
      if (lm.first < 0) continue;
      const uint32_t id = static_cast<uint32_t>(lm.first);
      if (context.indexOfPoint.count(id)) continue;
      // The index is taken before the push, so points[index] is the entry for this id and the two
      // look-ups stay inverse to each other.
      context.indexOfPoint[id] = context.points.size();
      context.nameOfPoint[id] = lm.second.name;
      context.points.push_back(MapPoint{id, lm.second.name});
    }
  }
}

// The block groups' points as this robot's network gives them, added to
// the groups' sets (the sets hold every robot's points).
void addBlockGroups(DispatchSite& dispatcher, const Robot& robot, const qlm::algorithm::TopoGraph& topology,
                    MapfContext& context, PointSets& sets) {
  // A member name is first taken as a mutex region, then as a single point. A region adds each of
  // this robot's landmarks inside its polygon and also flags them; a single point only joins the
  // group.
  for (const auto& group : dispatcher.m_topology.blockGroups) {
    std::set<uint32_t>& members = context.blockGroupPoints[group.first];
    for (const std::string& member : group.second) {
      const auto area = dispatcher.m_topology.mutexRegions.find(member);
      if (area != dispatcher.m_topology.mutexRegions.end()) {
        for (const auto& lm : topology.landmarks) {
          if (lm.first < 0 || !qlm::algorithm::pointInPolygon({lm.second.x, lm.second.y}, area->second.polygon)) {
            continue;
          }
          const uint32_t id = static_cast<uint32_t>(lm.first);
          sets.defect.insert(id);
          sets.fluent.insert(id);
          members.insert(id);
          QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Add Mutex", group.first, id);
        }
        // A name that matches a region is not tried as a label or landmark as well.
        continue;
      }
      // The label is tried before the landmark name. The id must also belong to this robot's own
      // topology, since a name may resolve to a point that the topology does not hold.
      int32_t id = -1;
      if ((robot.getIdByLabel(member, id) || robot.getIdByLm(member, id)) && id >= 0 &&
          topology.landmarks.count(id)) {
        members.insert(static_cast<uint32_t>(id));
        QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Add Single Mutex Point", group.first, id);
      }
    }
    QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Block Groups", group.first);
  }
}

// Places the robot's points in its graph and flags CP and SM points by name.
void placePoints(const Robot& robot, const qlm::algorithm::TopoGraph& topology, PointGraph& graph,
                 std::set<uint64_t>& own, PointSets& sets) {
  for (const auto& lm : topology.landmarks) {
    if (lm.first < 0) continue;
    const uint32_t id = static_cast<uint32_t>(lm.first);
    const uint64_t k = pointIndex(id, kMissIndex);
    const std::string& name = lm.second.name;
    QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Point", id, k, name, lm.second.x, lm.second.y);
    init_apoint(graph, k, lm.second.x, lm.second.y, 0);
    // Remembers the indexes this robot really has, so that completeGraph does not turn one of them
    // into a placeholder.
    own.insert(k);
    if (name.size() > 1 && startsWith(name, "CP")) {
      sets.defect.insert(id);
      sets.leaves.insert(id);
      QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Add CP Point by Name", name, id);
    } else if (name.size() > 1 && startsWith(name, "SM")) {
      sets.defect.insert(id);
      sets.switpt.insert(id);
      QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Add SM Point by Name", name, id);
    }
  }
}

// Edges are directed and carry the path cost, which markParkAndCharge later compares with the
// safety distance. An end that was never numbered throws LookupMiss, with a different place number
// for each end.
void linkEdges(const Robot& robot, const qlm::algorithm::TopoGraph& topology, PointGraph& graph) {
  for (const auto& path : topology.baseMap) {
    const auto from = static_cast<uint32_t>(path.first.first);
    const auto to = static_cast<uint32_t>(path.first.second);
    link(graph, pointIndex(from, kMissEdgeFrom), pointIndex(to, kMissEdgeTo), path.second.cost);
    QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Edge", pointName(from, kMissName), pointName(to, kMissName));
  }
}

// Park and charge points are end points nobody may stop at, and so are
// their neighbours closer than the safety distance.
void markParkAndCharge(const Robot& robot, const Agent& agent, const MapfContext& context, PointSets& sets) {
  // Needs the edges in place, because neighbours are found through the outgoing links. With a
  // safety distance of 1.1, a neighbour at cost 1.0 is flagged and one at 1.2 is not. Neighbours
  // get only the defect flag, while the park or charge point is also a leaf.
  const PointGraph& graph = *agent.graph;
  for (const std::set<int32_t>* points : {&robot.parkPoints, &robot.chargePoints}) {
    for (int32_t id : *points) {
      const auto point = static_cast<uint32_t>(id);
      const uint64_t k = pointIndex(point, kMissParkPoint);
      sets.defect.insert(point);
      sets.leaves.insert(point);
      for (const auto& neighbour : graph.links[k]) {
        if (neighbour.first < context.points.size() && edge(graph, k, neighbour.first) < agent.safetyDistance) {
          sets.defect.insert(context.points[neighbour.first].id);
        }
      }
    }
  }
}

// Points of other groups become unreachable placeholders; false (after the
// error lines) when the graph cannot be completed.
bool completeGraph(const Robot& robot, PointGraph& graph, const std::set<uint64_t>& own, const MapfContext& context) {
  // Runs after placing and linking, so a point that is still inactive and has links must have been
  // named by an edge without being one of this robot's landmarks. That makes the map invalid; an
  // inactive point without links simply belongs to another robot's network.
  const std::size_t count = context.points.size();
  if (graph.size() != count) {
    QLM_LOG_FN(error, kInitFunction, kTag, robot.name, "Invalid Map's Data", graph.size(), count);
    return false;
  }
  bool invalid = false;
  for (std::size_t j = 0; j < count && !invalid; ++j) {
    if (is_active(graph, j) || own.count(j)) continue;
    if (!graph.links[j].empty()) {
      QLM_LOG_FN(error, kInitFunction, kTag, robot.name, "Invalid data of map", j, context.points[j].name);
      invalid = true;
    } else {
      init_apoint(graph, j, kFarAway, kFarAway, kNoMapKey);
    }
  }
  std::string inactive;
  std::size_t missing = 0;
  // The first loop stops at the first invalid point, so this list can also hold later points that
  // had not yet been given a placeholder.
  for (std::size_t j = 0; j < count; ++j) {
    if (is_active(graph, j)) continue;
    inactive += (missing++ ? "|" : "") + context.points[j].name;
  }
  if (!invalid && missing == 0) return true;
  QLM_LOG_FN(error, kInitFunction, kTag, robot.name, "Init Points Failed", missing, count);
  QLM_LOG_FN(error, kInitFunction, kTag, robot.name, "Init Points Failed Details", inactive);
  return false;
}

// Builds agent i from its robot; false when its graph cannot be completed.
bool buildAgent(DispatchSite& dispatcher, const Robot& robot, std::size_t i, MapfContext& context, PointSets& sets) {
  // The steps depend on each other: points are placed, then linked, then neighbours are measured,
  // and only then are the gaps filled. The flag sets are only added to here; setFlags applies them
  // once every agent exists.
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology) fail("MAPF_INITIALIZATION", static_cast<int>(kMissRobot));
  context.graphs[i] = std::make_shared<PointGraph>(context.points.size());
  Agent& agent = context.agents[i];
  // Two bounding radii plus a margin of 0.1: a radius of 0.5 gives 1.1. A robot without a shape is
  // left with the margin alone.
  agent.safetyDistance = 2.0 * (robot.shape ? motion_plan::boundingRadiusOf(*robot.shape) : 0.0) + 0.1;
  agent.graph = context.graphs[i];
  context.robotOfAgent[i] = robot.name;
  context.agentOfRobot[robot.name] = i;

  addBlockGroups(dispatcher, robot, *topology, context, sets);
  std::set<uint64_t> own;
  placePoints(robot, *topology, *agent.graph, own, sets);
  linkEdges(robot, *topology, *agent.graph);
  markParkAndCharge(robot, agent, context, sets);
  // Unless MAPF_SleepInBin is on, each bin that resolves to a point is flagged as defect.
  if (!dispatcher.MAPF_SleepInBin.get()) {
    for (const auto& bin : topology->bins) {
      int32_t id = -1;
      if (!robot.getIdByBin(bin.first, id) || id < 0) continue;
      sets.defect.insert(static_cast<uint32_t>(id));
      QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "A Bin", bin.first, id);
    }
  }
  if (!completeGraph(robot, *agent.graph, own, context)) return false;
  QLM_LOG_FN(debug, kInitFunction, kTag, robot.name, "Init Agent And Map Completely", agent.safetyDistance);
  return true;
}

// The collected flags on every agent's graph (all get the same).
void setFlags(const DispatchSite& dispatcher, MapfContext& context, const PointSets& sets) {
  struct Flag {
    const std::set<uint32_t>* ids;
    void (*set)(PointGraph&, std::size_t);
    const char* text;
  };
  // Pairs each set with its setter so one loop handles all four. Because the index space is
  // shared, an id collected from one robot is valid in every graph, even where the point is only a
  // placeholder.
  const Flag flags[] = {{&sets.defect, set_defect, "Set Defect ID"},
                        {&sets.fluent, set_fluent, "Set Fluent Park ID"},
                        {&sets.leaves, set_leaves, "Set Leaves ID"},
                        {&sets.switpt, set_switpt, "Set Switpt ID"}};
  for (std::size_t i = 0; i < context.agents.size(); ++i) {
    PointGraph& graph = *context.graphs[i];
    const std::string& robot = context.robotOfAgent[i];
    for (const Flag& flag : flags) {
      for (uint32_t id : *flag.ids) {
        flag.set(graph, pointIndex(id, kMissFlagPoint));
        QLM_LOG_FN(debug, kInitFunction, kTag, robot, flag.text, pointName(id, kMissName));
      }
    }
    // Skips only the dead-end search; the collected flags are already set at this point.
    if (!dispatcher.MAPF_FinalPoint.get()) continue;
    // Dead ends: one link out, to a point that links back.
    for (std::size_t j = 0; j < graph.size(); ++j) {
      // Judged on each robot's own links, so unlike the collected flags the result can differ
      // between graphs. A point A whose sole link goes to B is a leaf if B links back to A; after
      // a one-way link to B it is not.
      if (graph.links[j].size() != 1) continue;
      const std::size_t k = graph.links[j].begin()->first;
      if (!have(graph, k, j)) continue;
      set_leaves(graph, j);
      QLM_LOG_FN(debug, kInitFunction, kTag, robot, "Set Leaves ID", context.points[j].name);
    }
  }
}

// The robot's current path (sent, then planned but unsent) as point ids.
std::vector<int32_t> currentPath(Robot& robot) {
  std::vector<int32_t> constant;
  std::vector<int32_t> floating;
  // The sent part comes first, so front() is the start of the path and back() is the last point
  // planned so far.
  robot.taskDispatcher.getPath(constant, floating);
  constant.insert(constant.end(), floating.begin(), floating.end());
  return constant;
}

// The block location's point id (bin, label, landmark); -1 when none.
int32_t resolveLocation(const Robot& robot, const std::string& location) {
  int32_t id = -1;
  // The first kind of name that matches wins. Callers treat a negative id as unresolved.
  if (robot.getIdByBin(location, id) || robot.getIdByLabel(location, id) || robot.getIdByLm(location, id)) return id;
  return -1;
}

// Takes over the block of the robot's active order, or ends a finished
// movable-park or testing block.
void updateBlock(DispatchSite& dispatcher, Robot& robot, const RobotOrder& order, std::size_t i, uint32_t near,
                 MapfContext& context) {
  if (order.currentBlockIndex < 0 || static_cast<std::size_t>(order.currentBlockIndex) >= order.blockIdList.size()) {
    return;
  }
  const std::string& blockId = order.blockIdList[static_cast<std::size_t>(order.currentBlockIndex)];
  const auto block = order.blocks.find(blockId);
  if (block == order.blocks.end()) throw LookupMiss(kMissBlock);
  const std::string key = "order:" + order.id + ", block:" + blockId;
  // The key joins order and block id, so a block is taken over once and later updates leave its
  // progress alone. Two blocks with the same location still count as different tasks.
  const bool fresh = key != context.tasks[i].key;
  const std::string& location = block->second.location;
  const uint64_t none = context.points.size();
  AgentTask& task = context.tasks[i];
  const int32_t id = resolveLocation(robot, location);
  auto endBlock = [&](const char* text) {
    robot.terminate(order.id);
    dispatcher.m_order_manager.terminate(order.id, true);
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, text);
  };
  if (id >= 0) {
    if (fresh) {
      task = AgentTask{key, static_cast<int64_t>(pointIndex(static_cast<uint32_t>(id), kMissBlockPoint)),
                       AgentTask::TASK_NEW};
      robot.resetTask();
      QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "New Block");
    }
  } else if (location == kMapfMovableTarget) {
    if (fresh) {
      // The target stays at the "no point" value while the state is TASK_NEW, so the agent is
      // active without a destination yet.
      task = AgentTask{key, static_cast<int64_t>(none), AgentTask::TASK_NEW};
      robot.resetTask();
      QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "MAPF Movable Target");
    } else if (task.state == AgentTask::TASK_NONE) {
      endBlock("Movable Park Termination");
    }
  } else if (location == kTestingTarget) {
    if (fresh) {
      Lcg random;
      // The generator is created anew for each testing block, so with a configured seed and an
      // unchanged point count every such block draws the same point.
      if (context.options.seed) {
        random.seed(*context.options.seed);
      } else {
        random.reseed();
      }
      // The remainder keeps the index below the point count. The count cannot be zero here,
      // because the caller has already looked up the near point.
      task = AgentTask{key, static_cast<int64_t>(random.step() % none), AgentTask::TASK_NEW};
      robot.resetTask();
      QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "MAPF Testing Target");
    } else if (task.state == AgentTask::TASK_NONE) {
      endBlock("MAPF Testing Termination");
    }
  } else if (location == SELF_POSITION && fresh) {
    task = AgentTask{key, static_cast<int64_t>(pointIndex(near, kMissNear)), AgentTask::TASK_NEW};
    robot.resetTask();
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "New Block (SELF_POSITION TASK)");
  }
  QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Block Details", location, id, blockId, order.id, key);
}

// When the robot's next order is not its current one, the block it works
// on is released.
void releaseOnNextOrder(const DispatchSite& dispatcher, const Robot& robot, const RobotOrder* order, std::size_t i,
                        MapfContext& context) {
  // Acts only when another order is waiting and the task has a real target; a movable task that
  // has no point yet is therefore left running.
  AgentTask& task = context.tasks[i];
  const bool other = robot.getNextOrderId() != robot.getCurOrderId();
  if (!other || task.target == static_cast<int64_t>(context.points.size())) {
    context.idleCycles[i] = 0;
    return;
  }
  const ChargeType kind = order ? order->type : ChargeType::NONE;
  // The idle count is reset for a missing order and for ordinary types. For PARK and CHARGENEED it
  // is reset only with AutoCharge on, and for CHARGEONLY it keeps its value.
  if (kind == ChargeType::PARK || kind == ChargeType::CHARGENEED) {
    if (dispatcher.AutoCharge.get()) context.idleCycles[i] = 0;
  } else if (kind != ChargeType::CHARGEONLY) {
    context.idleCycles[i] = 0;
  }
  // TASK_FINISHING rather than TASK_NONE, so updateAgent still hands the current target to the
  // planner in this cycle.
  if (task.state != AgentTask::TASK_NONE) task.state = AgentTask::TASK_FINISHING;
  QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Release Auto Order Forcely", task.state,
             static_cast<uint32_t>(kind), task.key);
}

// A path that no longer starts where the robot stands is dropped.
void recoverPath(Robot& robot, std::size_t i, MapfContext& context) {
  // The path is kept if the start point lies anywhere on it or links directly to its first point.
  // For the path 7, 8, 9, a robot at 8 keeps it, one at 6 keeps it if 6 links to 7, and one at 5
  // without such a link loses it.
  Agent& agent = context.agents[i];
  const std::vector<int32_t> path = currentPath(robot);
  if (agent.start >= context.points.size() || path.empty()) return;
  const uint32_t startId = context.points[agent.start].id;
  for (int32_t id : path) {
    if (id >= 0 && static_cast<uint32_t>(id) == startId) return;
  }
  if (have(*agent.graph, agent.start, pointIndex(static_cast<uint32_t>(path.front()), kMissPathPoint))) return;
  std::string names;
  for (std::size_t k = 0; k < path.size(); ++k) {
    names += (k ? "|" : "") + pointName(static_cast<uint32_t>(path[k]), kMissName);
  }
  QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Automatic Recovery 1", context.points[agent.start].name,
             names);
  agent.target = context.points.size();
  // Replacing the task also discards its key, so the next update sees the same block as fresh and
  // assigns it again.
  context.tasks[i] = AgentTask{};
  robot.resetTask();
  QLM_LOG_FN(error, kLocationFunction, kTag, robot.name, "Automatic Recovery");
}

// One robot's agent for the coming run.
void updateAgent(DispatchSite& dispatcher, Robot& robot, std::size_t i, MapfContext& context) {
  Agent& agent = context.agents[i];
  const uint64_t none = context.points.size();
  // Stays false on the early returns below, and becomes true only once the start and the task are
  // settled.
  agent.ready = false;
  if (robot.topoPositions.empty() || robot.dispatchable == kIgnored) {
    robot.mapfUnfinished = true;
    agent.start = none;
    agent.target = none;
    // Forgetting the task here means its block is taken as new once the robot has a position again
    // and is no longer ignored.
    context.tasks[i] = AgentTask{};
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "FREE!!!");
    return;
  }
  uint32_t near = 0;
  uint32_t far = 0;
  MAPF_ROBOT_POSITION(&dispatcher, robot.name, near, far);
  agent.start = pointIndex(near, kMissNear);
  agent.target = none;
  // Only the start is reported. The task is kept, so a block that is still current when control
  // returns continues instead of starting over.
  if (!robot.underControl) {
    robot.mapfUnfinished = true;
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Losing Control", pointName(near, kMissNear));
    return;
  }

  const std::string orderId = robot.getCurOrderId();
  RobotOrder* order = dispatcher.m_order_manager.getOrder(orderId);
  const bool active =
      order && robot.dispatchState != ORDERSTATE::FINISHED && robot.dispatchState != ORDERSTATE::STOPPED;
  if (!active) {
    context.tasks[i] = AgentTask{};
    agent.target = none;
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Has No Order", static_cast<int32_t>(robot.dispatchState),
               context.idleCycles[i], orderId);
    // Counts the consecutive updates without an active order; releaseOnNextOrder resets it while
    // an order is active.
    ++context.idleCycles[i];
  } else {
    updateBlock(dispatcher, robot, *order, i, near, context);
    order = dispatcher.m_order_manager.getOrder(orderId);  // a terminated order may be gone
    releaseOnNextOrder(dispatcher, robot, order, i, context);
  }

  AgentTask& task = context.tasks[i];
  if (task.state != AgentTask::TASK_NONE) {
    robot.mapfUnfinished = true;
    agent.ready = true;
    agent.target = static_cast<uint64_t>(task.target);
    const std::string targetName = agent.target < none ? context.points[agent.target].name : "None";
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Running State", task.state, targetName, agent.target);
  } else {
    QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Leisure State", robot.isCharging(),
               robot.getNextOrderId(), orderId);
    // An idle agent is ready as well. Its start is known and its target is still the "no point"
    // value set above.
    agent.ready = true;
  }
  // Has to come last, since it compares the path with the new start and may override the target
  // and task chosen above.
  recoverPath(robot, i, context);
  QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Location", pointName(near, kMissNear),
             pointName(far, kMissFar), robot.mapfUnfinished, agent.ready, agent.start, agent.target);
  QLM_LOG_FN(debug, kLocationFunction, kTag, robot.name, "Task Details", context.tasks[i].state,
             context.tasks[i].target, context.tasks[i].key);
}

}  // namespace

// The text is just the place number, so a failed near-point look-up reads "131" and leads back to
// the constant naming it.
LookupMiss::LookupMiss(uint64_t place) : place_(place), text_(std::to_string(place)) {}

MapfContext& MapfContext::instance() {
  static MapfContext* context = new MapfContext();  // used until the process ends
  return *context;
}

// Reads the singleton rather than a passed context, so it works only after numberPoints has filled
// the map. An unknown id throws with the caller's place number instead of returning a "no point"
// index.
uint64_t pointIndex(uint32_t pointId, uint64_t place) {
  const MapfContext& context = MapfContext::instance();
  const auto found = context.indexOfPoint.find(pointId);
  if (found == context.indexOfPoint.end()) throw LookupMiss(place);
  return found->second;
}

// The reference points into the context and is valid until MAPF_CLEAR empties the names.
const std::string& pointName(uint32_t pointId, uint64_t place) {
  const MapfContext& context = MapfContext::instance();
  const auto found = context.nameOfPoint.find(pointId);
  if (found == context.nameOfPoint.end()) throw LookupMiss(place);
  return found->second;
}

void MAPF_INITIALIZATION(DispatchSite* dispatcher) {
  if (!dispatcher->m_mapf_init_pending) return;
  MAPF_CLEAR();
  MapfContext& context = MapfContext::instance();
  QLM_LOG_FN(debug, kInitFunction, kTag, "Initialization", kVersion);
  if (dispatcher->m_robots.empty()) {
    QLM_LOG_FN(debug, kInitFunction, kTag, "Find No Agvs", "Will Do Nothing");
    // An empty site counts as initialised, so robots added later need the pending flag set again
    // before they get agents.
    dispatcher->m_mapf_init_pending = false;
    return;
  }
  const std::size_t n = dispatcher->m_robots.size();
  context.agents.assign(n, Agent{});
  context.graphs.assign(n, nullptr);
  context.tasks.assign(n, AgentTask{});
  context.idleCycles.assign(n, 0);
  numberPoints(*dispatcher, context);

  // Every robot's block-group points count: the sets are emptied once and
  // take the union over the robots.
  for (const auto& group : dispatcher->m_topology.blockGroups) context.blockGroupPoints[group.first].clear();
  PointSets sets;
  std::size_t i = 0;
  for (auto& entry : dispatcher->m_robots) {
    // Returning leaves the pending flag set, so the next call clears the context and starts over,
    // and the location update refuses to run until then.
    if (!buildAgent(*dispatcher, entry.second, i++, context, sets)) return;
  }
  // Has to wait for the last robot, because each robot may add points that must be flagged on the
  // graphs built before it.
  setFlags(*dispatcher, context, sets);
  dispatcher->m_mapf_init_pending = false;
}

void MAPF_AGENT_LOCATION(DispatchSite* dispatcher) {
  MapfContext& context = MapfContext::instance();
  context.updateStarted = std::chrono::steady_clock::now();
  QLM_LOG_FN(debug, kLocationFunction, kTag, "Start", kVersion);
  if (dispatcher->m_mapf_init_pending) {
    QLM_LOG_FN(error, kLocationFunction, kTag, "Invalid Union Map Data");
    return;
  }
  if (dispatcher->MAPF_MovablePark.get()) {
    QLM_LOG_FN(debug, kLocationFunction, kTag, "Movable Park is on, AGVS will move when necessary");
  }
  std::size_t i = 0;
  for (auto& entry : dispatcher->m_robots) {
    // Stops when robots have been added since initialisation, before an agent that does not exist
    // is accessed.
    if (i >= context.agents.size()) throw LookupMiss(kMissRobot);
    updateAgent(*dispatcher, entry.second, i++, context);
  }
  // Set only after every agent has been updated; an exception on the way leaves both flags as they
  // were.
  context.ready = true;
  dispatcher->m_mapf_not_ready = false;
}

void MAPF_CLEAR() {
  MapfContext& context = MapfContext::instance();
  context.ready = false;
  // The options survive the clearing, and the optimiser is rebuilt from them.
  context.optimiser = GeneticWorkspace(context.options);
  context.agents.clear();
  context.graphs.clear();
  context.tasks.clear();
  context.points.clear();
  context.idleCycles.clear();
  context.indexOfPoint.clear();
  context.nameOfPoint.clear();
  context.robotOfAgent.clear();
  context.agentOfRobot.clear();
  context.blockGroupPoints.clear();
  context.failedRobots = std::ostringstream();
  context.blockedRobots = std::ostringstream();
  context.budgetReserve = kFirstReserve;
}

// A robot can lie on several edges at once. The first edge that touches the end of its current
// path is chosen, or the first edge of all if there is no path; if none touches it, the last one
// is used. Without any entries, near and far are left unchanged.
void MAPF_ROBOT_POSITION(DispatchSite* dispatcher, const std::string& robotName, uint32_t& near, uint32_t& far) {
  const auto found = dispatcher->m_robots.find(robotName);
  if (found == dispatcher->m_robots.end()) throw LookupMiss(kMissRobot);
  Robot& robot = found->second;
  const std::vector<int32_t> path = currentPath(robot);
  const auto& entries = robot.topoPositions;
  auto ends = [&](const qlm::algorithm::TopoPos& pos) {
    // Near is the closer end of the edge. On the edge from 4 to 5, 0.7 gives near 5 and far 4,
    // while exactly 0.5 still gives near 4.
    const bool toTarget = pos.percentage > 0.5;
    near = static_cast<uint32_t>(toTarget ? pos.targetId : pos.sourceId);
    far = static_cast<uint32_t>(toTarget ? pos.sourceId : pos.targetId);
  };
  for (const auto& pos : entries) {
    ends(pos);
    if (path.empty() || static_cast<int32_t>(near) == path.back() || static_cast<int32_t>(far) == path.back()) {
      QLM_LOG_FN(debug, kPositionFunction, kTag, robotName, "RobotPos", near, far, entries.size());
      return;
    }
  }
  if (!entries.empty()) ends(entries.back());
}

// Occupying one point claims every member of each group containing it, overwriting an earlier
// holder. With a group of 3, 4 and 5, agent 2 at point 4 takes all three. Other groups that
// contain only 3 or 5 are not followed, and a point in no group changes nothing.
void markBlockGroups(std::unordered_map<uint32_t, uint64_t>& occupancy, uint32_t pointId, uint64_t agent) {
  for (const auto& group : MapfContext::instance().blockGroupPoints) {
    if (!group.second.count(pointId)) continue;
    for (uint32_t member : group.second) occupancy[member] = agent;
  }
}

// Hands out one shared, modifiable instance, created on the first call, so a change made through
// the reference is seen by later callers.
PlannerSteps& plannerSteps() {
  static PlannerSteps steps;
  return steps;
}

}  // namespace mapf
