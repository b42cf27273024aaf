// The order-query cache: the last result of every query key of the order
// list routes, served to requests that come within the query interval.
// Bounded in keys and in bytes of text: past either bound the least
// recently used keys are dropped (the one just stored stays).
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
  static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;

  explicit QueryCache(size_t capacity = kDefaultCapacity, size_t maxBytes = kDefaultMaxBytes)
      : capacity_(capacity ? capacity : 1), maxBytes_(maxBytes) {}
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
  const size_t maxBytes_;
  mutable std::atomic<uint64_t> uses_{0};  // the use mark's clock
  mutable std::shared_mutex mutex_;         // guards entries_ (not their use marks) and bytes_
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;  // of the texts
};

}  // namespace http
}  // namespace vyr
