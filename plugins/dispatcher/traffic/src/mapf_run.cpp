// The multi-agent planning run of a dispatch pass: it reports the last
// run's failures, starts every agent where its robot's current path ends,
// runs the optimiser, accepts the solution step by step while keeping the
// robots apart, and hands the accepted paths to the robots' task
// dispatchers, moving the agents' tasks on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dispatcher_errors.h"
#include "traffic/dispatch_site.h"
#include "traffic/mapf_steps.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"

namespace mapf {

namespace {

const char* const kTag = "MAPF";
const char* const kFunction = "mapf::MAPF_MULTIPATH_PLAN";

const char* const kFailedText = "Failed to Plan Path By MAPF.";
const char* const kBlockedText = "Is Blocked (From MAPF)";

// Numbers of the look-ups (LookupMiss::place()).
constexpr uint64_t kMissName = 201;
constexpr uint64_t kMissPathIndex = 202;
constexpr uint64_t kMissSolutionIndex = 203;
constexpr uint64_t kMissJoinIndex = 204;
constexpr uint64_t kMissAcceptInput = 205;

// A plan scores at most this when it is valid.
constexpr double kValidCost = 1e8;
// The path in front of a robot that is long enough (metres).
constexpr double kPrePathLimit = 8.0;
// Keeping apart at end points (metres).
constexpr double kLeavesRadius = 0.2;
// Straight distances this much beyond a radius settle a comparison that
// sums of link costs would make, whatever their rounding.
constexpr double kRoundingMargin = 1e-9;
// A last step to the target shorter than this is left to the next run.
constexpr double kInterceptLength = 5.0;
// A robot this close to its near point needs no lead-in from the far one.
constexpr double kAtPoint = 0.15;
constexpr double kNoJoin = 1e9;
// Fewer points than this in hand: the robot gets the next piece.
constexpr std::size_t kRefillBelow = 4;
// The most of the time limit kept back for the work after the optimiser.
constexpr double kMostReserved = 0.25;
// Idle passes after which a robot in the way gets a movable park order.
constexpr uint64_t kIdleBeforePark = 3;
// No agent.
constexpr uint64_t kNobody = static_cast<uint64_t>(-1);

// One agent's data in this run.
struct AgentRun {
  std::vector<int32_t> constant;   // sent to the robot
  std::vector<int32_t> full;       // sent, then planned but unsent
  std::vector<uint32_t> solution;  // the optimiser's path (point ids)
  std::vector<uint32_t> accepted;  // the part handed over
  double prePath = 0.0;            // length of the path in front of the robot
  bool done = false;
  bool behind = false;             // waits behind a robot standing at its start
  // What stopped the acceptance of the agent's path: the agent whose
  // point it met or came too near (kNobody: none, or the agent itself),
  // and the block group through which that agent reserved the point.
  uint64_t heldBy = kNobody;
  std::string heldGroup;
};

using Occupancy = std::unordered_map<uint32_t, uint64_t>;

std::string joinNames(const std::vector<uint32_t>& ids) {
  std::string out;
  for (std::size_t k = 0; k < ids.size(); ++k) out += (k ? "|" : "") + pointName(ids[k], kMissName);
  return out;
}

std::vector<uint32_t> asIds(const std::vector<int32_t>& path) {
  return std::vector<uint32_t>(path.begin(), path.end());
}

bool ignored(const Robot& robot) { return robot.dispatchable == kIgnored; }

// Raises `code` with the collected names and `text`, or clears it when
// nobody was named; the collection starts anew.
void reportNames(std::ostringstream& names, uint16_t code, const char* text) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  const std::string collected = names.str();
  if (!collected.empty()) {
    if (!codes->errorExists(code)) codes->setError(code, collected + text);
  } else if (codes->errorExists(code)) {
    codes->clearError(code);
  }
  names = std::ostringstream();
}

// A* lengths of this run, remembered: acceptance asks the same pairs for
// every step.
class Lengths {
 public:
  // True when no path of the graph is shorter than the straight distance
  // between its ends (every link costs at least the distance it spans), so
  // that a straight distance of at least r rules out a path shorter than r.
  bool straightIsLowerBound(const PointGraph& graph) {
    const auto found = lowerBound_.find(&graph);
    if (found != lowerBound_.end()) return found->second;
    bool holds = true;
    for (std::size_t i = 0; i < graph.size() && holds; ++i) {
      for (const auto& out : graph.links[i]) {
        if (out.second < dist(graph, i, out.first)) {
          holds = false;
          break;
        }
      }
    }
    lowerBound_.emplace(&graph, holds);
    return holds;
  }

