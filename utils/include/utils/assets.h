// The program's folders: the folder of the running executable and its
// assets folder ("<program dir>/assets") with the default model,
// calibration, scene, sounds and objects, and the profile files of
// "<assets>/profiles/".
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm {

class Assets {
 public:
  static Assets* Instance();

  // Records the program folder (from /proc/self/exe). True on success; on
  // failure the current working directory stands in.
  bool init();
  // Takes programDir as the program folder instead (tests, embedders).
  void init(const std::string& programDir);
  // "<program dir>/assets" (without a trailing "/"); empty before init().
  std::string assetsDir() const;
  std::string programDir() const;

  // The profiles: an object from file name ("maproperties.json") to the
  // parsed content of each JSON file of "<assets>/profiles/". Read on the
  // first call after init and kept; a file that is not JSON is logged and
  // left out, a missing folder gives an empty object.
  nlohmann::json profiles();

 private:
  Assets() = default;
  void setProgramDir(const std::string& folder);
  nlohmann::json readProfiles(const std::string& folder) const;

  mutable std::mutex lock_;  // guards programDir_, profiles_ and profilesRead_
  std::string programDir_;
  nlohmann::json profiles_ = nlohmann::json::object();
  bool profilesRead_ = false;
};

}  // namespace qlm
