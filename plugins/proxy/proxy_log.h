// Log statements of the device proxy whose Function attribute is a fixed
// name rather than that of the C++ function writing them: every line of a
// configuration load carries "VyrProxy::loadConfig", whichever reader of a
// scene object writes it, and the bin writer's lines a name below
// "VyrProxy::CallBin::". The framework's fixed-name statement does the work.
#pragma once

#include <string>

#include "core/param_log.h"

#define PROXY_LOG(lvl, function, text) QLM_PARAM_LOG(lvl, function, (text))
