// Versioned provider base. Every plug-in library registers providers with
// the registry (Host); the registry accepts a provider only when its type is
// registered and its interface version equals the registered one exactly.
#pragma once

#include <cstdint>
#include <string>

#include "core/export.h"

namespace qlm {
namespace core {

class Host;

class QLM_CORE_API Provider {
 public:
  virtual ~Provider();
  // The framework's own interface version.
  virtual uint32_t getMajorVersion() const = 0;
  virtual uint32_t getMinorVersion() const = 0;
  // The interface version the provider was built against.
  virtual uint32_t getSelfMajorVersion() const = 0;
  virtual uint32_t getSelfMinorVersion() const = 0;
  virtual std::string getName() const = 0;

  // True when the provider's type is registered in `host` and its own
  // version equals the registered version (major and minor).
  bool isCompatible(const Host& host) const;

 private:
  friend class Host;
  // The provider type, reached only by the registry and isCompatible.
  virtual std::string qlmGetType() const = 0;
};

}  // namespace core
}  // namespace qlm