  double operator()(std::size_t agent, const PointGraph& graph, std::size_t from, std::size_t to, bool removed) {
    const auto key = std::make_tuple(agent, from, to, removed);
    const auto found = known_.find(key);
    if (found != known_.end()) return found->second;
    const double length = astar_length(graph, from, to, removed);
    known_.emplace(key, length);
    return length;
  }

 private:
  std::map<std::tuple<std::size_t, std::size_t, std::size_t, bool>, double> known_;
  std::map<const PointGraph*, bool> lowerBound_;
};

// True when the robot drives into point `p` (it stands on an edge ending
// there, past its middle) and is not at it yet.
// `pi` is the point's index, `p` its id.
bool approaches(const Robot& robot, const PointGraph& graph, uint64_t pi, uint32_t p) {
  if (std::hypot(robot.x - getx(graph, pi), robot.y - gety(graph, pi)) <= kAtPoint) return false;
  return std::any_of(robot.topoPositions.begin(), robot.topoPositions.end(), [&](const qlm::algorithm::TopoPos& pos) {
    return pos.targetId >= 0 && static_cast<uint32_t>(pos.targetId) == p && pos.percentage > 0.5;
  });
}

// Two agents start at one point when a robot without a path is located at
// the point it drives into while another robot stands there. Planned from
// there in any order, the one driving in could be handed the way on first:
// it would stop behind the other and hold the way the other then waits
// for. The agent standing there; kNobody when there is none.
uint64_t standingAtStart(const MapfContext& context, const std::vector<const Robot*>& robots,
                         const std::vector<AgentRun>& runs, std::size_t i) {
  const Agent& agent = context.agents[i];
  const std::size_t none = context.points.size();
  if (!runs[i].full.empty() || !agent.ready || !agent.graph || agent.start >= none) return kNobody;
  const uint64_t pi = agent.start;
  const uint32_t p = context.points[pi].id;
  if (!approaches(*robots[i], *agent.graph, pi, p)) return kNobody;
  for (std::size_t j = 0; j < context.agents.size(); ++j) {
    if (j == i || context.agents[j].start != pi || ignored(*robots[j])) continue;
    const Robot& other = *robots[j];
    if (std::hypot(other.x - getx(*agent.graph, pi), other.y - gety(*agent.graph, pi)) <= kAtPoint) return j;
  }
  return kNobody;
}

// The agents' start where their robots' current paths end.
void prepare(DispatchSite& dispatcher, MapfContext& context, std::vector<AgentRun>& runs) {
  std::size_t i = 0;
  for (auto& entry : dispatcher.m_robots) {
    Robot& robot = entry.second;
    Agent& agent = context.agents[i];
    AgentRun& run = runs[i++];
    if (ignored(robot)) continue;
    std::vector<int32_t> floating;
    robot.taskDispatcher.getPath(run.constant, floating);
    run.full = run.constant;
    run.full.insert(run.full.end(), floating.begin(), floating.end());
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Const Path", joinNames(asIds(run.constant)));
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Float Path", joinNames(asIds(run.full)));
    if (!run.full.empty()) {
      const auto last = static_cast<uint32_t>(run.full.back());
      agent.start = pointIndex(last, kMissPathIndex);
      QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Pre-Solve", agent.start, pointName(last, kMissName));
    }
    agent.physicalCollision = dispatcher.MAPF_PhysicalCollision.get();
    agent.vision = static_cast<double>(dispatcher.MAPF_Vision.get());
  }
  // A robot driving into the point another one stands on waits for it: the
  // optimiser plans it standing, and it is handed nothing in this run.
  std::vector<const Robot*> robots;
  for (const auto& entry : dispatcher.m_robots) robots.push_back(&entry.second);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const uint64_t standing = standingAtStart(context, robots, runs, k);
    if (standing == kNobody) continue;
    runs[k].behind = true;
    runs[k].heldBy = standing;
    QLM_LOG_FN(debug, kFunction, kTag, robots[k]->name, "Behind Robot At Start",
               context.points[context.agents[k].start].name,
               context.robotOfAgent.count(standing) ? context.robotOfAgent.at(standing) : std::string());
  }
}

// The agents as the optimiser plans them: one that waits behind a robot at
// its start stays where it is.
std::vector<Agent> plannedAgents(const MapfContext& context, const std::vector<AgentRun>& runs) {
  std::vector<Agent> planned = context.agents;
  for (std::size_t k = 0; k < runs.size() && k < planned.size(); ++k) {
    if (runs[k].behind) planned[k].ready = false;
  }
  return planned;
}

