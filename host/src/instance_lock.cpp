// Single-instance lock on ./qlm.cfg (see instance_lock.h).
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qlm {
namespace host {

namespace {
// The descriptor that holds the lock; never closed while the process runs.
std::atomic<int> gLockFd{-1};
}  // namespace

InstanceLock::Result InstanceLock::acquire(const std::string& path, std::string& error) {
  if (gLockFd.load() >= 0) return Result::Acquired;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "can not open " + path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return Result::HeldElsewhere;
    error = "can not lock " + path + ": " + std::strerror(saved);
    return Result::Failed;
  }
  gLockFd.store(fd);
  return Result::Acquired;
}

bool InstanceLock::held() { return gLockFd.load() >= 0; }

}  // namespace host
}  // namespace qlm
