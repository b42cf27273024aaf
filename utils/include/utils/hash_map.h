// A thread-safe map with a fixed number of buckets, each guarded by its own
// reader/writer lock. Several threads read shared tables (model parameters,
// global data) while one thread sometimes rewrites entries.
//
// It offers insert-or-replace, find, exist and clear only: no removal of one
// key, no size and no iteration. Values are copied in and out under the
// bucket's lock, so a caller never holds a reference into the map. No
// operation holds more than one bucket lock at a time. clear() empties the
// buckets one after another and is not atomic over the whole map.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qlm {
namespace utils {
namespace hashmap {

template <typename K, typename V, typename H = std::hash<K>>
class HashMap {
 public:
  static constexpr size_t kDefaultBucketCount = 1031;

  HashMap() : HashMap(kDefaultBucketCount) {}
  // A bucket count of 0 is taken as 1 (the modulo needs a divisor).
  explicit HashMap(size_t bucketCount)
      : bucketCount_(bucketCount == 0 ? 1 : bucketCount), buckets_(new Bucket[bucketCount_]) {}
  ~HashMap() { clear(); }

  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // Inserts the key, or replaces the value of an existing key.
  void insert(const K& key, const V& value) {
    Bucket& b = bucketOf(key);
    std::unique_lock<std::shared_mutex> guard(b.lock);
    if (!b.head) {
      b.head = new Node(key, value);
      return;
    }
    Node* n = b.head;
    for (;;) {
      if (n->key == key) {
        n->value = value;
        return;
      }
      if (!n->next) break;
      n = n->next;
    }
    n->next = new Node(key, value);
  }

  // Copies the value of the key into out; false (out untouched) when absent.
  bool find(const K& key, V& out) const {
    const Bucket& b = bucketOf(key);
    std::shared_lock<std::shared_mutex> guard(b.lock);
    for (const Node* n = b.head; n; n = n->next) {
      if (n->key == key) {
        out = n->value;
        return true;
      }
    }
    return false;
  }

  bool exist(const K& key) const {
    const Bucket& b = bucketOf(key);
    std::shared_lock<std::shared_mutex> guard(b.lock);
    for (const Node* n = b.head; n; n = n->next) {
      if (n->key == key) return true;
    }
    return false;
  }

  // Empties every bucket in index order, each under its writer lock.
  void clear() {
    for (size_t i = 0; i < bucketCount_; ++i) {
      Bucket& b = buckets_[i];
      Node* chain = nullptr;
      {
        std::unique_lock<std::shared_mutex> guard(b.lock);
        chain = b.head;
        b.head = nullptr;
      }
      // Destroy the nodes outside the lock: a value's destructor may be slow.
      while (chain) {
        Node* next = chain->next;
        delete chain;
        chain = next;
      }
    }
  }

  size_t bucketCount() const { return bucketCount_; }

 private:
  struct Node {
    Node(const K& k, const V& v) : key(k), value(v) {}
    Node* next = nullptr;
    K key;
    V value;
  };
  struct Bucket {
    Node* head = nullptr;               // guarded by lock
    mutable std::shared_mutex lock;     // guards the chain and its values
  };

  Bucket& bucketOf(const K& key) { return buckets_[hasher_(key) % bucketCount_]; }
  const Bucket& bucketOf(const K& key) const { return buckets_[hasher_(key) % bucketCount_]; }

  size_t bucketCount_;
  std::unique_ptr<Bucket[]> buckets_;
  H hasher_;
};

}  // namespace hashmap
}  // namespace utils
}  // namespace qlm