// The optimiser's paths as point ids, each cut at the first "no point".
void readSolution(DispatchSite& dispatcher, MapfContext& context, std::vector<AgentRun>& runs) {
  std::size_t i = 0;
  for (auto& entry : dispatcher.m_robots) {
    AgentRun& run = runs[i];
    const std::size_t count = context.agents[i].graph ? context.agents[i].graph->size() : 0;
    if (i < context.optimiser.paths.size()) {
      for (std::size_t index : context.optimiser.paths[i]) {
        if (index >= count) break;
        run.solution.push_back(context.points[index].id);
      }
    }
    ++i;
    QLM_LOG_FN(debug, kFunction, kTag, entry.first, "Multi Path", joinNames(run.solution));
  }
}

void occupy(Occupancy& occupied, Occupancy& reserved, uint32_t id, uint64_t agent) {
  markBlockGroups(reserved, id, agent);
  occupied[id] = agent;
}

// Stage A: what the robots hold; returns the longest solution.
std::size_t markOccupied(DispatchSite& dispatcher, MapfContext& context, const std::vector<Agent>& located,
                         std::vector<AgentRun>& runs, Occupancy& occupied, Occupancy& reserved) {
  const std::size_t none = context.points.size();
  std::size_t longest = 0;
  std::size_t i = 0;
  for (auto& entry : dispatcher.m_robots) {
    const std::size_t a = i++;
    if (ignored(entry.second)) continue;
    const Agent& agent = context.agents[a];
    AgentRun& run = runs[a];
    if (agent.start < none) occupy(occupied, reserved, context.points[agent.start].id, a);
    if (located[a].start < none) occupy(occupied, reserved, context.points[located[a].start].id, a);
    for (int32_t id : run.full) occupy(occupied, reserved, static_cast<uint32_t>(id), a);
    if (!run.full.empty() && located[a].start < none) {
      const uint64_t last = pointIndex(static_cast<uint32_t>(run.full.back()), kMissPathIndex);
      run.prePath = astar_length(*agent.graph, located[a].start, last, false);
      QLM_LOG_FN(debug, kFunction, kTag, entry.first, "Pre Path Length", run.prePath);
    }
    longest = std::max(longest, run.solution.size());
  }
  std::vector<uint32_t> ids;
  for (const auto& held : occupied) ids.push_back(held.first);
  QLM_LOG_FN(debug, kFunction, kTag, "Occupied Points", joinNames(ids));
  return longest;
}

// True when agent a at point p keeps far enough from every point another
// agent holds.
bool keepsApart(const MapfContext& context, std::size_t a, uint32_t p, const Occupancy& occupied, Lengths& lengths,
                const std::string& robot, uint64_t& nearest) {
  const Agent& agent = context.agents[a];
  const PointGraph& graph = *agent.graph;
  const uint64_t pi = pointIndex(p, kMissSolutionIndex);
  for (const auto& held : occupied) {
    if (held.second == a) continue;
    const uint64_t qi = pointIndex(held.first, kMissSolutionIndex);
    const Agent& other = context.agents[held.second];
    const double r = is_leaves(graph, pi) || is_leaves(graph, qi)
                         ? kLeavesRadius
                         : std::max(agent.safetyDistance, other.safetyDistance);
    double d;
    if (agent.physicalCollision) {
      d = dist(graph, pi, qi);
    } else if (dist(graph, pi, qi) >= r * (1.0 + kRoundingMargin) && lengths.straightIsLowerBound(graph)) {
      continue;  // no path between them is shorter than r: the searches would say the same
    } else {
      d = std::min(lengths(a, graph, pi, qi, true), lengths(a, graph, qi, pi, true));
    }
    if (d < r) {
      QLM_LOG_FN(debug, kFunction, kTag, robot, "Need To Abort", pointName(p, kMissName),
                 pointName(held.first, kMissName), d, r);
      nearest = held.second;
      return false;
    }
  }
  return true;
}

// The smallest-named block group that holds point `p`; "" when none does.
std::string groupOfPoint(const MapfContext& context, uint32_t p) {
  std::string name;
  for (const auto& group : context.blockGroupPoints) {
    if (group.second.count(p) && (name.empty() || group.first < name)) name = group.first;
  }
  return name;
}

