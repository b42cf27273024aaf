// The result cache of a group's base-map searches: (start landmark, target)
// -> the cached path, bounded to a number of entries; when full, the entry
// used least recently goes first. Copies are independent caches with the
// same entries in the same order of use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

class PathResultCache {
 public:
  // Enough for the working set of a large site's scheduling passes, at a few
  // hundred bytes per entry.
  static constexpr size_t DEFAULT_CAPACITY = 100000;

  explicit PathResultCache(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}
  PathResultCache(const PathResultCache& other);
  PathResultCache& operator=(const PathResultCache& other);
  PathResultCache(PathResultCache&&) noexcept = default;
  PathResultCache& operator=(PathResultCache&&) noexcept = default;

  // The entry of `key`, now the most recently used; null when absent. The
  // pointer stays valid until the cache is next changed.
  const CachedPath* find(const PathKey& key);
  // Stores `path` under `key` as the most recently used entry (replacing an
  // entry of that key), then drops the least recently used entries beyond
  // the capacity. A capacity of 0 keeps nothing.
  void put(const PathKey& key, CachedPath path);
  // The entry of `key` without marking it used; throws std::out_of_range
  // when absent.
  const CachedPath& at(const PathKey& key) const;
  size_t count(const PathKey& key) const { return index_.count(key); }

  // Changes the bound, dropping the least recently used entries beyond it.
  void setCapacity(size_t capacity);
  size_t capacity() const { return capacity_; }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void clear();

 private:
  struct KeyHash {
    size_t operator()(const PathKey& key) const {
      const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(key.first)) << 32) |
                              static_cast<uint32_t>(key.second);
      return std::hash<uint64_t>()(packed);
    }
  };
  using Entries = std::list<std::pair<PathKey, CachedPath>>;

  void trim();
  void reindex();

  size_t capacity_;
  Entries entries_;  // most recently used first
  std::unordered_map<PathKey, Entries::iterator, KeyHash> index_;
};

}  // namespace algorithm
}  // namespace qlm
