// Per-worker cache of network paths between point pairs, used when
// candidate plans are scored: a main table that is cut back when full and
// a hot table that receives a random few of the main table's hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "mapf/point_graph.h"
#include "mapf/random.h"

namespace mapf {

struct CachedPath {
  Path path;
  double length = kUnreachable;
};

class PathCache {
 public:
  // The main table holds up to kMainLimit paths and is cut back to
  // kMainKeep; the hot table up to kHotLimit, cut back to kHotKeep.
  static constexpr std::size_t kMainLimit = 8192;
  static constexpr std::size_t kMainKeep = 4096;
  static constexpr std::size_t kHotLimit = 32768;
  static constexpr std::size_t kHotKeep = 16384;
  // Chance that a main-table hit is copied into the hot table.
  static constexpr double kPromoteChance = 0.03;

  // The cached path i -> j in graph (astar with removed points allowed),
  // computed and stored on a miss; `random` decides promotions. The
  // reference stays valid until the next lookup in this cache.
  const CachedPath& lookup(const PointGraph& graph, std::size_t i, std::size_t j, Lcg& random);

  std::size_t mainSize() const { return main_.size(); }
  std::size_t hotSize() const { return hot_.size(); }

 private:
  struct Key {
    std::uint64_t layout;
    std::size_t from;
    std::size_t to;
    bool operator==(const Key& o) const { return layout == o.layout && from == o.from && to == o.to; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Table = std::unordered_map<Key, CachedPath, KeyHash>;

  static void trim(Table& table, std::size_t keep);

  Table main_;
  Table hot_;
};

// What one scoring thread owns: its generator and its path cache.
struct Worker {
  Lcg random;
  PathCache cache;
};

// The cached path i -> j in graph, served by the worker's cache.
// Throws "orgn" without a graph or with an index out of range.
const CachedPath& orgn(Worker& worker, std::size_t i, std::size_t j, const PointGraph* graph);

}  // namespace mapf