// Agent i may not take point p: remembers the other agent that holds it,
// or that reserved it through a block group.
void noteHolder(const MapfContext& context, std::size_t i, uint32_t p, const Occupancy& occupied,
                const Occupancy& reserved, AgentRun& run) {
  const auto holder = occupied.find(p);
  if (holder != occupied.end() && holder->second != i) {
    run.heldBy = holder->second;
    return;
  }
  const auto reservation = reserved.find(p);
  if (reservation != reserved.end() && reservation->second != i) {
    run.heldBy = reservation->second;
    run.heldGroup = groupOfPoint(context, p);
  }
}

bool inGroup(const MapfContext& context, uint32_t p, const std::set<std::string>* among = nullptr) {
  for (const auto& group : context.blockGroupPoints) {
    if (group.second.count(p) && (!among || among->count(group.first))) return true;
  }
  return false;
}

// Whether agent j needs one of `groups`: its solution passes one of their
// points, or it does not move (where it goes next is not known, so every
// way out of where it stands is taken to need them).
bool needsGroups(const MapfContext& context, const AgentRun& j, const std::set<std::string>& groups) {
  if (j.solution.size() < 2) return true;
  return std::any_of(j.solution.begin(), j.solution.end(),
                     [&](uint32_t q) { return inGroup(context, q, &groups); });
}

// Agent i's solution enters, at step t, a block group it holds no point of.
// The groups that follow on its way with no point outside every group
// between them are taken together: when a later one is reserved by an
// agent that needs one of the earlier ones, taking the first would shut
// both in, so the agent stops before the chain (remembering who holds it).
bool refuseChain(const MapfContext& context, std::size_t i, std::size_t t, std::vector<AgentRun>& runs,
                 const Occupancy& reserved, const std::string& robot) {
  AgentRun& run = runs[i];
  const std::vector<uint32_t>& m = run.solution;
  const auto own = reserved.find(m[t]);
  if (own != reserved.end() && own->second == i) return false;
  std::set<std::string> chain;
  for (std::size_t k = t; k < m.size(); ++k) {
    const uint32_t q = m[k];
    std::set<std::string> groups;
    for (const auto& group : context.blockGroupPoints) {
      if (group.second.count(q)) groups.insert(group.first);
    }
    if (groups.empty()) return false;  // a place to stop after the chain
    const auto holder = reserved.find(q);
    if (holder != reserved.end() && holder->second != i && !chain.empty() && holder->second < runs.size() &&
        needsGroups(context, runs[holder->second], chain)) {
      run.heldBy = holder->second;
      run.heldGroup = groupOfPoint(context, q);
      QLM_LOG_FN(debug, kFunction, kTag, robot, "Chain Refused", pointName(m[t], kMissName), run.heldGroup,
                 context.robotOfAgent.count(run.heldBy) ? context.robotOfAgent.at(run.heldBy) : std::string());
      return true;
    }
    chain.insert(groups.begin(), groups.end());
  }
  return false;
}

// The optimiser lets agent i wait where it stands first: it waits for the
// first robot that stands on, holds or reserved a later point of its way.
void noteWaitingFor(const MapfContext& context, std::size_t i, const Occupancy& occupied, const Occupancy& reserved,
                    AgentRun& run) {
  const std::vector<uint32_t>& m = run.solution;
  for (std::size_t k = 1; k < m.size() && run.heldBy == kNobody; ++k) {
    if (m[k] != m[0]) noteHolder(context, i, m[k], occupied, reserved, run);
  }
}

// Stage B: the solutions walked in lock step.
void lockStep(DispatchSite& dispatcher, MapfContext& context, std::vector<AgentRun>& runs, std::size_t longest,
              Occupancy& occupied, Occupancy& reserved) {
  Lengths lengths;
  for (std::size_t t = 0; t < longest; ++t) {
    std::size_t a = 0;
    for (auto& entry : dispatcher.m_robots) {
      const std::size_t i = a++;
      AgentRun& run = runs[i];
      const Agent& agent = context.agents[i];
      if (!agent.ready || run.behind || run.done) continue;
      const std::size_t k = std::max<std::size_t>(t, 1);
      const auto& m = run.solution;
      if (t == 0 && m.size() > 1 && m[0] == m[1]) noteWaitingFor(context, i, occupied, reserved, run);
      if (!(m.size() > k && m[0] != m[1] && run.prePath <= kPrePathLimit)) continue;
      const uint32_t p = m[t];
      const auto reservation = reserved.find(p);
      const bool free = (!occupied.count(p) || t == 0) && (reservation == reserved.end() || reservation->second == i);
      if (!free) {
        noteHolder(context, i, p, occupied, reserved, run);
        run.done = true;
        continue;
      }
      if (run.accepted.size() > 1) {
        run.prePath += edge(*agent.graph, pointIndex(run.accepted.back(), kMissSolutionIndex),
                            pointIndex(p, kMissSolutionIndex));
      }
      if (t != 0 && !keepsApart(context, i, p, occupied, lengths, entry.first, run.heldBy)) {
        run.done = true;
        continue;
      }
      if (t != 0 && refuseChain(context, i, t, runs, reserved, entry.first)) {
        run.done = true;
        continue;
      }
      occupy(occupied, reserved, p, i);
      run.accepted.push_back(p);
      if (agent.target < context.points.size() && agent.target == pointIndex(p, kMissSolutionIndex)) {
        run.done = true;
        QLM_LOG_FN(debug, kFunction, kTag, entry.first, "Arrived DST", pointName(p, kMissName));
      }
    }
    if (std::all_of(runs.begin(), runs.end(), [](const AgentRun& r) { return r.done; })) break;
  }
}

