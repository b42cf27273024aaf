// The provider registry. It keeps accepted providers by provider type with
// the interface version registered for each type, and a list of pending
// additions made during one library's plugin_connect call; the loader
// confirms or cancels them when the call returns. The registry owns every
// provider it holds. It is created and used only by the Loader, from the one
// thread that loads plug-ins, and has no lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/export.h"
#include "core/provider.h"

namespace qlm {
namespace core {

class Loader;

class QLM_CORE_API Host {
 public:
  using ProviderList = std::list<Provider*>;

  // Validates `provider` and, when valid, appends it to the pending
  // additions of its type; an invalid provider is deleted. Called by a
  // library's plugin_connect.
  bool add(Provider* provider);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  friend class Loader;
  friend class Provider;

  struct ProviderTypeRecord {
    uint32_t major = 0;
    uint32_t minor = 0;
    ProviderList providers;
  };

  Host();
  ~Host();

  void registerType(const std::string& type, uint32_t major, uint32_t minor);
  bool registerProvider(Provider* provider);
  bool validateProvider(Provider* provider) const;
  bool knows(const std::string& type) const;
  uint32_t getMajorVersion(const std::string& type) const;
  uint32_t getMinorVersion(const std::string& type) const;
  const ProviderList* getProviders(const std::string& type) const;
  // Moves every pending addition into the accepted providers; false when
  // nothing was pending. `confirmed` (optional) receives the moved providers.
  bool confirmAddictions(std::vector<Provider*>* confirmed = nullptr);
  void cancelAddictions();
  void clearProviders();
  // Deletes the given accepted providers (those of one library being
  // unloaded) and removes them from their type's list.
  void removeProviders(const std::vector<Provider*>& providers);

  std::map<std::string, ProviderTypeRecord> types_;
  std::map<std::string, ProviderList> pending_;
};

}  // namespace core
}  // namespace qlm
