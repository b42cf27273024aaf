// One loaded dynamic library: load, symbol look-up, unload on destruction.
// This is the one place that talks to the platform's dynamic loader.
#pragma once

#include <memory>
#include <string>

#include "core/export.h"

namespace qlm {
namespace core {

class QLM_CORE_API DLibrary {
 public:
  // Loads the library file at `path` (symbols resolved at once). Null when
  // the path is empty or the library cannot be loaded; `error` (optional)
  // then receives the loader's reason.
  static std::unique_ptr<DLibrary> load(const std::string& path, std::string* error = nullptr);

  ~DLibrary();
  DLibrary(const DLibrary&) = delete;
  DLibrary& operator=(const DLibrary&) = delete;

  // Address of an exported symbol, or null (logged).
  void* getSymbol(const std::string& name);

 private:
  explicit DLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace core
}  // namespace qlm
