// The order-query cache (see query_cache.h).
#include "http/query_cache.h"

#include <mutex>

namespace vyr {
namespace http {

bool QueryCache::find(const std::string& key, std::string& text) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.used = ++uses_;
  text = it->second.text;
  return true;
}

void QueryCache::store(const std::string& key, std::string text) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = entries_.try_emplace(key).first;
  bytes_ -= it->second.text.size();
  bytes_ += text.size();
  it->second.text = std::move(text);
  it->second.used = ++uses_;
  // Stores come at most once per query interval: a scan per drop is cheap.
  while (entries_.size() > 1 && (entries_.size() > capacity_ || bytes_ > maxBytes_)) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e != it && (oldest == entries_.end() || e->second.used < oldest->second.used)) oldest = e;
    }
    bytes_ -= oldest->second.text.size();
    entries_.erase(oldest);
  }
}

size_t QueryCache::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace http
}  // namespace vyr
