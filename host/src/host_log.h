// Log statements of the host whose Function attribute is a fixed name
// ("main", "exitQLM", "NDeviceManager::initDevice", ...) rather than the
// name of the C++ function that writes them, so operators and log filters
// see the same names whatever helper function does the work.
#pragma once

#include <string>

#include "utils/logger/logger.h"

#define QLM_HOST_LOG(lvl, function, msgexpr)                                                                \
  do {                                                                                                      \
    auto& qlm_lg_ = ::coreLogger::get();                                                                    \
    if (auto qlm_rec_ = qlm_lg_.open_record((::boost::log::keywords::severity = ::boost::log::trivial::lvl))) { \
      ::boost::log::record_ostream qlm_strm_(qlm_rec_);                                                     \
      qlm_strm_ << ::boost::log::add_value("Function", std::string(function))                               \
                << ::boost::log::add_value("Plugin", std::string("Quelmar")) << (msgexpr);                  \
      qlm_strm_.flush();                                                                                    \
      qlm_lg_.push_record(std::move(qlm_rec_));                                                             \
    }                                                                                                       \
  } while (0)

// Plain text: "[Text][" text "]".
#define QLM_HOST_TEXT(lvl, function, text) \
  QLM_HOST_LOG(lvl, function, ::qlm::formatLogArgs(std::string("Text"), (text)))
