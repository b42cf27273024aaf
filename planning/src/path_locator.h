// The spatial index that places a robot on its group's network: per area,
// an R-tree over runs of consecutive curve samples. It answers what a scan
// of every curve and every sample would answer (the nearest sample of each
// curve, the best scored curve, the curves within 0.1 m) while reading only
// the samples near the robot. Built by AstarTopology::init, never changed
// afterwards, so copies of the group share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

class PathLocator {
 public:
  // The best scored curve for a pose and its nearest sample.
  struct Match {
    PathKey key{-1, -1};
    const CubicBezier* curve = nullptr;
    size_t index = 0;
  };

  // Indexes the curves that can place a robot: different start and end
  // landmarks and at least two samples (for a heading).
  explicit PathLocator(const std::map<PathKey, SharedCurve>& paths);
  ~PathLocator();
  PathLocator(const PathLocator&) = delete;
  PathLocator& operator=(const PathLocator&) = delete;

  // For a pose on an area's map: in `best` the curve of the smallest score
  // (heading error x 5/pi + distance to its nearest sample x 1000, heading
  // error below pi; the first in key order of equal scores), curve null when
  // none qualifies; in `near` the position on every curve whose nearest
  // sample is closer than 0.1 m, in key order.
  void locate(const Pose& pose, const std::string& area, Match& best, std::vector<TopoPos>& near) const;

 private:
  struct AreaIndex;

  std::unordered_map<std::string, std::unique_ptr<AreaIndex>> areas_;
};

}  // namespace algorithm
}  // namespace qlm
