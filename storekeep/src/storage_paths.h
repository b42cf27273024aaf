// Where the storage files live in production: the user-data directory's
// resources/db folder (created when missing).
#pragma once

#include <string>

namespace qlm {
namespace utils {
namespace db {

// <user-data dir>/resources/db/orders.sqlite
std::string ordersDatabasePath();
// <user-data dir>/resources/db/bin-monitor.sqlite
std::string binDatabasePath();

}  // namespace db
}  // namespace utils
}  // namespace qlm
