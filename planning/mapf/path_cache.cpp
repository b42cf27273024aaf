// Per-worker path cache of the optimiser's scoring.
#include "mapf/path_cache.h"

#include "mapf/error.h"

namespace mapf {

namespace {
constexpr int kOrgnCheck = 304;
}  // namespace

// Shifting from into the upper half before mixing keeps the pairs (1, 2) and (2, 1) from feeding
// the same inputs to the hash, which matters because links, and so paths, have a direction.
std::size_t PathCacheKeyHash::operator()(const PathCacheKey& k) const {
  return static_cast<std::size_t>(mixSeed(k.layout ^ (static_cast<std::uint64_t>(k.from) << 32), k.to));
}

// The caller must already hold shard.mutex. The first path stored for a key stays; a later one is
// ignored. A full shard is cut to half its limit before the insert, so the new entry cannot be
// among those dropped.
void SharedPathStore::keep(Shard& shard, const PathCacheKey& key, const CachedPath& path) {
  if (shard.table.count(key)) return;
  if (shard.table.size() >= kShardLimit) {
    while (shard.table.size() > kShardLimit / 2) shard.table.erase(shard.table.begin());
  }
  shard.table.emplace(key, path);
}

// The path is copied into out, not returned by reference, because another worker may trim the
// shard as soon as the lock is released. The lock is also free during the search, so a slow A*
// does not hold up other users of the shard.
void SharedPathStore::lookup(const PointGraph& graph, std::size_t i, std::size_t j, CachedPath& out) {
  const PathCacheKey key{graph.layout(), i, j};
  Shard& shard = shardOf(key);
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    const auto found = shard.table.find(key);
    if (found != shard.table.end()) {
      out = found->second;
      return;
    }
  }
  // Two workers may search the same pair at once; both find the same path.
  out.path = astar(graph, i, j, true);
  out.length = path_length(graph, out.path);
  std::lock_guard<std::mutex> guard(shard.mutex);
  keep(shard, key, out);
}

void SharedPathStore::offer(const PointGraph& graph, std::size_t i, std::size_t j, const CachedPath& path) {
  const PathCacheKey key{graph.layout(), i, j};
  Shard& shard = shardOf(key);
  std::lock_guard<std::mutex> guard(shard.mutex);
  keep(shard, key, path);
}

std::size_t SharedPathStore::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    total += shard.table.size();
  }
  return total;
}

void PathCache::trim(Table& table, std::size_t keep) {
  // Drops entries from the front of the table's iteration order.
  while (table.size() > keep) table.erase(table.begin());
}

// Looks in hot_, then main_, then the shared store or a new search. The returned reference points
// into one of this cache's own tables, so a later lookup that trims that table can end its life;
// copy the path if it must outlast the next call.
const CachedPath& PathCache::lookup(const PointGraph& graph, std::size_t i, std::size_t j, Lcg& random,
                                    SharedPathStore* shared) {
  const PathCacheKey key{graph.layout(), i, j};
  const auto hot = hot_.find(key);
  if (hot != hot_.end()) return hot->second;

  auto found = main_.find(key);
  if (found == main_.end()) {
    if (main_.size() >= kMainLimit) trim(main_, kMainKeep);
    CachedPath entry;
    if (shared) {
      shared->lookup(graph, i, j, entry);
    } else {
      entry.path = astar(graph, i, j, true);
      entry.length = path_length(graph, entry.path);
    }
    return main_.emplace(key, std::move(entry)).first->second;
  }

  // Only a repeated hit in main_ can be promoted, and by chance, so pairs asked for often tend to
  // reach hot_. The entry is copied and main_ keeps its own, so found stays valid when hot_ is
  // trimmed.
  if (random.uniform() < kPromoteChance) {
    if (hot_.size() >= kHotLimit) trim(hot_, kHotKeep);
    hot_.emplace(key, found->second);
  }
  return found->second;
}

const CachedPath& orgn(Worker& worker, std::size_t i, std::size_t j, const PointGraph* graph) {
  if (graph == nullptr || i >= graph->size() || j >= graph->size()) fail("orgn", kOrgnCheck);
  return worker.cache.lookup(*graph, i, j, worker.random, worker.shared);
}

}  // namespace mapf
