// The bucketed hash map: replace, miss, prefix keys, clear, one bucket, and
// concurrent readers and writers (also run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/hash_map.h"

using qlm::utils::hashmap::HashMap;

namespace {
// Counts live values so a test can see that replacing keeps one node.
struct Counted {
  static std::atomic<int> live;
  Counted() { ++live; }
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
  int value = 0;
};
std::atomic<int> Counted::live{0};
}  // namespace

TEST(HashMap, InsertReplacesFindMissesAndPrefixKeysAreDistinct) {
  for (size_t buckets : {size_t(1031), size_t(1), size_t(0)}) {
    HashMap<std::string, int> map(buckets);
    map.insert("key", 1);
    map.insert("ke", 2);
    map.insert("key2", 3);
    map.insert("key", 4);
    int out = -1;
    EXPECT_TRUE(map.find("key", out));
    EXPECT_EQ(out, 4);
    EXPECT_TRUE(map.find("ke", out));
    EXPECT_EQ(out, 2);
    EXPECT_TRUE(map.find("key2", out));
    EXPECT_EQ(out, 3);
    out = -1;
    EXPECT_FALSE(map.find("k", out));
    EXPECT_EQ(out, -1) << "a miss must leave the output alone";
    EXPECT_FALSE(map.exist("key3"));
    EXPECT_EQ(map.bucketCount(), buckets == 0 ? 1u : buckets);
  }
}

TEST(HashMap, ReplacingKeepsOneNodeAndClearAcceptsNewInserts) {
  {
    HashMap<std::string, Counted> map(1);
    const int before = Counted::live;
    map.insert("a", Counted(1));
    map.insert("a", Counted(2));
    map.insert("b", Counted(3));
    EXPECT_EQ(Counted::live - before, 2);
    Counted out;
    EXPECT_TRUE(map.find("a", out));
    EXPECT_EQ(out.value, 2);
    map.clear();
    EXPECT_FALSE(map.exist("a"));
    EXPECT_FALSE(map.exist("b"));
    map.insert("a", Counted(5));
    EXPECT_TRUE(map.find("a", out));
    EXPECT_EQ(out.value, 5);
  }
  EXPECT_EQ(Counted::live, 0) << "the destructor frees every node";
}

TEST(HashMap, ConcurrentReadersAlwaysSeeWholeValues) {
  // Writers replace each key's text with one of two whole values; readers
  // must only ever see one of them (never a torn or freed text).
  HashMap<std::string, std::string> map(7);  // few buckets: many collisions
  const int keys = 200;
  const std::string shortText(8, 'a');
  const std::string longText(300, 'b');
  for (int k = 0; k < keys; ++k) map.insert("k" + std::to_string(k), shortText);

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 60; ++round) {
        for (int k = w; k < keys; k += 3) map.insert("k" + std::to_string(k), (round % 2) ? longText : shortText);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      std::string out;
      // At least one full round, also when the writers finish before this
      // thread is first scheduled.
      do {
        for (int k = 0; k < keys; ++k) {
          if (!map.find("k" + std::to_string(k), out) || (out != shortText && out != longText)) ++bad;
          if (!map.exist("k" + std::to_string(k))) ++bad;
          ++reads;
        }
      } while (!done);
    });
  }
  for (int w = 0; w < 3; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}
