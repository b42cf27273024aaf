// Rules that relate agents to each other and to the point graphs: whether
// one agent sees another, whether two placed agents conflict, which agents
// a population plans, and the key points and start genes of a population.
#pragma once

#include <cstddef>
#include <vector>

#include "mapf/agent.h"
#include "mapf/path_cache.h"
#include "mapf/population.h"

namespace mapf {

// True when both agents have a graph and a valid start and they are
// linked, one stands on a map-switch point, or they are within the larger
// vision of the two.
bool sees(const Agent& a, const Agent& b);

// True when agent a at point p and agent b at point q are too close: same
// point, or closer than the radius (0.2 at an end point, else the mean
// safety distance) both in a straight line and along the network (only
// in a straight line when a has physicalCollision).
bool conflict(Worker& worker, const Agent& a, const Agent& b, std::size_t p, std::size_t q);

// Marks the agents the population plans: those that see some agent,
// themselves included. Throws "detect" on an agent-count mismatch.
void detect(Population& population, const std::vector<Agent>& agents);

// Writes the start genes (all empty; in even individuals the last gene of
// each agent is its target), fills the key-point and target pools from
// the agents' shortest paths, and rewrites the inpath and busier flags of
// every agent's graph. Throws "build_keypoints" without agents or on an
// agent-count mismatch.
void build_keypoints(const std::vector<Agent>& agents, Population& population);

// build_keypoints in steps, so that a run searches the shortest paths once
// (and on several threads) for all its populations:
//
// The pools every population of a run draws genes from.
struct KeyPointPools {
  std::vector<std::size_t> keyPoints;  // points on and near the shortest paths, ascending
  std::vector<std::size_t> targets;    // the agents' targets in agent order
};
// The agent's shortest path (removed points avoided) when it has a graph
// and its start and target are below pointCount; empty otherwise.
Path shortest_path(const Agent& agent, std::size_t pointCount);
// The pools from the agents' shortest paths (shortest[a] for agent a);
// rewrites the inpath and busier flags of every agent's graph.
KeyPointPools derive_keypoints(const std::vector<Agent>& agents, std::size_t pointCount,
                               const std::vector<Path>& shortest);
// The start genes and the pools of a population. Throws "build_keypoints"
// without agents or on an agent-count mismatch.
void seed_population(const std::vector<Agent>& agents, const KeyPointPools& pools, Population& population);

}  // namespace mapf
