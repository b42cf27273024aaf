// Provider compatibility check and the plug-in provider base.
#include "core/provider.h"

#include "core/host.h"
#include "core/nplugin_interface_provider.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

// Decides whether a provider fits the host by comparing the version the provider carries itself
// with the one the host records for the provider's type. NPluginInterfaceProvider supplies the
// type name and the versions that this check reads through virtual calls.
Provider::~Provider() = default;

// Both numbers must be equal: a provider at 1.2 is refused by a host at 1.3 just as by one at 2.2.
// A type the host does not know gives false without a log line; a mismatch logs both versions.
bool Provider::isCompatible(const Host& host) const {
  const std::string type = qlmGetType();
  if (!host.knows(type)) return false;
  const uint32_t major = host.getMajorVersion(type);
  const uint32_t minor = host.getMinorVersion(type);
  const uint32_t selfMajor = getSelfMajorVersion();
  const uint32_t selfMinor = getSelfMinorVersion();
  if (major == selfMajor && minor == selfMinor) return true;
  QLM_LOG_TEXT(error, getName() + "'s Quelmar SDK version is " + std::to_string(selfMajor) + "." +
                          std::to_string(selfMinor) +
                          ", which is incompatible with current Quelmar SDK version " +
                          std::to_string(major) + "." + std::to_string(minor));
  return false;
}

}  // namespace core

const std::string NPluginInterfaceProvider::QLM_PROVIDER_TYPE = "NPluginInterface";

NPluginInterfaceProvider::~NPluginInterfaceProvider() = default;

uint32_t NPluginInterfaceProvider::getMajorVersion() const { return QLM_INTERFACE_MAJOR_VERSION; }
uint32_t NPluginInterfaceProvider::getMinorVersion() const { return QLM_INTERFACE_MINOR_VERSION; }
uint32_t NPluginInterfaceProvider::getSelfMajorVersion() const { return selfMajorVersion_; }
uint32_t NPluginInterfaceProvider::getSelfMinorVersion() const { return selfMinorVersion_; }
std::string NPluginInterfaceProvider::getName() const { return name_; }
std::string NPluginInterfaceProvider::getCompleteVersion() const { return completeVersion_; }
std::string NPluginInterfaceProvider::qlmGetType() const { return QLM_PROVIDER_TYPE; }

}  // namespace qlm
