// The program's folders: the folder of the running executable and its
// assets folder ("<program dir>/assets") with the default model,
// calibration, scene, sounds and objects.
#pragma once

#include <mutex>
#include <string>

namespace qlm {

class Assets {
 public:
  static Assets* Instance();

  // Records the program folder (from /proc/self/exe). True on success; on
  // failure the current working directory stands in.
  bool init();
  // "<program dir>/assets" (without a trailing "/"); empty before init().
  std::string assetsDir() const;
  std::string programDir() const;

 private:
  Assets() = default;
  mutable std::mutex lock_;  // guards programDir_
  std::string programDir_;
};

}  // namespace qlm
