// See error_table.h.
#include "error_table.h"

#include "utils/error_codes.h"

// Can be called repeatedly with the current state: a code already set keeps its first text, and
// clearing ignores the text.
void keepError(uint16_t code, bool raise, const std::string& text) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  if (raise) {
    if (!codes->errorExists(code)) codes->setError(code, text);
  } else if (codes->errorExists(code)) {
    codes->clearError(code);
  }
}

// The same rule for warnings, checked separately from errors.
void keepWarning(uint16_t code, bool raise, const std::string& text) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  if (raise) {
    if (!codes->warningExists(code)) codes->setWarning(code, text);
  } else if (codes->warningExists(code)) {
    codes->clearWarning(code);
  }
}
