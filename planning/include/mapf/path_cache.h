// Per-worker cache of network paths between point pairs, used when
// candidate plans are scored: a main table that is cut back when full and
// a hot table that receives a random few of the main table's hits. Misses
// go to a store shared by the workers of one workspace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "mapf/point_graph.h"
#include "mapf/random.h"

namespace mapf {

struct CachedPath {
  Path path;
  double length = kUnreachable;
};

// Identifies a cached path: the graph's layout and the two points.
struct PathCacheKey {
  std::uint64_t layout;
  std::size_t from;
  std::size_t to;
  bool operator==(const PathCacheKey& o) const { return layout == o.layout && from == o.from && to == o.to; }
};
struct PathCacheKeyHash {
  std::size_t operator()(const PathCacheKey& k) const;
};

// Paths between point pairs shared by every scoring thread of a workspace:
// a search one worker did serves all the others. Safe to use from several
// threads at once. Holds at most kShards x kShardLimit paths; a shard that
// fills is cut back to half.
class SharedPathStore {
 public:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kShardLimit = 1024;

  // The path i -> j in graph (astar with removed points allowed), searched
  // outside any lock and kept on a miss.
  void lookup(const PointGraph& graph, std::size_t i, std::size_t j, CachedPath& out);
  // Keeps a path i -> j of graph searched elsewhere, unless it is known.
  void offer(const PointGraph& graph, std::size_t i, std::size_t j, const CachedPath& path);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::mutex mutex;  // guards table
    std::unordered_map<PathCacheKey, CachedPath, PathCacheKeyHash> table;
  };
  Shard& shardOf(const PathCacheKey& key) { return shards_[PathCacheKeyHash()(key) % kShards]; }
  // Adds under the shard's lock, cutting a full shard back to half.
  static void keep(Shard& shard, const PathCacheKey& key, const CachedPath& path);
  std::array<Shard, kShards> shards_;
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
  // taken from `shared` (when given) or searched, and stored on a miss;
  // `random` decides promotions. The reference stays valid until the next
  // lookup in this cache.
  const CachedPath& lookup(const PointGraph& graph, std::size_t i, std::size_t j, Lcg& random,
                           SharedPathStore* shared = nullptr);

  std::size_t mainSize() const { return main_.size(); }
  std::size_t hotSize() const { return hot_.size(); }

 private:
  using Table = std::unordered_map<PathCacheKey, CachedPath, PathCacheKeyHash>;

  static void trim(Table& table, std::size_t keep);

  Table main_;
  Table hot_;
};

// What one scoring thread owns: its generator and its path cache, and the
// store of paths it shares with the other workers of its workspace (none
// for a worker on its own).
struct Worker {
  Lcg random;
  PathCache cache;
  SharedPathStore* shared = nullptr;
};

// The cached path i -> j in graph, served by the worker's cache.
// Throws "orgn" without a graph or with an index out of range.
const CachedPath& orgn(Worker& worker, std::size_t i, std::size_t j, const PointGraph* graph);

}  // namespace mapf
