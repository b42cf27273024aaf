// The bounded, least-recently-used result cache of the base-map searches.
#include "planning/path_result_cache.h"

#include <stdexcept>

namespace qlm {
namespace algorithm {

// Keeps search results in a list from most to least recently used, with an index from key to list
// position. find and put move an entry to the front, and trim drops entries from the back while
// the list exceeds the capacity. Splicing keeps list iterators valid, so reordering needs no index
// update, but a copied list has new nodes and its index must be rebuilt.
PathResultCache::PathResultCache(const PathResultCache& other)
    : capacity_(other.capacity_), entries_(other.entries_) {
  reindex();
}

PathResultCache& PathResultCache::operator=(const PathResultCache& other) {
  if (this != &other) {
    PathResultCache copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const CachedPath* PathResultCache::find(const PathKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->second;
}

void PathResultCache::put(const PathKey& key, CachedPath path) {
  if (capacity_ == 0) return;
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(path);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.emplace_front(key, std::move(path));
  index_.emplace(key, entries_.begin());
  trim();
}

// Unlike find, this leaves the order of use unchanged and throws on a missing key.
const CachedPath& PathResultCache::at(const PathKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) throw std::out_of_range("no cached path for this key");
  return it->second->second;
}

void PathResultCache::setCapacity(size_t capacity) {
  capacity_ = capacity;
  trim();
}

void PathResultCache::clear() {
  index_.clear();
  entries_.clear();
}

void PathResultCache::trim() {
  while (entries_.size() > capacity_) {
    // The index entry goes first, since its key is read from the node destroyed next.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void PathResultCache::reindex() {
  index_.clear();
  index_.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
}

}  // namespace algorithm
}  // namespace qlm
