// Keeping a condition of the process-wide error table in step with what the
// dispatcher sees: raised while it holds (its first text stays while it
// stays raised), cleared once it is gone.
#pragma once

#include <cstdint>
#include <string>

// Raises error `code` with `text` while `raise`, unless it is raised already;
// clears it otherwise.
void keepError(uint16_t code, bool raise, const std::string& text);
// The same for a warning.
void keepWarning(uint16_t code, bool raise, const std::string& text);