// Stage C: a last step onto the target that is short is left to the next
// run, so the robot does not stop one link short of it.
void intercept(DispatchSite& dispatcher, MapfContext& context, std::vector<AgentRun>& runs) {
  const std::size_t none = context.points.size();
  std::size_t i = 0;
  for (auto& entry : dispatcher.m_robots) {
    AgentRun& run = runs[i];
    const Agent& agent = context.agents[i++];
    const auto& f = run.accepted;
    if (f.size() <= 1 || f.size() >= run.solution.size() || !agent.graph || agent.start >= none ||
        agent.target >= none) {
      continue;
    }
    const uint64_t a = pointIndex(f.back(), kMissSolutionIndex);
    const uint64_t b = pointIndex(run.solution[f.size()], kMissSolutionIndex);
    const double cost = edge(*agent.graph, a, b);
    if (b != agent.target || !(cost < kInterceptLength)) continue;
    run.accepted.pop_back();
    QLM_LOG_FN(debug, kFunction, kTag, entry.first, "Intercept Planning", pointName(context.points[a].id, kMissName),
               pointName(context.points[b].id, kMissName), cost);
  }
}

// Stages A to C: the accepted paths of the solution.
void accept(DispatchSite& dispatcher, MapfContext& context, const std::vector<Agent>& located,
            std::vector<AgentRun>& runs) {
  Occupancy occupied;
  Occupancy reserved;
  const std::size_t longest = markOccupied(dispatcher, context, located, runs, occupied, reserved);
  lockStep(dispatcher, context, runs, longest, occupied, reserved);
  intercept(dispatcher, context, runs);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The optimiser's share of the pass's time limit: what the agent update
// and this run have not spent yet, less what the last run needed beyond
// its optimiser (acceptance, hand-over, the optimiser's last round), so
// that the whole run ends near the limit.
double solveBudget(const MapfContext& context, double limit) {
  return std::max(limit - secondsSince(context.updateStarted) - context.budgetReserve, 0.0);
}

struct Flags {
  bool oneStep = false;
  bool inPlace = false;
  bool running = false;
  bool movablePark = false;
};

Flags deriveFlags(DispatchSite& dispatcher, const MapfContext& context, std::size_t i, Robot& robot,
                  const AgentRun& run) {
  const std::size_t none = context.points.size();
  const Agent& agent = context.agents[i];
  const AgentTask& task = context.tasks[i];
  Flags flags;
  // A robot waiting behind another plans nothing of its own either.
  if (run.behind) return flags;
  if (task.state == AgentTask::TASK_NEW && agent.graph && agent.start < none && agent.target < none &&
      have(*agent.graph, agent.start, agent.target)) {
    const Path path = astar(*agent.graph, agent.start, agent.target, false);
    const bool othersThere = std::any_of(context.agents.begin(), context.agents.end(), [&](const Agent& other) {
      return &other != &agent && other.graph && other.start == agent.target;
    });
    flags.oneStep = path.size() == 2 && path.back() == agent.target && !othersThere;
  }
  flags.inPlace = task.state == AgentTask::TASK_NEW && agent.start == agent.target && !robot.isCharging();
  flags.running = task.state == AgentTask::TASK_RUNNING && run.accepted.size() > 1 && run.full.size() < kRefillBelow;
  flags.movablePark = task.state == AgentTask::TASK_NONE && run.solution.size() > 1 && run.full.empty() &&
                      dispatcher.MAPF_MovablePark.get() && !dispatcher.actions->schedulerHoldsOrders(robot.name) &&
                      (robot.dispatchState == ORDERSTATE::FINISHED || robot.dispatchState == ORDERSTATE::STOPPED);
  return flags;
}

// An idle robot in the way gets an order to move aside.
void addMovableParkOrder(DispatchSite& dispatcher, Robot& robot) {
  nlohmann::json result;
  dispatcher.m_order_manager.generateMovableParkOrder(result, robot.name);
  const auto body = result.find("body");
  if (body == result.end() || !body->is_object()) return;
  const auto id = body->find("id");
  if (id == body->end() || !id->is_string()) return;
  const std::string orderId = id->get<std::string>();
  dispatcher.m_order_manager.addOrder(*body, ChargeType::PARK);
  robot.setNextOrderId(orderId);
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Add Movable Park Order", orderId);
}

// The robot's position entries as (near, far) point ids with both known.
struct Ends {
  uint32_t near;
  uint32_t far;
};
std::vector<Ends> positionEnds(const Robot& robot, const MapfContext& context) {
  std::vector<Ends> out;
  for (const auto& pos : robot.topoPositions) {
    if (pos.sourceId < 0 || pos.targetId < 0) continue;
    const auto a = static_cast<uint32_t>(pos.sourceId);
    const auto b = static_cast<uint32_t>(pos.targetId);
    if (!context.indexOfPoint.count(a) || !context.indexOfPoint.count(b)) continue;
    out.push_back(pos.percentage > 0.5 ? Ends{b, a} : Ends{a, b});
  }
  return out;
}

// Joins the accepted path to the edge the robot stands on; false when no
// position entry leads onto it.
bool joinToEdge(const MapfContext& context, std::size_t i, const Robot& robot, std::vector<uint32_t>& f) {
  const PointGraph& graph = *context.agents[i].graph;
  const uint64_t first = pointIndex(f.front(), kMissJoinIndex);
  const uint64_t last = pointIndex(f.back(), kMissJoinIndex);
  double best = kNoJoin;
  const Ends* chosen = nullptr;
  const std::vector<Ends> ends = positionEnds(robot, context);
  for (const Ends& e : ends) {
    const uint64_t c = pointIndex(e.near, kMissJoinIndex);
    const uint64_t o = pointIndex(e.far, kMissJoinIndex);
    const Path path = astar(graph, c, last, false);
    const double length = path_length(graph, path);
    const bool onEdge = first == c || first == o;
    const bool leadsOn = have(graph, o, first) || (path.size() >= 2 && path[1] == o);
    if (length < best && onEdge && leadsOn) {
      best = length;
      chosen = &e;
    }
  }
  if (!chosen) return false;
  const auto& nearPoint = graph.points[pointIndex(chosen->near, kMissJoinIndex)];
  const double d = std::hypot(robot.x - nearPoint.x, robot.y - nearPoint.y);
  if (!((f.size() >= 2 && f[1] == chosen->far) || d <= kAtPoint)) {
    f.insert(f.begin(), chosen->far);
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "To Fix Path", pointName(chosen->near, kMissName),
               pointName(chosen->far, kMissName));
  }
  return true;
}

