// Private helpers of the parameter store shared by its source files.
#pragma once

#include <string>

namespace qlm {
namespace params_internal {

// Raises notice 57001 (parameter store failure) with an empty text.
void raiseStoreNotice();

// "<name>" as an SQL identifier: in double quotes, inner quotes doubled, so
// a plug-in name can never change the statement.
std::string quoteIdentifier(const std::string& name);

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

// Why a set's operation cannot reach the database.
extern const char* const DATABASE_NOT_OPEN;

}  // namespace params_internal
}  // namespace qlm
