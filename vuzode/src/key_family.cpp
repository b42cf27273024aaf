// Numbered families of parameter keys (see key_family.h).
#include "key_family.h"

namespace qlm {
namespace chasis {
namespace keyfamily {

namespace {
// Position of the "-" that starts an all-digit tail, or npos.
size_t digitTailDash(const std::string& key) {
  const size_t dash = key.rfind('-');
  if (dash == std::string::npos) return dash;
  for (size_t i = dash + 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::string::npos;
  }
  return dash;
}
}  // namespace

bool isMember(const std::string& key, const std::string& base) {
  const size_t dash = digitTailDash(key);
  return dash != std::string::npos && dash == base.size() && key.compare(0, dash, base) == 0;
}

bool endsWithMember(const std::string& key, const std::string& base) {
  // Only the last "-" can start an all-digit tail, so there is one candidate.
  const size_t dash = digitTailDash(key);
  return dash != std::string::npos && dash >= base.size() &&
         key.compare(dash - base.size(), base.size(), base) == 0;
}

}  // namespace keyfamily
}  // namespace chasis
}  // namespace qlm
