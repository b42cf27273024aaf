// Agent-pair rules of the planner and the key points of a population.
#include "mapf/agent_rules.h"

#include <algorithm>
#include <map>
#include <utility>

#include "geometry.h"
#include "mapf/error.h"

namespace mapf {

namespace {

// Decides which agents get planned and when two of them collide, and prepares populations from the
// agents' shortest paths. detect marks agents active through sees; scoring asks sees again before
// it tests decoded paths with conflict. derive_keypoints turns one shortest path per agent into
// point pools and also writes flags into the agents' graphs, which scoring reads later.
// seed_population then writes the start genes and hands the pools to a population, so one
// derivation can serve several populations.
constexpr int kDetectCheck = 443;
constexpr int kKeypointsCheck = 570;
// Radius around an end point (charge, park, dead end).
constexpr double kLeavesRadius = 0.2;
// A step whose reverse was taken more often than this marks its target busier.
constexpr std::size_t kBusierCount = 2;

bool hasStart(const Agent& agent) { return agent.graph && agent.start < agent.graph->size(); }

}  // namespace

bool sees(const Agent& a, const Agent& b) {
  if (!hasStart(a) || !hasStart(b)) return false;
  const PointGraph& graph = *a.graph;
  if (have(graph, a.start, b.start)) return true;
  if (is_switpt(graph, a.start) || is_switpt(*b.graph, b.start)) return true;
  // Strict comparison: a distance equal to the larger vision does not count as seen. Both starts
  // are measured on a's graph.
  return std::max(a.vision, b.vision) > dist(graph, a.start, b.start);
}

// Depends on the argument order, as only a's graph and a's physicalCollision are consulted, so
// pairConflicts asks both ways round. Both graphs must be set.
bool conflict(Worker& worker, const Agent& a, const Agent& b, std::size_t p, std::size_t q) {
  if (p == q) return true;
  // Safety distances of 0.6 and 0.8 give a radius of 0.7, but 0.2 applies as soon as either point
  // is an end point.
  const double r = is_leaves(*a.graph, p) || is_leaves(*b.graph, q)
                       ? kLeavesRadius
                       : (a.safetyDistance + b.safetyDistance) / 2.0;
  if (!detail::within(*a.graph, p, q, r)) return false;
  if (a.physicalCollision) return true;
  // Points close in space still pass when the route between them is at least r long.
  return r > orgn(worker, p, q, a.graph.get()).length;
}

void detect(Population& population, const std::vector<Agent>& agents) {
  if (agents.size() != population.agents) fail("detect", kDetectCheck);
  population.active.assign(agents.size(), false);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    for (std::size_t j = 0; j < agents.size(); ++j) {
      if (sees(agents[i], agents[j])) {
        population.active[i] = true;
        break;
      }
    }
  }
}

Path shortest_path(const Agent& agent, std::size_t pointCount) {
  if (!agent.graph || agent.start >= pointCount || agent.target >= pointCount) return Path{};
  return astar(*agent.graph, agent.start, agent.target, false);
}

KeyPointPools derive_keypoints(const std::vector<Agent>& agents, std::size_t n, const std::vector<Path>& shortest) {
  KeyPointPools pools;
  std::size_t points = 0;
  for (const Agent& agent : agents) points = std::max(points, agent.graph ? agent.graph->size() : 0);
  std::vector<char> near(points, 0);    // on a shortest path or up to two links from one
  std::vector<char> onPath(points, 0);  // on a shortest path
  // Ordered, so that the busier points come out in the same order on every run.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> stepCount;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const Agent& agent = agents[a];
    if (!agent.graph) continue;
    PointGraph& graph = *agent.graph;
    // Cleared for all agents before any flag is set below; agents may share a graph, and a later
    // clear would wipe flags already set.
    for (apoint& p : graph.points) {
      p.inpath = 0;
      p.busier = 0;
    }
    // Matches the agents for which shortest_path returns an empty path without searching.
    if (agent.start >= n || agent.target >= n) continue;
    const Path& path = shortest[a];
    for (std::size_t k = 0; k < path.size(); ++k) {
      const std::size_t p = path[k];
      onPath[p] = near[p] = 1;
      for (const auto& hop : graph.links[p]) {
        near[hop.first] = 1;
        for (const auto& second : graph.links[hop.first]) near[second.first] = 1;
      }
      if (k > 0) ++stepCount[{path[k - 1], p}];
    }
    pools.targets.push_back(agent.target);
  }
  std::vector<std::size_t> inPath;
  for (std::size_t p = 0; p < points; ++p) {
    if (near[p]) pools.keyPoints.push_back(p);
    if (onPath[p]) inPath.push_back(p);
  }
  // A step whose reverse was taken often meets traffic head-on.
  std::vector<std::size_t> busier;
  for (const auto& [step, count] : stepCount) {
    (void)count;
    const auto reverse = stepCount.find({step.second, step.first});
    // With 4->5 taken three times and 5->4 once, the entry 5->4 finds a reverse count of 3 and
    // marks point 4; 5 stays unmarked.
    if (reverse != stepCount.end() && reverse->second > kBusierCount) busier.push_back(step.second);
  }

  for (const Agent& agent : agents) {
    if (!agent.graph) continue;
    PointGraph& graph = *agent.graph;
    // Each graph gets the points of all agents' paths, so scoring can charge an agent without a
    // target for standing in another's way.
    for (std::size_t p : inPath) set_inpath(graph, p);
    for (std::size_t p : busier) set_busier(graph, p);
  }
  return pools;
}

void seed_population(const std::vector<Agent>& agents, const KeyPointPools& pools, Population& population) {
  if (agents.empty() || agents.size() != population.agents) fail("build_keypoints", kKeypointsCheck);
  const std::size_t n = population.pointCount;

  // Start genes: nobody moves; even individuals end each agent at its target.
  for (std::size_t u = 0; u < population.current.size(); ++u) {
    Individual& individual = population.current[u];
    for (std::size_t a = 0; a < individual.agents(); ++a) {
      Gene* genes = individual.row(a);
      // A gene equal to n decodes to a wait of zero steps, so it adds nothing to the path.
      std::fill(genes, genes + individual.steps(), static_cast<Gene>(n));
      if (u % 2 == 0 && individual.steps() > 0) genes[individual.steps() - 1] = agents[a].target;
    }
  }
  population.keyPoints = pools.keyPoints;
  // Appended, whereas keyPoints is replaced.
  population.targets.insert(population.targets.end(), pools.targets.begin(), pools.targets.end());
}

void build_keypoints(const std::vector<Agent>& agents, Population& population) {
  if (agents.empty() || agents.size() != population.agents) fail("build_keypoints", kKeypointsCheck);
  const std::size_t n = population.pointCount;
  std::vector<Path> shortest;
  shortest.reserve(agents.size());
  for (const Agent& agent : agents) shortest.push_back(shortest_path(agent, n));
  seed_population(agents, derive_keypoints(agents, n, shortest), population);
}

}  // namespace mapf
