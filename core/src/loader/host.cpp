// The provider registry: accepted providers by type, and the pending
// additions of the plugin_connect call under way.
#include "core/host.h"

#include <algorithm>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

// Owns the providers and keeps them in two stages. add() checks a provider and puts it in
// pending_; confirmAddictions() then moves the pending ones to the lists in types_, or
// cancelAddictions() deletes them. A type must be registered before a provider of that type is
// accepted.
Host::Host() = default;

Host::~Host() { clearProviders(); }

// Takes ownership in any case: a refused provider is deleted, so the caller must not touch it
// after false.
bool Host::add(Provider* provider) {
  if (!provider) {
    QLM_LOG_TEXT(error, "Trying to add a null provider");
    return false;
  }
  if (!validateProvider(provider)) {
    delete provider;
    return false;
  }
  pending_[provider->qlmGetType()].push_back(provider);
  return true;
}

void Host::registerType(const std::string& type, uint32_t major, uint32_t minor) {
  if (types_.count(type)) return;  // the first registration stays
  ProviderTypeRecord record;
  record.major = major;
  record.minor = minor;
  types_.emplace(type, std::move(record));
}

// Skips the pending stage, so cancelAddictions() doesn't undo it. `provider` must not be null; a
// refused one is deleted.
bool Host::registerProvider(Provider* provider) {
  if (!validateProvider(provider)) {
    delete provider;
    return false;
  }
  types_[provider->qlmGetType()].providers.push_back(provider);
  return true;
}

bool Host::validateProvider(Provider* provider) const {
  const std::string type = provider->qlmGetType();
  if (knows(type)) {
    if (provider->isCompatible(*this)) return true;
    QLM_LOG_TEXT(error, "Incompatible " + type + " provider version");
    return false;
  }
  QLM_LOG_TEXT(error, type + " provider type isn't registered");
  return false;
}

bool Host::knows(const std::string& type) const { return types_.count(type) != 0; }

// Zero also stands for an unknown type; knows() tells the two apart.
uint32_t Host::getMajorVersion(const std::string& type) const {
  auto it = types_.find(type);
  return it == types_.end() ? 0 : it->second.major;
}

uint32_t Host::getMinorVersion(const std::string& type) const {
  auto it = types_.find(type);
  return it == types_.end() ? 0 : it->second.minor;
}

// Null means an unknown type, while a known one without providers gives an empty list. The list
// belongs to the host and changes with later additions and removals.
const Host::ProviderList* Host::getProviders(const std::string& type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second.providers;
}

bool Host::confirmAddictions(std::vector<Provider*>* confirmed) {
  if (pending_.empty()) return false;
  for (auto& [type, list] : pending_) {
    auto& target = types_[type].providers;
    for (Provider* p : list) {
      target.push_back(p);
      // Appended to what the vector already holds. The host still owns these pointers; they can be
      // handed to removeProviders() later.
      if (confirmed) confirmed->push_back(p);
    }
  }
  pending_.clear();
  return true;
}

void Host::cancelAddictions() {
  for (auto& entry : pending_) {
    for (Provider* p : entry.second) delete p;
  }
  pending_.clear();
}

void Host::clearProviders() {
  for (auto& entry : types_) {
    for (Provider* p : entry.second.providers) delete p;
    // The type and its version stay registered, so new providers can still be added.
    entry.second.providers.clear();
  }
}

void Host::removeProviders(const std::vector<Provider*>& providers) {
  for (Provider* p : providers) {
    for (auto& entry : types_) {
      auto& list = entry.second.providers;
      auto it = std::find(list.begin(), list.end(), p);
      // Only a pointer found in a list is deleted, so one that is repeated in `providers` or was
      // never accepted is passed over.
      if (it != list.end()) {
        list.erase(it);
        delete p;
        break;
      }
    }
  }
}

}  // namespace core
}  // namespace qlm
