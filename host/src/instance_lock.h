// The single-instance lock: an exclusive advisory lock (flock) on the
// configuration file "./qlm.cfg" of the folder the host is started in.
//
// The descriptor stays open, and so the lock held, for the life of the
// process; the system drops it when the process ends, however it ends.
// flock is used rather than fcntl record locks because a record lock is
// dropped when any descriptor of the file is closed in the process (for
// example when the option parser closes its own stream of qlm.cfg).
#pragma once

#include <string>

namespace qlm {
namespace host {

class InstanceLock {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  // Takes the lock on `path` without waiting. Failed: `error` says why.
  static Result acquire(const std::string& path, std::string& error);
  // True while this process holds the lock.
  static bool held();
};

}  // namespace host
}  // namespace qlm
