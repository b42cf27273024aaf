// Sleep on the monotonic clock.
#include "utils/sleep.h"

#include <chrono>
#include <thread>

namespace qlm {
namespace utils {

void sleep(uint64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // sleep_until may wake early on a signal: loop until the deadline is met.
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace utils
}  // namespace qlm
