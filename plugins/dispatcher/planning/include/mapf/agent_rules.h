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

}  // namespace mapf
