// The order-query cache: the last result of every query key of the order
// list routes, served to requests that come within the query interval.
// Bounded: past its capacity the least recently used key is dropped.
// Lookups share the lock (the use mark is atomic); only a store takes it
// exclusively.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vyr {
namespace http {

class QueryCache {
 public:
  static constexpr size_t kDefaultCapacity = 1000;

  explicit QueryCache(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // The text stored under `key`, marked as used; false when there is none.
  bool find(const std::string& key, std::string& text) const;
  // Stores `text` under `key`, replacing an earlier text of the key.
  void store(const std::string& key, std::string text);
  size_t size() const;

 private:
  struct Entry {
    std::string text;
    mutable std::atomic<uint64_t> used{0};
  };

  const size_t capacity_;
  mutable std::atomic<uint64_t> uses_{0};  // the use mark's clock
  mutable std::shared_mutex mutex_;         // guards entries_ (not their use marks)
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace http
}  // namespace vyr
