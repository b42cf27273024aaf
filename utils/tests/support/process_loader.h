// A plug-in loader that lives until the process ends, as the host's does.
// The host never destroys the plug-in objects its providers make (their
// threads and call-backs may run until exit), so a test that makes one keeps
// the library that holds its code, and the object itself, reachable to the
// end instead of unloading the library under it.
#pragma once

#include <memory>
#include <vector>

#include "core/loader.h"

namespace qlm_test {

// A new loader, kept (with every library it loads) until the process ends.
inline qlm::core::QLM& processLoader() {
  static auto* const loaders = new std::vector<std::unique_ptr<qlm::core::QLM>>();
  loaders->push_back(std::make_unique<qlm::core::QLM>());
  return *loaders->back();
}

}  // namespace qlm_test
