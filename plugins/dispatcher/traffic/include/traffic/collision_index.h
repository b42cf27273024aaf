// The collision step's index of the fleet. Per robot of the site (in table
// order) the boxes of what another robot's coming path can meet of it: its
// occupied path widened by its footprint's bounding radius, the mutex
// regions of the block groups it holds and its avoid space, filed in a
// uniform grid. A check asks for the robots whose boxes come within reach
// of an edge's samples and walks only those, in table order, so it finds
// the same first conflict as a walk of the whole table.
//
// The executor steps of a pass share one index (PassScope): built before
// the first robot, each robot's entry worked out again as soon as its
// occupied path and held groups are rebuilt, so that every robot sees what
// the robots before it just took. A check outside a pass builds an index of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/astar_topology.h"
#include "traffic/block_group_chain.h"
#include "traffic/robot.h"
#include "traffic/robot_shape.h"

// The mutex regions of some block groups on every map, in the groups' and
// their members' order, with the groups the road network does not know
// (the check warns of each, as it meets them).
struct HeldRegions {
  struct Region {
    const std::string* name;
    const std::vector<qlm::algorithm::Point>* polygon;
    const std::string* area;
    motion_plan::BoundingBox box;
  };
  std::vector<Region> regions;
  std::vector<std::string> missing;
  motion_plan::BoundingBox box;  // around every region; valid when regions is not empty

  void assign(const std::vector<std::string>& groups, const qlm::algorithm::AstarTopology& topology);
  void clear() {
    regions.clear();
    missing.clear();
  }
};

class CollisionIndex {
 public:
  using RobotEntry = std::pair<const std::string, Robot>;

  // One robot of the table: `held` holds its regions when `holds` is set.
  struct Entry {
    const RobotEntry* entry = nullptr;
    bool holds = false;
    HeldRegions held;
    std::vector<uint64_t> cells;  // the cells it is filed in
    bool everywhere = false;      // filed in no cell: a candidate of every query
  };

  explicit CollisionIndex(double cellSize = kDefaultCellSize) : cellSize_(cellSize) {}

  // Files every robot of `robots` (the site's table) afresh.
  void build(const std::map<std::string, Robot>& robots, const qlm::algorithm::AstarTopology& topology);
  // Works out the entry of `robot` again from its present state.
  void refresh(const Robot& robot);
  void clear();

  // The robots (their places in the table, ascending) whose boxes come
  // within `reach` of `box`; non-finite figures give every filed robot.
  void query(const motion_plan::BoundingBox& box, double reach, std::vector<uint32_t>& out);
  const Entry& at(uint32_t place) const { return entries_[place]; }
  // The places of the holders of block groups, in table order.
  void holders(std::vector<uint32_t>& out) const;

  bool active() const { return active_; }
  double cellSize() const { return cellSize_; }
  void setCellSize(double size) { cellSize_ = size > 0.0 ? size : kDefaultCellSize; }

  static constexpr double kDefaultCellSize = 4.0;

  // Keeps the index of the site filled for the executor steps of a pass
  // and empties it when they end, however they end; the block groups'
  // members are resolved once for them too (BlockGroupPassScope).
  class PassScope {
   public:
    PassScope(CollisionIndex& index, const std::map<std::string, Robot>& robots,
              const qlm::algorithm::AstarTopology& topology)
        : index_(index), groups_(topology) {
      index_.build(robots, topology);
    }
    ~PassScope() { index_.clear(); }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

   private:
    CollisionIndex& index_;
    BlockGroupPassScope groups_;
  };

 private:
  void file(uint32_t place);
  void unfile(uint32_t place);
  bool cellRange(const motion_plan::BoundingBox& box, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) const;

  double cellSize_;
  bool active_ = false;
  const qlm::algorithm::AstarTopology* topology_ = nullptr;
  std::vector<Entry> entries_;
  std::unordered_map<const Robot*, uint32_t> places_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> cells_;
  std::vector<uint32_t> everywhere_;
  std::set<uint32_t> holders_;
  std::vector<uint32_t> seen_;  // per place: the query that last met it
  uint32_t queryStamp_ = 0;
  std::vector<motion_plan::BoundingBox> boxes_;  // scratch of file()
};
