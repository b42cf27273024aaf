// The state of an order, a simple order or a block, and its text form: the
// upper-case word that storage, queries and notifications carry.
#pragma once

#include <cstdint>
#include <string>

enum class ORDERSTATE : int32_t {
  CREATED = 0,
  WAITING = 1,
  RUNNING = 2,
  SUSPENDED = 3,
  FINISHED = 4,
  FAILED = 5,
  STOPPED = 6,
  ERROR = 7,
  NONE = 8,
  TOBEDISPATCHED = 9,
  MANUAL_FINISHED = 10,
};

// The state's word; "UNKNOW" (so spelled: readers of the stored rows know it
// that way) for a value outside the enumeration.
std::string orderStateToString(ORDERSTATE state);

// The state of a word in any mix of cases. Any other text throws
// std::runtime_error "Unknown ORDERSTATE " followed by the upper-cased text.
ORDERSTATE orderStateFromString(std::string text);

// FINISHED and STOPPED are final: an order or simple order never leaves them.
inline bool isFinalState(ORDERSTATE state) {
  return state == ORDERSTATE::FINISHED || state == ORDERSTATE::STOPPED;
}
