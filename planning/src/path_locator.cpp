// The R-tree behind robot placement and the search that widens its radius
// until no curve outside it could score better.
#include "path_locator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

namespace qlm {
namespace algorithm {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

// Consecutive samples of a curve that share one box of the tree.
constexpr size_t SAMPLES_PER_BOX = 16;
// Curves nearer than this are further candidates.
constexpr double NEAR_DISTANCE = 0.1;
// A sample this far or farther is no nearest sample (the curves' own bound).
constexpr double FAR_DISTANCE = 999999.0;
// Weights of the score.
constexpr double HEADING_WEIGHT = 5.0 / PI;
constexpr double DISTANCE_WEIGHT = 1000.0;
// Growth of the search radius between rounds.
constexpr double RADIUS_GROWTH = 8.0;

using BoxPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<BoxPoint>;
using TreeValue = std::pair<Box, uint32_t>;  // a run's box and the run's number

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A query box that holds every point within `radius` of `at`, with room for
// the rounding of the distances.
Box around(const Point& at, double radius) {
  const double r = radius * (1.0 + 1e-6) + 1e-9;
  return Box(BoxPoint(at.x - r, at.y - r), BoxPoint(at.x + r, at.y + r));
}

}  // namespace

struct PathLocator::AreaIndex {
  struct Slot {
    PathKey key;
    SharedCurve curve;
  };
  struct Run {
    uint32_t slot;
    uint32_t begin;  // samples [begin, end) of the slot's curve
    uint32_t end;
  };

  std::vector<Slot> slots;  // in key order
  std::vector<Run> runs;    // in slot order, then sample order
  bgi::rtree<TreeValue, bgi::rstar<16>> tree;
};

PathLocator::PathLocator(const std::map<PathKey, SharedCurve>& paths) {
  std::unordered_map<std::string, std::vector<TreeValue>> boxes;
  for (const auto& [key, curve] : paths) {
    // A curve needs two samples to give a heading.
    if (!curve || curve->startId == curve->endId || curve->points.size() < 2) continue;
    auto& area = areas_[curve->areaName];
    if (!area) area = std::make_unique<AreaIndex>();
    const auto slot = static_cast<uint32_t>(area->slots.size());
    area->slots.push_back(AreaIndex::Slot{key, curve});
    const auto& points = curve->points;
    for (size_t begin = 0; begin < points.size(); begin += SAMPLES_PER_BOX) {
      const size_t end = std::min(begin + SAMPLES_PER_BOX, points.size());
      // Non-finite samples are never a nearest sample: they stay out of the box.
      bool any = false;
      Box box;
      for (size_t i = begin; i < end; ++i) {
        if (!finite(points[i])) continue;
        const BoxPoint p(points[i].x, points[i].y);
        if (!any) {
          box = Box(p, p);
          any = true;
        } else {
          bg::expand(box, p);
        }
      }
      if (!any) continue;
      boxes[curve->areaName].emplace_back(box, static_cast<uint32_t>(area->runs.size()));
      area->runs.push_back(AreaIndex::Run{slot, static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
    }
  }
  for (auto& [name, values] : boxes) {
    // The range constructor packs the tree in one go.
    areas_[name]->tree = bgi::rtree<TreeValue, bgi::rstar<16>>(values.begin(), values.end());
  }
}

PathLocator::~PathLocator() = default;

void PathLocator::locate(const Pose& pose, const std::string& area, Match& best, std::vector<TopoPos>& near) const {
  best = Match{};
  near.clear();
  const Point at{pose.x, pose.y};
  auto found = areas_.find(area);
  // No sample is nearer than the bound to a non-finite position.
  if (found == areas_.end() || !finite(at)) return;
  const AreaIndex& index = *found->second;

  std::vector<TreeValue> hits;
  std::vector<uint32_t> runs;
  for (double radius = NEAR_DISTANCE;; radius *= RADIUS_GROWTH) {
    const bool widest = radius >= FAR_DISTANCE;
    if (widest) radius = FAR_DISTANCE;
    best = Match{};
    near.clear();
    double bestScore = 1e12;

    hits.clear();
    index.tree.query(bgi::intersects(around(at, radius)), std::back_inserter(hits));
    runs.clear();
    for (const auto& hit : hits) runs.push_back(hit.second);
    // Run numbers follow the slots' key order and each curve's sample order.
    std::sort(runs.begin(), runs.end());

    for (size_t r = 0; r < runs.size();) {
      const uint32_t slot = index.runs[runs[r]].slot;
      const CubicBezier& curve = *index.slots[slot].curve;
      // The curve's nearest sample among the runs found, the first of
      // equally near ones; exact once it lies within the radius.
      double nearest = FAR_DISTANCE;
      int i = -1;
      for (; r < runs.size() && index.runs[runs[r]].slot == slot; ++r) {
        const AreaIndex::Run& run = index.runs[runs[r]];
        for (uint32_t k = run.begin; k < run.end; ++k) {
          const double d = distance(curve.points[k], at);
          if (d < nearest) {
            nearest = d;
            i = static_cast<int>(k);
          }
        }
      }
      if (i < 0 || nearest > radius) continue;

      const size_t n = static_cast<size_t>(i);
      const Point& a = n >= 1 ? curve.points[n - 1] : curve.points[0];
      const Point& b = n >= 1 ? curve.points[n] : curve.points[1];
      const double heading = std::atan2(b.y - a.y, b.x - a.x);
      const double e = std::fabs(normalizeAngle(heading - pose.theta));
      const double score = e * HEADING_WEIGHT + nearest * DISTANCE_WEIGHT;
      if (e < PI && score < bestScore) {
        bestScore = score;
        best = Match{index.slots[slot].key, &curve, n};
      }
      const double total = curve.getTotalLength();
      if (nearest < NEAR_DISTANCE && total > 1e-6 && n < curve.lengths.size()) {
        const PathKey& key = index.slots[slot].key;
        near.push_back(TopoPos{key.first, key.second, curve.lengths[n] / total});
      }
    }
    // A curve outside the radius scores at least radius x 1000. Without a
    // heading no curve can be the best: the first round found the near ones.
    if (widest || (best.curve && bestScore < radius * DISTANCE_WEIGHT) || !std::isfinite(pose.theta)) return;
  }
}

}  // namespace algorithm
}  // namespace qlm
