// The robot link's catch-all for thread bodies and call-backs: whatever
// escapes the work is logged under a name, never passed on.
#pragma once

#include <exception>
#include <string>

#include "utils/logger/logger.h"

namespace vyr {

// Runs `body`; true when it ended normally, false when something escaped it
// (logged as an error under `what`).
template <typename Body>
bool logFailure(const std::string& what, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    QLM_LOG(error, what, std::string(e.what()));
  } catch (...) {
    QLM_LOG(error, what, std::string("unknown exception"));
  }
  return false;
}

}  // namespace vyr
