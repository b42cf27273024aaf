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
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Stores come at most once per query interval: a scan is cheap.
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.used < oldest->second.used) oldest = e;
      }
      entries_.erase(oldest);
    }
    it = entries_.try_emplace(key).first;
  }
  it->second.text = std::move(text);
  it->second.used = ++uses_;
}

size_t QueryCache::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace http
}  // namespace vyr
