// Random UUIDs for the ids the dispatcher makes.
#include "orders/order_ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

std::string newUuid() {
  // The generator is not safe to share between threads: one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}
