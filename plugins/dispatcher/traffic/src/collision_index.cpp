/*
 * Narrows a collision check to the robots near a box by hashing their boxes into a grid of square
 * cells. build() gives each robot a place, its position in the robot map, and file() lists that
 * place in the cells its boxes touch, or in everywhere_ when a box does not fit the grid. query()
 * gathers places from the cells under a box and adds everywhere_. The index keeps pointers into
 * the robot map and the topology, so both must outlive its use, and a robot whose path, held
 * groups or avoid circle changed needs refresh() before the next query.
 */
#include "traffic/collision_index.h"

#include <algorithm>
#include <cmath>

namespace {

// Widening of every box filed and asked for, far above the rounding of the
// sums the check compares, so that a robot the check can meet is never
// missed by a cell.
constexpr double kSlack = 1e-3;
// A box over more cells than this is filed nowhere (a candidate of every
// query); a query over more cells than this takes every robot.
constexpr int64_t kMaxCells = 4096;
// Beyond this many cells from the origin a box is filed nowhere.
constexpr double kMaxCellIndex = 1e9;

// Packs x into the high and y into the low 32 bits; (-1, 2) gives 0xFFFFFFFF00000002. The cast to
// unsigned keeps a negative y from spreading its sign over x. Keys are unique only while both
// indices fit 32 bits, which kMaxCellIndex ensures.
uint64_t cellKey(int64_t x, int64_t y) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(x))) << 32) |
         static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(y)));
}

motion_plan::BoundingBox widened(const motion_plan::BoundingBox& box, double by) {
  return {box.minX - by, box.minY - by, box.maxX + by, box.maxY + by};
}

}  // namespace

// Regions hold pointers into the topology rather than copies. A group the topology does not know
// goes to `missing`; an element without a region or with an empty polygon is skipped silently.
void HeldRegions::assign(const std::vector<std::string>& groups, const qlm::algorithm::AstarTopology& topology) {
  clear();
  for (const std::string& group : groups) {
    auto members = topology.blockGroups.find(group);
    if (members == topology.blockGroups.end()) {
      missing.push_back(group);
      continue;
    }
    for (const std::string& element : members->second) {
      auto region = topology.mutexRegions.find(element);
      if (region == topology.mutexRegions.end() || region->second.polygon.empty()) continue;
      const auto& polygon = region->second.polygon;
      Region r{&region->first, &polygon, &region->second.area,
               {polygon.front().x, polygon.front().y, polygon.front().x, polygon.front().y}};
      for (const auto& v : polygon) {
        r.box.minX = std::min(r.box.minX, v.x);
        r.box.minY = std::min(r.box.minY, v.y);
        r.box.maxX = std::max(r.box.maxX, v.x);
        r.box.maxY = std::max(r.box.maxY, v.y);
      }
      // The first region sets the common box outright, since merging would drag in whatever `box`
      // held before. So `box` means something only while `regions` is not empty, which file()
      // checks.
      if (regions.empty()) {
        box = r.box;
      } else {
        box.minX = std::min(box.minX, r.box.minX);
        box.minY = std::min(box.minY, r.box.minY);
        box.maxX = std::max(box.maxX, r.box.maxX);
        box.maxY = std::max(box.maxY, r.box.maxY);
      }
      regions.push_back(r);
    }
  }
}

void CollisionIndex::build(const std::map<std::string, Robot>& robots,
                           const qlm::algorithm::AstarTopology& topology) {
  clear();
  topology_ = &topology;
  entries_.resize(robots.size());
  // Zero never equals a stamp in use, as query() raises the stamp before comparing, so no robot
  // starts out as seen.
  seen_.assign(robots.size(), 0);
  places_.reserve(robots.size());
  uint32_t place = 0;
  for (const auto& robot : robots) {
    entries_[place].entry = &robot;
    places_.emplace(&robot.second, place);
    file(place);
    ++place;
  }
  active_ = true;
}

// Robots are found by address: a copy of a robot, or one added after build(), is ignored.
void CollisionIndex::refresh(const Robot& robot) {
  if (!active_) return;
  auto found = places_.find(&robot);
  if (found == places_.end()) return;
  // Must come before file(), which clears the list of cells that unfile() needs to remove the old
  // entries.
  unfile(found->second);
  file(found->second);
}

void CollisionIndex::clear() {
  active_ = false;
  topology_ = nullptr;
  // The buffers stay allocated for the next pass.
  entries_.clear();
  places_.clear();
  // Cells are emptied but their keys stay, so query() can meet an empty cell.
  for (auto& cell : cells_) cell.second.clear();
  everywhere_.clear();
  holders_.clear();
}