// A robot whose position does not join the path gets one edge along its
// own edge, backward first.
void repairPosition(const MapfContext& context, std::size_t i, Robot& robot, const AgentRun& run) {
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Invalid Topo Position", robot.topoPositions.size(),
             run.accepted.size());
  if (!run.full.empty()) return;
  const PointGraph& graph = *context.agents[i].graph;
  for (const Ends& e : positionEnds(robot, context)) {
    const uint64_t c = pointIndex(e.near, kMissJoinIndex);
    const uint64_t o = pointIndex(e.far, kMissJoinIndex);
    if (have(graph, o, c)) {
      robot.taskDispatcher.setPath({static_cast<int32_t>(e.far), static_cast<int32_t>(e.near)});
      QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Invalid Topo Position (Fix Backward)", e.far, e.near);
      return;
    }
    if (have(graph, c, o)) {
      robot.taskDispatcher.setPath({static_cast<int32_t>(e.near), static_cast<int32_t>(e.far)});
      QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Invalid Topo Position (Fix Forward)", e.near, e.far);
      return;
    }
  }
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Invalid Topo Position May Lead To Block");
}

// Hands the accepted path over when the robot needs more.
void handOver(MapfContext& context, std::size_t i, Robot& robot, AgentRun& run) {
  std::vector<uint32_t>& f = run.accepted;
  if (!run.full.empty()) {
    if (run.constant.empty() || static_cast<uint32_t>(run.constant.back()) != f.front() || f.size() < 2) return;
  } else if (!joinToEdge(context, i, robot, f)) {
    repairPosition(context, i, robot, run);
    return;
  }
  if (pointIndex(f.back(), kMissJoinIndex) == context.agents[i].target) {
    robot.mapfUnfinished = false;
    context.tasks[i].state = AgentTask::TASK_FINISHING;
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Block Will Finish", context.tasks[i].state);
  }
  robot.taskDispatcher.setPath(std::vector<int32_t>(f.begin(), f.end()));
}

