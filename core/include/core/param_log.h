// Log statement of the parameter store: like QLM_LOG_RAW, but with the
// Function attribute given by the caller, so that the records of the header
// templates name the operation the plug-in called ("qlm::core::NPlugin::
// loadParam", "qlm::MutableParam<int>::init") whatever class implements it.
// The Plugin attribute is that of the library the statement is compiled into.
#pragma once

#include <string>

#include "utils/logger/logger.h"

#define QLM_PARAM_LOG(lvl, function, msgexpr) QLM_LOG_AS(function, QLM_PLUGIN_NAME, lvl, msgexpr)

// The plain-text form "[Text][...]".
#define QLM_PARAM_LOG_TEXT(lvl, function, text) \
  QLM_PARAM_LOG(lvl, function, ::qlm::formatLogArgs(std::string("Text"), (text)))
