// Text conversions of ORDERSTATE.
#include "orders/order_state.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace {
// Indexed by the state's value.
const std::array<const char*, 11> kStateTexts = {
    "CREATED", "WAITING", "RUNNING", "SUSPENDED", "FINISHED",       "FAILED",
    "STOPPED", "ERROR",   "NONE",    "TOBEDISPATCHED", "MANUAL_FINISHED",
};
}  // namespace

// A value outside the table, such as -1 or 11, gives "UNKNOW", a text that orderStateFromString
// refuses, so it cannot be read back into a state.
std::string orderStateToString(ORDERSTATE state) {
  const auto value = static_cast<int32_t>(state);
  if (value < 0 || static_cast<size_t>(value) >= kStateTexts.size()) return "UNKNOW";
  return kStateTexts[static_cast<size_t>(value)];
}

ORDERSTATE orderStateFromString(std::string text) {
  // Upper-casing the local copy lets "finished" match "FINISHED". The cast to unsigned char is
  // needed because toupper is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kStateTexts.size(); ++i)
    if (text == kStateTexts[i]) return static_cast<ORDERSTATE>(i);
  throw std::runtime_error("Unknown ORDERSTATE " + text);
}
