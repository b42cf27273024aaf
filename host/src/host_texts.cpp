// The release text.
#include "host_texts.h"

#include "utils/version.h"

namespace qlm {
namespace host {

std::string versionText() {
  char buffer[64];
  if (!qlm::getFullVersion(buffer, sizeof(buffer))) return std::string();
  return buffer;
}

}  // namespace host
}  // namespace qlm
