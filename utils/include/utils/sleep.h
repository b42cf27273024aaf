// Blocking sleep on the monotonic clock (unaffected by wall-clock changes).
#pragma once

#include <cstdint>

namespace qlm {
namespace utils {

// Blocks the calling thread until ms milliseconds have passed on the
// monotonic clock (0 returns at once).
void sleep(uint64_t ms);

}  // namespace utils
}  // namespace qlm
