// Dynamic libraries through dlopen/dlsym/dlclose.
#include "core/dlibrary.h"

#include <dlfcn.h>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

// Owns a dlopen handle from load() until the destructor closes it, so symbols from getSymbol()
// must not be used after that. RTLD_NOW makes a library with unresolved functions fail in load()
// rather than at a later call.
std::unique_ptr<DLibrary> DLibrary::load(const std::string& path, std::string* error) {
  if (path.empty()) return nullptr;
  dlerror();  // clear an earlier error
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      const char* reason = dlerror();
      *error = reason ? reason : "unknown error";
    }
    return nullptr;
  }
  return std::unique_ptr<DLibrary>(new DLibrary(handle));
}

DLibrary::~DLibrary() {
  if (handle_) dlclose(handle_);
}

void* DLibrary::getSymbol(const std::string& name) {
  if (!handle_) {
    QLM_LOG_TEXT(error, "Can't inspect library symbols, library isn't loaded");
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle_, name.c_str());
  // A symbol whose address is null is treated as not found.
  if (!symbol) {
    QLM_LOG_TEXT(error, "Library symbol " + name + " not found");
    return nullptr;
  }
  return symbol;
}

}  // namespace core
}  // namespace qlm
