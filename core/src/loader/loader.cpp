// The plug-in loader: search, load, connect, confirm or cancel, unload.
#include "core/loader.h"

#include <sys/stat.h>

#include <exception>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {
constexpr const char* kLibraryExtension = "so";
constexpr const char* kConnectSymbol = "plugin_connect";
using ConnectFunction = bool (*)(Host*);

size_t fileNameStart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

Loader::Loader() : paths_{"./plugins/"} {}

Loader::~Loader() { unloadAll(); }

std::string Loader::resolvePathExtension(const std::string& path) {
  const size_t start = fileNameStart(path);
  const size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot >= start) return path;
  return path + "." + kLibraryExtension;
}

std::string Loader::getPluginName(const std::string& path) {
  const size_t start = fileNameStart(path);
  const size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot >= start) return path.substr(start, dot - start);
  return path.substr(start);
}

bool Loader::load(const std::string& name) {
  const std::string plugin = getPluginName(name);
  // A plug-in that is held already stays as it is: connecting it again
  // would register its providers twice and leak the second handle.
  if (libraries_.count(plugin)) return true;

  const std::string file = resolvePathExtension(name);
  std::unique_ptr<DLibrary> library;
  for (const std::string& dir : paths_) {
    const std::string path = dir + file;
    std::string reason;
    library = DLibrary::load(path, &reason);
    if (library) break;
    // A missing file is normal (the next path may hold it); a file that
    // exists but does not load is worth a line (missing dependency, ...).
    if (fileExists(path)) QLM_LOG_TEXT(error, "Failed to load plugin library " + path + ": " + reason);
  }
  if (!library) return false;

  auto connect = reinterpret_cast<ConnectFunction>(library->getSymbol(kConnectSymbol));
  if (!connect) {
    QLM_LOG_TEXT(error, "Failed to initialize plugin " + name + ": connect function not found");
    return false;
  }

  bool connected = false;
  try {
    connected = connect(&host_);
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, "plugin_connect of " + name + " threw: " + e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "plugin_connect of " + name + " threw an unknown exception");
  }
  if (!connected) {
    QLM_LOG_TEXT(error, "Self registry failed on plugin " + name);
    host_.cancelAddictions();
    return false;  // the library is freed after its providers are gone
  }

  std::vector<Provider*> providers;
  if (!host_.confirmAddictions(&providers)) {
    QLM_LOG_TEXT(error, "Nothing registered by plugin " + name);
    return false;
  }
  LoadedLibrary& held = libraries_[plugin];
  held.library = std::move(library);
  held.providers = std::move(providers);
  return true;
}

bool Loader::load(const std::string& directory, const std::string& name) {
  if (directory.empty()) return load(name);
  const char last = directory.back();
  if (last == '/' || last == '\\') return load(directory + name);
  return load(directory + "/" + name);
}

bool Loader::unload(const std::string& name) {
  auto it = libraries_.find(getPluginName(name));
  if (it == libraries_.end()) return false;
  // The providers' code lives in the library: delete them before freeing it.
  host_.removeProviders(it->second.providers);
  libraries_.erase(it);
  return true;
}

void Loader::unloadAll() {
  host_.clearProviders();
  libraries_.clear();
}

bool Loader::isLoaded(const std::string& name) const { return libraries_.count(getPluginName(name)) != 0; }

void Loader::getLoadedPlugins(std::vector<const std::string*>& out) const {
  out.reserve(out.size() + libraries_.size());
  for (const auto& entry : libraries_) out.push_back(&entry.first);
}

std::vector<std::string> Loader::getLoaderPaths() const { return paths_; }

void Loader::addLoaderPath(const std::string& path) { paths_.push_back(path); }

bool Loader::addProvider(Provider* provider) {
  if (!provider) {
    QLM_LOG_TEXT(error, "Trying to add null provider");
    return false;
  }
  return host_.registerProvider(provider);
}

void Loader::registerType(const std::string& type, uint32_t major, uint32_t minor) {
  host_.registerType(type, major, minor);
}

const Host::ProviderList* Loader::getProviders(const std::string& type) const { return host_.getProviders(type); }

}  // namespace core
}  // namespace qlm
