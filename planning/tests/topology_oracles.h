// Plain reference forms of robot placement and of the topological A*:
// a scan of every curve and sample, and the search written directly on the
// cost and landmark maps with an ordered set as open set. The indexed forms
// in the library must give exactly their results.
#pragma once

#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "planning/topo_graph.h"

namespace qlm {
namespace algorithm {
namespace test {

// locateOnPath by scanning every path of the group.
inline void plainLocate(const TopoGraph& graph, const Pose& pose, const std::string& area, std::vector<TopoPos>& out) {
  out.clear();
  const Point at{pose.x, pose.y};
  double bestScore = 1e12;
  const CubicBezier* best = graph.paths.begin()->second.get();
  PathKey bestKey = graph.paths.begin()->first;
  size_t bestIndex = 0;
  std::vector<TopoPos> candidates;
  for (const auto& [key, shared] : graph.paths) {
    const CubicBezier& curve = *shared;
    if (curve.startId == curve.endId || curve.areaName != area || curve.points.size() < 2) continue;
    const int nearest = curve.getNearestIndex(at);
    if (nearest < 0) continue;
    const size_t i = static_cast<size_t>(nearest);
    const Point& a = i >= 1 ? curve.points[i - 1] : curve.points[0];
    const Point& b = i >= 1 ? curve.points[i] : curve.points[1];
    const double heading = std::atan2(b.y - a.y, b.x - a.x);
    const double d = distance(at, curve.points[i]);
    const double e = std::fabs(normalizeAngle(heading - pose.theta));
    const double score = e * (5.0 / PI) + d * 1000.0;
    if (e < PI && score < bestScore) {
      bestScore = score;
      best = &curve;
      bestKey = key;
      bestIndex = i;
    }
    const double total = curve.getTotalLength();
    if (d < 0.1 && total > 1e-6 && i < curve.lengths.size()) {
      candidates.push_back(TopoPos{key.first, key.second, curve.lengths[i] / total});
    }
  }
  const double bestTotal = best->getTotalLength();
  TopoPos first{bestKey.first, bestKey.second, 0.0};
  if (bestTotal > 1e-6 && bestIndex < best->lengths.size()) first.percentage = best->lengths[bestIndex] / bestTotal;
  out.push_back(first);
  for (const auto& c : candidates) {
    if (c.sourceId != bestKey.first || c.targetId != bestKey.second) out.push_back(c);
  }
}

// A robot's cost map as a copy of its group's base map; a raise by another
// robot adds `cost` to both directions of `key` in the copy.
inline void plainRaise(std::map<PathKey, PathCost>& costs, const PathKey& key, double cost) {
  auto it = costs.find(key);
  if (it != costs.end()) it->second.cost += cost;
  it = costs.find(PathKey{key.second, key.first});
  if (it != costs.end()) it->second.cost += cost;
}

struct PlainSearchResult {
  bool found = false;
  std::vector<int32_t> reversed;  // target back to start
  int expansions = 0;
};

// The topological A* on a cost map and a landmark table. `from` is the
// landmark the robot comes from (the start's incoming heading is that of
// the path (from, start)); `noise` gives the tie-breaking values.
inline PlainSearchResult plainSearch(const std::map<PathKey, PathCost>& costs,
                                     const std::map<int32_t, Landmark>& landmarks, bool neighbourNeedsPath,
                                     int32_t start, int32_t from, int32_t target, double angleFactor,
                                     double curveFactor, const std::function<int()>& noise) {
  struct Record {
    int parent = -1;
    double f = 0.0, g = 0.0, h = 0.0, x = 0.0, y = 0.0;
    int32_t from = -1, id = -1;
  };
  auto incomingHeading = [&](int32_t a, int32_t b) {
    auto in = costs.find(PathKey{a, b});
    if (in != costs.end() && in->second.curve && !in->second.curve->pathHeadings.empty()) {
      return in->second.curve->pathHeadings.back();
    }
    return 0.0;
  };
  auto stepCost = [&](double incoming, const PathCost& step) {
    double first = incoming, last = incoming, curvature = 0.0;
    if (step.curve) {
      if (!step.curve->pathHeadings.empty()) {
        first = step.curve->pathHeadings.front();
        last = step.curve->pathHeadings.back();
      }
      curvature = step.curve->maxCurvature;
    }
    return (std::fabs(normalizeAngle(last - first)) + std::fabs(normalizeAngle(first - incoming))) * angleFactor +
           step.cost + curvature * curveFactor;
  };

  PlainSearchResult result;
  const Landmark& goal = landmarks.at(target);
  const Landmark& origin = landmarks.at(start);
  std::vector<Record> pool;
  std::set<std::pair<double, int32_t>> open;
  std::unordered_map<int32_t, int> openIndex;
  std::unordered_set<int32_t> closed;
  Record first;
  first.from = from;
  first.id = start;
  first.x = origin.x;
  first.y = origin.y;
  first.h = distance(Point{origin.x, origin.y}, Point{goal.x, goal.y});
  first.f = first.h;
  pool.push_back(first);
  open.emplace(first.f, first.id);
  openIndex[first.id] = 0;
  int finalIndex = -1;
  while (!open.empty()) {
    const int32_t currentId = open.begin()->second;
    open.erase(open.begin());
    const int current = openIndex[currentId];
    openIndex.erase(currentId);
    closed.insert(currentId);
    ++result.expansions;
    const Record c = pool[static_cast<size_t>(current)];
    if (c.id == target) {
      finalIndex = current;
      break;
    }
    if (costs.count(PathKey{c.id, target})) {
      Record last;
      last.parent = current;
      last.id = target;
      pool.push_back(last);
      finalIndex = static_cast<int>(pool.size()) - 1;
      break;
    }
    auto lm = landmarks.find(c.id);
    if (lm == landmarks.end()) continue;
    const double incoming = incomingHeading(c.from, c.id);
    for (const int32_t n : lm->second.neighbours) {
      auto step = costs.find(PathKey{c.id, n});
      if (neighbourNeedsPath && step == costs.end()) continue;
      if (closed.count(n)) continue;
      auto nLm = landmarks.find(n);
      if (nLm == landmarks.end()) continue;
      Record child;
      child.parent = current;
      child.from = c.id;
      child.id = n;
      child.x = nLm->second.x;
      child.y = nLm->second.y;
      child.g = step == costs.end() ? c.g + 1e9 : c.g + stepCost(incoming, step->second);
      child.h = distance(Point{child.x, child.y}, Point{goal.x, goal.y}) + static_cast<double>(noise()) / 32767.0;
      child.f = child.g + child.h;
      auto existing = openIndex.find(n);
      if (existing != openIndex.end()) {
        const Record& old = pool[static_cast<size_t>(existing->second)];
        if (old.g <= child.g) continue;
        open.erase(std::make_pair(old.f, old.id));
      }
      pool.push_back(child);
      open.emplace(child.f, child.id);
      openIndex[n] = static_cast<int>(pool.size()) - 1;
    }
  }
  if (finalIndex < 0) return result;
  result.found = true;
  for (int i = finalIndex; i >= 0; i = pool[static_cast<size_t>(i)].parent) {
    result.reversed.push_back(pool[static_cast<size_t>(i)].id);
  }
  return result;
}

}  // namespace test
}  // namespace algorithm
}  // namespace qlm
