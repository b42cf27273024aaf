// Random UUIDs for the ids the dispatcher makes.
#include "orders/order_ids.h"

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

uint64_t newStamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string newUuid() {
  // One generator per thread (it is not safe to share), seeded once from
  // the system's entropy. The library's default generator reads the system
  // for every id; a re-planned route takes a new id for every step, so that
  // read was most of the cost of following a new route.
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}
