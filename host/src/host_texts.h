// Texts and folder names of the host program shared by its parts.
#pragma once

#include <string>

namespace qlm {
namespace host {

// The release text shown by --version and in the log: "3.3.4+release".
std::string versionText();

// The program's folder (the executable's folder, from /proc/self/exe);
// empty when it cannot be read.
std::string programDir();

}  // namespace host
}  // namespace qlm
