// The parameter store's notice of a failure (57001), raised by its source
// files.
#pragma once

#include <string>

namespace qlm {
namespace params_internal {

// Raises notice 57001 (parameter store failure) with an empty text.
void raiseStoreNotice();

// Raises the store notice when it goes out of scope, if asked to. Declared
// before a lock guard, it raises after the lock is released: listeners to
// the error table may use the set.
class PendingNotice {
 public:
  PendingNotice() = default;
  PendingNotice(const PendingNotice&) = delete;
  PendingNotice& operator=(const PendingNotice&) = delete;
  ~PendingNotice();
  void raise() { pending_ = true; }

 private:
  bool pending_ = false;
};

}  // namespace params_internal
}  // namespace qlm