// What the accepted path means for one robot, and its task's next state.
void dispatchRobot(DispatchSite& dispatcher, MapfContext& context, std::size_t i, Robot& robot, AgentRun& run) {
  const std::size_t none = context.points.size();
  const Agent& agent = context.agents[i];
  AgentTask& task = context.tasks[i];
  if (!robot.underControl || ignored(robot)) {
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Lossing Control!");
    return;
  }
  if (agent.graph && agent.start < none && agent.target < none && !run.behind) {
    if (run.solution.size() < 2 && run.full.empty()) context.failedRobots << robot.name << ", ";
    if (run.solution.size() > 1 && run.full.empty()) context.blockedRobots << robot.name << ", ";
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Error Msg Record", run.solution.size(), run.full.size());
  }
  const Flags flags = deriveFlags(dispatcher, context, i, robot, run);
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Original State", agent.start, agent.target, run.accepted.size(),
             run.constant.size(), run.full.size(), robot.isCharging());
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Will Set Path", joinNames(run.accepted));
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Dispatched State", flags.oneStep, flags.inPlace, flags.running,
             flags.movablePark, task.state, agent.ready, dispatcher.MAPF_MovablePark.get());

  if (task.state == AgentTask::TASK_FINISHING) task.state = AgentTask::TASK_NONE;
  if (task.state == AgentTask::TASK_NONE && !agent.ready) return;
  if ((flags.inPlace || flags.oneStep) && agent.start < none) {
    robot.mapfUnfinished = false;
    robot.mapfSelfPlan = true;
    task.state = AgentTask::TASK_NONE;
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Inplace Or Onestep Task", context.points[agent.start].name,
               flags.inPlace, flags.oneStep);
  }
  if (flags.movablePark && context.idleCycles[i] > kIdleBeforePark) addMovableParkOrder(dispatcher, robot);
  if (flags.running && !run.accepted.empty()) handOver(context, i, robot, run);

  if (task.state == AgentTask::TASK_NEW) {
    task.state = AgentTask::TASK_RUNNING;
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Block Creation", task.state);
  } else if (task.state == AgentTask::TASK_RUNNING && agent.target == none && run.full.empty() &&
             run.solution.size() < 2) {
    task.state = AgentTask::TASK_NONE;
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Movable Park Finished");
  }
  QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Dispatch Finished");
}

// Every robot that has a block to drive, holds no path and was handed
// none because the acceptance met another robot's point or block group
// waits for that robot in this pass.
void recordWaits(DispatchSite& dispatcher, const MapfContext& context, const std::vector<AgentRun>& runs) {
  std::size_t i = 0;
  for (auto& entry : dispatcher.m_robots) {
    const AgentRun& run = runs[i];
    const std::size_t a = i++;
    const Robot& robot = entry.second;
    if (run.heldBy == kNobody || run.heldBy == a || !robot.underControl || ignored(robot)) continue;
    if (context.tasks[a].state != AgentTask::TASK_RUNNING || !run.full.empty() || run.accepted.size() > 1) continue;
    const auto holder = context.robotOfAgent.find(run.heldBy);
    if (holder == context.robotOfAgent.end()) continue;
    const int32_t kind = run.heldGroup.empty() ? WaitEdge::OCCUPIED_PATH : WaitEdge::BLOCK_GROUP;
    dispatcher.m_wait_for.add({robot.name, holder->second, false, kind, run.heldGroup, ""});
    QLM_LOG_FN(debug, kFunction, kTag, robot.name, "Held By", holder->second, run.heldGroup);
  }
}

}  // namespace

