// Paths of the storage files under the user-data directory.
#include "storage_paths.h"

#include "utils/filesystem.h"

namespace qlm {
namespace utils {
namespace db {

namespace {
// The user-data directory's resources/db folder, with a trailing "/".
std::string databaseDir() {
  std::string dir = filesystem::FileSystem::instance()->qlmUserDataDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "resources/db";
  filesystem::checkAndInitDir(dir);
  return dir + "/";
}
}  // namespace

std::string ordersDatabasePath() { return databaseDir() + "orders.sqlite"; }
std::string binDatabasePath() { return databaseDir() + "bin-monitor.sqlite"; }

}  // namespace db
}  // namespace utils
}  // namespace qlm
