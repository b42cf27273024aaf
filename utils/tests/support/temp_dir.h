// A fresh temporary folder per test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qlm_test {

// Ties a folder's life to the object's: made on construction, deleted on destruction.
class TempDir {
 public:
  // mkdtemp writes the unique name over the X's in place, so pattern must be writable.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qlm-test-XXXXXX").string();
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // With ec, a failed removal is ignored instead of throwing from the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Only joins the path; creates no file.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qlm_test
