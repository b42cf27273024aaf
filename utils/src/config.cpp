// The host's option map, kept for later readers.
#include "utils/config.h"

namespace qlm {

// Keeps a copy of the parsed program options under a lock; readers get copies, and a later init()
// replaces the whole map.
Config* Config::Instance() {
  static Config* config = new Config();
  return config;
}

void Config::init(const boost::program_options::variables_map& map) {
  std::lock_guard<std::mutex> guard(lock_);
  map_ = map;
  initialized_ = true;
}

bool Config::initialized() const {
  std::lock_guard<std::mutex> guard(lock_);
  return initialized_;
}

boost::program_options::variables_map Config::getConfigMap() const {
  std::lock_guard<std::mutex> guard(lock_);
  return map_;
}

bool Config::has(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = map_.find(key);
  // A key stored with an empty value counts as absent, as does any key before init().
  return initialized_ && it != map_.end() && !it->second.empty();
}

}  // namespace qlm
