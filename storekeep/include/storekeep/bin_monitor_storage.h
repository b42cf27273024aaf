// The state of the site's storage bins: table binmonitor of the SQLite file
// bin-monitor.sqlite, one row per bin.
//
// How it is used: the device proxy clears the table and saves the scene's
// bins when it loads its configuration, then updates each bin's status,
// holder and connection state as its sensors report them; the order
// interface and the dispatcher read bins. All of them reach the one
// process-wide storage through binStorage(), opened on first use on
// <user-data dir>/resources/db/bin-monitor.sqlite. Tests open their own
// with BinMonitorStorage::openAt(path).
//
// The bin-monitor plug-in keeps a table of its own in the same file. The
// storage keeps one connection for its statements, which holds no lock
// between them, and opens it again when the file at the path is another
// one; a statement waits up to about 2 s for a lock another connection
// holds instead of failing at once. Operations catch their database
// errors, write one error line and return an empty list, null or nothing.
//
// getBin is asked for every unload the dispatcher decides on: it keeps the
// rows (and the absent names) it has read, under the storage's lock. A
// write through this storage forgets the row it changed; any commit of
// another connection (the bin-monitor plug-in, another storage on the
// file, a tool) forgets everything, which the storage learns from the
// file's change counter before each read (a file in WAL mode has none
// kept up to date, and then nothing is kept). So the kept row is the
// file's. An update to the value a bin already holds writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storekeep/records.h"

namespace qlm {
namespace utils {
namespace db {

class BinMonitorStorage {
 public:
  static BinMonitorStorage& instance();
  static std::unique_ptr<BinMonitorStorage> openAt(const std::string& path);
  ~BinMonitorStorage();
  BinMonitorStorage(const BinMonitorStorage&) = delete;
  BinMonitorStorage& operator=(const BinMonitorStorage&) = delete;

  const std::string& path() const;

  std::vector<BinDO> getAllBins();
  std::unique_ptr<BinDO> getBin(const std::string& binname);
  std::vector<BinDO> getByBinarea(const std::string& binarea);
  void removeBinByName(const std::string& binname);
  // Inserts the bin, or replaces the row with the same binname.
  void saveBinMonitorDO(const BinDO& bin);
  // Each changes one column of the named bin; an unknown bin changes nothing.
  void updateBinstatus(const std::string& binname, int32_t status);
  void updateHolder(const std::string& binname, int32_t holder);
  void updateConnectionStatus(const std::string& binname, uint32_t status);
  void clear();

  class impl;

 private:
  explicit BinMonitorStorage(const std::string& path);
  std::unique_ptr<impl> d_;
};

// The process-wide bin storage: BinMonitorStorage::instance().
BinMonitorStorage& binStorage();

}  // namespace db
}  // namespace utils
}  // namespace qlm