std::vector<std::vector<uint32_t>> acceptSolution(DispatchSite* dispatcher, const std::vector<Agent>& located,
                                                  const std::vector<std::vector<uint32_t>>& solution,
                                                  const std::vector<std::vector<int32_t>>& held) {
  MapfContext& context = MapfContext::instance();
  const std::size_t n = context.agents.size();
  if (located.size() != n || solution.size() != n || held.size() != n || dispatcher->m_robots.size() != n) {
    throw LookupMiss(kMissAcceptInput);
  }
  std::vector<AgentRun> runs(n);
  for (std::size_t i = 0; i < n; ++i) {
    runs[i].solution = solution[i];
    runs[i].full = held[i];
    runs[i].constant = held[i];
  }
  accept(*dispatcher, context, located, runs);
  std::vector<std::vector<uint32_t>> accepted(n);
  for (std::size_t i = 0; i < n; ++i) accepted[i] = runs[i].accepted;
  return accepted;
}

void showHeldRobotsOnRings(DispatchSite* dispatcher, const std::vector<CircularWait>& rings) {
  for (const CircularWait& ring : rings) {
    for (const std::string& name : ring.robots()) {
      const auto robot = dispatcher->m_robots.find(name);
      if (robot == dispatcher->m_robots.end() || robot->second.errorMsgs.count(kRobotErrorBlocked)) continue;
      robot->second.setErrorMsg(kRobotErrorBlocked, ring.text());
    }
  }
}

void giveUpUnsentPathsOnRings(DispatchSite* dispatcher, const std::vector<CircularWait>& rings) {
  for (const CircularWait& ring : rings) {
    for (const std::string& name : ring.robots()) {
      const auto robot = dispatcher->m_robots.find(name);
      if (robot == dispatcher->m_robots.end()) continue;
      // A path whose last piece was handed over (the block ends with it)
      // stays: without it the block would read as done where it stands.
      TaskExcutor& executor = robot->second.taskExcutor;
      if (!robot->second.mapfUnfinished || !executor.m_out_list.empty() || executor.m_excutor_list.empty()) continue;
      const std::string block = executor.m_block_id;
      executor.reset();
      executor.m_block_id = block;
      QLM_LOG_FN(info, kFunction, kTag, name, "Unsent Path Given Up", ring.text());
    }
  }
}

void runOptimiser(GeneticWorkspace& optimiser, const std::vector<Agent>& agents, std::size_t steps, double timeLimit) {
  optimiser(agents, steps, timeLimit);
}

void MAPF_MULTIPATH_PLAN(DispatchSite* dispatcher) {
  if (dispatcher->m_mapf_init_pending || dispatcher->m_mapf_not_ready) return;
  MapfContext& context = MapfContext::instance();
  const std::vector<Agent> located = context.agents;
  reportNames(context.failedRobots, kErrorFailedRobots, kFailedText);
  reportNames(context.blockedRobots, kErrorBlockedRobots, kBlockedText);
  // A site without robots has nothing to plan, which is no failure.
  if (context.agents.empty() || context.agents.size() != dispatcher->m_robots.size()) {
    if (!dispatcher->m_robots.empty()) throw LookupMiss(kMissPathIndex);
    context.ready = true;
    return;
  }

  std::vector<AgentRun> runs(context.agents.size());
  prepare(*dispatcher, context, runs);
  const auto steps = static_cast<std::size_t>(std::max(dispatcher->MAPF_StepLimit.get(), 1));
  const double limit = dispatcher->MAPF_TimeLimit.get();
  const double solveLimit = solveBudget(context, limit);
  if (std::any_of(runs.begin(), runs.end(), [](const AgentRun& run) { return run.behind; })) {
    plannerSteps().solve(context.optimiser, plannedAgents(context, runs), steps, solveLimit);
  } else {
    plannerSteps().solve(context.optimiser, context.agents, steps, solveLimit);
  }
  const GeneticWorkspace& result = context.optimiser;
  QLM_LOG_FN(debug, kFunction, kTag, "SRGA", result.generations, result.bestCost, result.elapsed, result.conflicts,
             result.threadsUsed, result.lastScoreTime);
  readSolution(*dispatcher, context, runs);
  if (result.bestCost > kValidCost) {
    QLM_LOG_FN(debug, kFunction, kTag, "Invalid Solution");
    dispatcher->m_mapf_not_ready = true;
    return;
  }

  accept(*dispatcher, context, located, runs);
  std::size_t i = 0;
  for (auto& entry : dispatcher->m_robots) {
    dispatchRobot(*dispatcher, context, i, entry.second, runs[i]);
    ++i;
  }
  recordWaits(*dispatcher, context, runs);
  context.ready = true;
  dispatcher->m_mapf_not_ready = false;
  context.budgetReserve = std::min(std::max(secondsSince(context.updateStarted) - solveLimit, 0.0), limit * kMostReserved);
  QLM_LOG_FN(debug, kFunction, kTag, "Successfully");
}

}  // namespace mapf
