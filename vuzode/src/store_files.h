// File helpers shared by the model, calibration, object and script stores:
// paths below the user-data directory, reads and atomic writes of store
// files (under a store's file mutex where it has one), listings, and the
// dated backup with size-bounded pruning. Names from outside are checked
// against their folder by pathInFolder (chasis/store_path.h).
// Nothing here logs: the stores log the outcome in their own functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

namespace qlm {
namespace chasis {
namespace storefiles {

// The user-data directory joined with relative ("resources/models"), with
// exactly one "/" between them.
std::string userDataPath(const std::string& relative);

// Parent folder of a path in generic form ("a/b/c.json" -> "a/b").
std::string parentFolder(const std::string& path);

// path relative to folder, "/" separated.
std::string relativeName(const std::string& path, const std::string& folder);

// A temporary file of an atomic write in progress (".<name>.tmpXXXXXX"),
// left out of listings.
bool isTemporaryFile(const std::string& path);

// Every file below folder (sub-folders included) as a name relative to it,
// without the temporary files of writes in progress.
std::vector<std::string> storedNames(const std::string& folder);

// Local time written "%d%02d%02d%02d%02d%02d" (year, month, day, hour,
// minute, second), the stamp of backup names.
std::string backupStamp();

// Largest object or script file the stores read into memory.
constexpr std::uintmax_t kMaxStoreFileBytes = 64ull * 1024 * 1024;

// Reads a whole store file. False with the line to log in failure:
// "<path> not exist.", "Can't open <path>" or "Read <path> error: <reason>".
bool readStoreFile(const std::string& path, std::string& text, std::string& failure);

// readStoreFile under a shared lock of the store's file mutex.
bool readStoreFile(boost::shared_mutex& files, const std::string& path, std::string& text, std::string& failure);

// Writes a store file atomically (temporary file, then rename). A failure
// raises the file-write notice and gives the reason.
bool writeStoreFile(const std::string& path, const std::string& text, std::string& reason);

// writeStoreFile under an exclusive lock of the store's file mutex; existed
// tells whether the file was there before (an update, not a creation).
bool writeStoreFile(boost::shared_mutex& files, const std::string& path, const std::string& text, bool& existed,
                    std::string& reason);

struct BackupPlan {
  std::string target;          // the file about to be replaced
  std::string folder;          // where the backups live
  std::string extension;       // backups pruning may delete ("model", "cp")
  std::uintmax_t sizeLimit;    // total bytes the folder is pruned to
  std::string suffix;          // name after the stamp (".robot.model")
};

// Prunes the backup folder to its size limit (oldest backups first, at most
// 255 per call), then copies target into it as stamp + suffix, replacing a
// backup of the same second. A folder that cannot be made skips the backup
// (true). False with the reason when a step throws.
bool backupAndPrune(const BackupPlan& plan, std::string& failure);

}  // namespace storefiles
}  // namespace chasis
}  // namespace qlm
