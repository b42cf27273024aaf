// Release text and program folder.
#include "host_texts.h"

#include <limits.h>
#include <unistd.h>

#include "utils/version.h"

namespace qlm {
namespace host {

std::string versionText() {
  char buffer[64];
  if (!qlm::getFullVersion(buffer, sizeof(buffer))) return std::string();
  return buffer;
}

std::string programDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace host
}  // namespace qlm
