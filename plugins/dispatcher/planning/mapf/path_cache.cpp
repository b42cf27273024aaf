// Per-worker path cache of the optimiser's scoring.
#include "mapf/path_cache.h"

#include "mapf/error.h"

namespace mapf {

namespace {
constexpr int kOrgnCheck = 304;
}  // namespace

// Moving from into the upper 32 bits keeps it apart from the low bits of layout, and passing to as
// a separate argument makes i -> j and j -> i hash differently.
std::size_t PathCache::KeyHash::operator()(const Key& k) const {
  return static_cast<std::size_t>(mixSeed(k.layout ^ (static_cast<std::uint64_t>(k.from) << 32), k.to));
}

// An unordered_map has no age order, so which entries go is arbitrary, not the oldest first.
void PathCache::trim(Table& table, std::size_t keep) {
  // Drops entries from the front of the table's iteration order.
  while (table.size() > keep) table.erase(table.begin());
}

const CachedPath& PathCache::lookup(const PointGraph& graph, std::size_t i, std::size_t j, Lcg& random) {
  const Key key{graph.layout(), i, j};
  const auto hot = hot_.find(key);
  if (hot != hot_.end()) return hot->second;

  auto found = main_.find(key);
  if (found == main_.end()) {
    // Trimming comes before the insert, so the new entry cannot be dropped: 8192 entries shrink to
    // 4096, then become 4097.
    if (main_.size() >= kMainLimit) trim(main_, kMainKeep);
    CachedPath entry;
    entry.path = astar(graph, i, j, true);
    entry.length = path_length(graph, entry.path);
    return main_.emplace(key, std::move(entry)).first->second;
  }

  // Only main-table hits draw a random number; hot hits and misses leave the generator untouched.
  if (random.uniform() < kPromoteChance) {
    if (hot_.size() >= kHotLimit) trim(hot_, kHotKeep);
    hot_.emplace(key, found->second);
  }
  return found->second;
}

const CachedPath& orgn(Worker& worker, std::size_t i, std::size_t j, const PointGraph* graph) {
  if (graph == nullptr || i >= graph->size() || j >= graph->size()) fail("orgn", kOrgnCheck);
  return worker.cache.lookup(*graph, i, j, worker.random);
}

}  // namespace mapf
