// Log statements of the host whose Function attribute is a fixed name
// ("main", "exitQLM", "NDeviceManager::initDevice", ...) rather than the
// name of the C++ function that writes them, so operators and log filters
// see the same names whatever helper function does the work.
#pragma once

#include <string>

#include "utils/logger/logger.h"

#define QLM_HOST_LOG(lvl, function, msgexpr) QLM_LOG_AS(function, "Quelmar", lvl, msgexpr)

// Plain text: "[Text][" text "]".
#define QLM_HOST_TEXT(lvl, function, text) \
  QLM_HOST_LOG(lvl, function, ::qlm::formatLogArgs(std::string("Text"), (text)))