bool CollisionIndex::cellRange(const motion_plan::BoundingBox& box, int64_t& x0, int64_t& y0, int64_t& x1,
                               int64_t& y1) const {
  const double fx0 = std::floor(box.minX / cellSize_);
  const double fy0 = std::floor(box.minY / cellSize_);
  const double fx1 = std::floor(box.maxX / cellSize_);
  const double fy1 = std::floor(box.maxY / cellSize_);
  // Rejects NaN and infinity before the casts below, and keeps the indices small enough for
  // cellKey() and for the product of the two spans to fit 64 bits.
  for (const double f : {fx0, fy0, fx1, fy1}) {
    if (!std::isfinite(f) || std::abs(f) > kMaxCellIndex) return false;
  }
  if (fx1 < fx0 || fy1 < fy0) return false;
  x0 = static_cast<int64_t>(fx0);
  y0 = static_cast<int64_t>(fy0);
  x1 = static_cast<int64_t>(fx1);
  y1 = static_cast<int64_t>(fy1);
  return (x1 - x0 + 1) * (y1 - y0 + 1) <= kMaxCells;
}

void CollisionIndex::file(uint32_t place) {
  Entry& e = entries_[place];
  const Robot& robot = e.entry->second;
  e.cells.clear();
  e.everywhere = false;
  e.holds = !robot.heldBlockGroups.empty();
  if (e.holds) {
    holders_.insert(place);
    e.held.assign(robot.heldBlockGroups, *topology_);
  } else {
    holders_.erase(place);
    e.held.clear();
  }

  boxes_.clear();
  const OccupiedPath& occupied = robot.occupiedPath;
  if (occupied.shape) {
    const OccupiedBounds bounds = occupiedBounds(occupied);
    if (bounds.points > 0) {
      boxes_.push_back(widened({bounds.minX, bounds.minY, bounds.maxX, bounds.maxY},
                               motion_plan::boundingRadiusOf(*occupied.shape) + kSlack));
    }
  }
  if (e.holds && !e.held.regions.empty()) boxes_.push_back(widened(e.held.box, kSlack));
  // The absolute value keeps a negative radius from turning the box inside out: centre 5 with
  // radius -2 covers about 3 to 7.
  if (robot.avoiding) {
    boxes_.push_back(widened({robot.avoidCenterX, robot.avoidCenterY, robot.avoidCenterX, robot.avoidCenterY},
                             std::abs(robot.avoidRadius) + 2.0 * kSlack));
  }
  // Every box is tested before one is filed, so a robot is either in cells or in everywhere_,
  // never in both; query() relies on this to append everywhere_ without a duplicate check.
  for (const auto& box : boxes_) {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!cellRange(box, x0, y0, x1, y1)) {
      e.everywhere = true;
      break;
    }
  }
  if (e.everywhere) {
    everywhere_.push_back(place);
    return;
  }
  for (const auto& box : boxes_) {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cellRange(box, x0, y0, x1, y1);
    for (int64_t x = x0; x <= x1; ++x) {
      for (int64_t y = y0; y <= y1; ++y) {
        const uint64_t key = cellKey(x, y);
        std::vector<uint32_t>& cell = cells_[key];
        // The boxes of one robot are filed one after another: a cell two of
        // them share has it last.
        if (!cell.empty() && cell.back() == place) continue;
        cell.push_back(place);
        e.cells.push_back(key);
      }
    }
  }
}

void CollisionIndex::unfile(uint32_t place) {
  Entry& e = entries_[place];
  for (const uint64_t key : e.cells) {
    std::vector<uint32_t>& cell = cells_[key];
    auto found = std::find(cell.begin(), cell.end(), place);
    // The last place fills the gap, so the order within a cell is lost; query() sorts its result
    // anyway.
    if (found == cell.end()) continue;
    *found = cell.back();
    cell.pop_back();
  }
  e.cells.clear();
  if (e.everywhere) {
    everywhere_.erase(std::remove(everywhere_.begin(), everywhere_.end(), place), everywhere_.end());
    e.everywhere = false;
  }
}

void CollisionIndex::query(const motion_plan::BoundingBox& box, double reach, std::vector<uint32_t>& out) {
  out.clear();
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!std::isfinite(reach) || !cellRange(widened(box, reach + kSlack), x0, y0, x1, y1)) {
    // Every robot; the check's own tests sort them out.
    for (uint32_t place = 0; place < entries_.size(); ++place) out.push_back(place);
    return;
  }
  // A new stamp marks all robots unseen without touching seen_. When the counter wraps to 0, old
  // marks could match again, so they are wiped and counting restarts at 1.
  if (++queryStamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    queryStamp_ = 1;
  }
  for (int64_t x = x0; x <= x1; ++x) {
    for (int64_t y = y0; y <= y1; ++y) {
      auto cell = cells_.find(cellKey(x, y));
      if (cell == cells_.end()) continue;
      for (const uint32_t place : cell->second) {
        if (seen_[place] == queryStamp_) continue;
        seen_[place] = queryStamp_;
        out.push_back(place);
      }
    }
  }
  out.insert(out.end(), everywhere_.begin(), everywhere_.end());
  // Ascending places follow the robot map's order, whatever cells the robots were found in.
  std::sort(out.begin(), out.end());
}

// Includes robots whose held groups yielded no region, as file() goes by the group list alone.
void CollisionIndex::holders(std::vector<uint32_t>& out) const {
  out.assign(holders_.begin(), holders_.end());
}
