// Texts of the host program shared by its parts.
#pragma once

#include <string>

namespace qlm {
namespace host {

// The release text shown by --version and in the log: "3.3.4+release".
std::string versionText();

}  // namespace host
}  // namespace qlm
