// Log statement of the parameter store: like QLM_LOG_RAW, but with the
// Function attribute given by the caller, so that the records of the header
// templates name the operation the plug-in called ("qlm::core::NPlugin::
// loadParam", "qlm::MutableParam<int>::init") whatever class implements it.
// The Plugin attribute is that of the library the statement is compiled into.
#pragma once

#include <string>

#include "utils/logger/logger.h"

#define QLM_PARAM_LOG(lvl, function, msgexpr)                                                   \
  do {                                                                                          \
    auto& qlm_plg_ = ::coreLogger::get();                                                       \
    if (auto qlm_prec_ = qlm_plg_.open_record(                                                  \
            (::boost::log::keywords::severity = ::boost::log::trivial::lvl))) {                 \
      ::boost::log::record_ostream qlm_pstrm_(qlm_prec_);                                       \
      qlm_pstrm_ << ::boost::log::add_value("Function", std::string(function))                  \
                 << ::boost::log::add_value("Plugin", std::string(QLM_PLUGIN_NAME)) << (msgexpr); \
      qlm_pstrm_.flush();                                                                       \
      qlm_plg_.push_record(std::move(qlm_prec_));                                               \
    }                                                                                           \
  } while (0)

// The plain-text form "[Text][...]".
#define QLM_PARAM_LOG_TEXT(lvl, function, text) \
  QLM_PARAM_LOG(lvl, function, ::qlm::formatLogArgs(std::string("Text"), (text)))
