// Paths of named files inside a folder of the user-data directory, for the
// stores that take file names from outside: the object and script stores
// and the map reader's maps folder. A name is confined by its text and by
// the file system: a symbolic link inside the folder that leads out of it
// (or to nothing) is refused like a ".." in the name, so reading, writing
// or deleting by name never reaches a file outside the folder.
#pragma once

#include <string>

namespace qlm {
namespace chasis {

// folder + "/" + name when name is a relative path that stays inside the
// folder: not empty, not absolute, no ".." component, no NUL, and every
// symbolic link on its way resolving to a place below the folder's own real
// path (the folder itself may be a link). Else false with the reason.
bool pathInFolder(const std::string& folder, const std::string& name, std::string& path, std::string& error);

}  // namespace chasis
}  // namespace qlm
