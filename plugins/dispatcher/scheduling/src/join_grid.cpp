// JoinGrid: end points of schedules in square cells.
#include "scheduling/join_grid.h"

#include <algorithm>
#include <cmath>

// Cells of the same size keep their lists' room from the pass before: the
// lists are emptied, the table and the lists stay, so a pass refills them
// without allocating. Cells hold only landmark positions, so they are as
// many as the site has landmarks at most.
void JoinGrid::reset(double cellSize) {
  const double size = std::isfinite(cellSize) ? std::max(1.0, cellSize) : 1.0;
  if (size != cellSize_) {
    cells_.clear();
    cellSize_ = size;
    return;
  }
  for (auto& cell : cells_) cell.second.clear();
}

int64_t JoinGrid::cellOf(double coordinate) const {
  return static_cast<int64_t>(std::floor(coordinate / cellSize_));
}

uint64_t JoinGrid::key(int64_t cx, int64_t cy) {
  return (static_cast<uint64_t>(cx) << 32) ^ (static_cast<uint64_t>(cy) & 0xffffffffULL);
}

void JoinGrid::add(const std::string& robot, const qlm::algorithm::Point& at) {
  cells_[key(cellOf(at.x), cellOf(at.y))].emplace_back(robot, at);
}

std::vector<std::string> JoinGrid::near(const qlm::algorithm::Point& at, double radius) const {
  std::vector<std::string> robots;
  const int64_t x0 = cellOf(at.x - radius);
  const int64_t x1 = cellOf(at.x + radius);
  const int64_t y0 = cellOf(at.y - radius);
  const int64_t y1 = cellOf(at.y + radius);
  for (int64_t cx = x0; cx <= x1; ++cx) {
    for (int64_t cy = y0; cy <= y1; ++cy) {
      auto cell = cells_.find(key(cx, cy));
      if (cell == cells_.end()) continue;
      for (const auto& entry : cell->second) {
        if (qlm::algorithm::distance(entry.second, at) <= radius) robots.push_back(entry.first);
      }
    }
  }
  std::sort(robots.begin(), robots.end());
  robots.erase(std::unique(robots.begin(), robots.end()), robots.end());
  return robots;
}
