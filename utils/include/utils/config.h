// The host's option map (command line and qlm.cfg, a program_options
// variables map), kept for every later reader: the log set-up, the user-data
// directory and the Lua option table.
#pragma once

#include <mutex>
#include <string>

#include <boost/program_options/variables_map.hpp>

namespace qlm {

class Config {
 public:
  static Config* Instance();

  void init(const boost::program_options::variables_map& map);
  bool initialized() const;
  // A copy of the option map (empty before init).
  boost::program_options::variables_map getConfigMap() const;
  // True when the map holds a value under key.
  bool has(const std::string& key) const;

  // Copies the value of key into out. False (out untouched) when the store is
  // not initialised, the key is absent or its value has another type.
  template <typename T>
  bool get(const std::string& key, T& out) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialized_) return false;
    auto it = map_.find(key);
    if (it == map_.end() || it->second.empty()) return false;
    const T* value = boost::any_cast<T>(&it->second.value());
    if (!value) return false;
    out = *value;
    return true;
  }

 private:
  Config() = default;
  mutable std::mutex lock_;  // guards map_ and initialized_
  boost::program_options::variables_map map_;
  bool initialized_ = false;
};

}  // namespace qlm
