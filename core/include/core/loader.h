// The plug-in loader: finds a plug-in library by name in its loader paths,
// calls the library's plugin_connect with its registry, and holds the
// library when the call registered at least one valid provider. QLM is the
// concrete loader a host holds; it opens registerType and getProviders.
//
// On Linux a plug-in Name is the file <loader path>Name.so; the library
// finds its own dependencies in <loader path>Name/ through its RUNPATH
// ($ORIGIN/Name), set by the build.
//
// The loader has no lock: a host loads plug-ins from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/dlibrary.h"
#include "core/export.h"
#include "core/host.h"

namespace qlm {
namespace core {

class QLM_CORE_API Loader {
 public:
  virtual ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Loads and connects the plug-in library `name` (a bare plug-in name, or a
  // path relative to each loader path, with or without extension). Loading a
  // plug-in that is held already changes nothing and returns true.
  bool load(const std::string& name);
  bool load(const std::string& directory, const std::string& name);
  // Deletes the providers the library registered, then frees it.
  bool unload(const std::string& name);
  // Deletes every provider, then frees every library.
  void unloadAll();
  bool isLoaded(const std::string& name) const;
  void getLoadedPlugins(std::vector<const std::string*>& out) const;
  std::vector<std::string> getLoaderPaths() const;
  void addLoaderPath(const std::string& path);
  // Puts a provider straight into the registry (no library, no pending step).
  bool addProvider(Provider* provider);

  // The plug-in name of a path: its file name without the last extension.
  static std::string getPluginName(const std::string& path);
  // The path with the platform's library extension added when its file name
  // has no extension ("a.b/c" -> "a.b/c.so", "c.lib" unchanged).
  static std::string resolvePathExtension(const std::string& path);

 protected:
  Loader();
  void registerType(const std::string& type, uint32_t major, uint32_t minor);
  const Host::ProviderList* getProviders(const std::string& type) const;

 private:
  struct LoadedLibrary {
    std::unique_ptr<DLibrary> library;
    std::vector<Provider*> providers;  // what its plugin_connect registered
  };

  // Held libraries by plug-in name (the file name without extension).
  std::map<std::string, LoadedLibrary> libraries_;
  Host host_;
  std::vector<std::string> paths_;
};

class QLM_CORE_API QLM : public Loader {
 public:
  QLM() = default;
  using Loader::getProviders;
  using Loader::registerType;
};

}  // namespace core
}  // namespace qlm
