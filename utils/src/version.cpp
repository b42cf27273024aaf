// The framework's version getters.
#include "utils/version.h"

#include <cstring>

namespace qlm {
namespace {
// Exposes one version as separate numbers, as a combined number and as text. The text getters
// share copyText, which fills a buffer the caller owns and reports by its result whether the text
// fitted.
constexpr uint32_t kMajor = 3;
constexpr uint32_t kMinor = 3;
constexpr uint32_t kPatch = 4;
constexpr const char* kVersionText = "3.3.4";
constexpr const char* kBuildText = "release";
constexpr const char* kFullVersionText = "3.3.4+release";

bool copyText(const char* text, char* buffer, size_t size) {
  const size_t length = std::strlen(text);
  // The terminator needs its own byte: "3.3.4" has length 5, so size 5 is refused and 6 fits.
  if (!buffer || size <= length) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}
}  // namespace

uint32_t getMajorVersion() { return kMajor; }
uint32_t getMinorVersion() { return kMinor; }
uint32_t getPatchVersion() { return kPatch; }
// Minor and patch get three decimal digits each, so 3.3.4 becomes 3003004.
uint32_t getVersionNumber() { return kMajor * 1000000u + kMinor * 1000u + kPatch; }

bool getVersion(char* buffer, size_t size) { return copyText(kVersionText, buffer, size); }
bool getBuild(char* buffer, size_t size) { return copyText(kBuildText, buffer, size); }
bool getFullVersion(char* buffer, size_t size) { return copyText(kFullVersionText, buffer, size); }
bool getSourceID(char* buffer, size_t size) { return copyText("", buffer, size); }
bool getPreVersion(char* buffer, size_t size) { return copyText("", buffer, size); }

}  // namespace qlm
