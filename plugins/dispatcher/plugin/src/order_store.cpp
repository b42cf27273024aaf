// See order_store.h. The pass holds its storage changes and commits them in
// one transaction before it sends anything to robots or publishes a status;
// a failed commit keeps them queued for the next pass, and the alarm shows
// until a commit succeeds.
#include "order_store.h"

#include "error_table.h"
#include "storekeep/dispatcher_storage.h"
#include "vyr_dispatcher.h"

std::string storeFailedText(const std::string& reason) { return "order store failed: " + reason; }

bool VyrDispatcher::commitPassWrites() {
  auto& storage = qlm::utils::db::dispatcherStorage();
  const bool stored = storage.commitWrites();
  keepError(kErrorStoreFailed, !stored, storeFailedText(stored ? std::string() : storage.writeFailure()));
  return stored;
}
