// Status and errors held until the locks are released (see status_outbox.h).
#include "status_outbox.h"

#include "utils/error_codes.h"

namespace proxy {

void StatusOutbox::raise(uint16_t code, std::string text) {
  pending_.push_back(
      [code, text = std::move(text)](qlm::core::NPlugin&) { qlm::ErrorCodes::Instance()->setError(code, text); });
}

void StatusOutbox::deliver(qlm::core::NPlugin& plugin) {
  std::vector<std::function<void(qlm::core::NPlugin&)>> items;
  items.swap(pending_);
  for (const auto& item : items) item(plugin);
}

}  // namespace proxy
