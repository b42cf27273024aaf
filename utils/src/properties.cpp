// The process-wide property store.
#include "utils/properties.h"

namespace qlm {
namespace utils {

namespace {
// Keeps one JSON document for the whole process behind a mutex, handing out copies and taking a
// full replacement or a merge. Merging descends only where both sides hold objects: {"a":{"x":1}}
// with {"a":{"y":2}} keeps x and y, while {"a":5} replaces the whole object.
void deepMerge(nlohmann::json& target, const nlohmann::json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it.value().is_object()) {
      deepMerge(*existing, it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}
}  // namespace

Properties::Properties() : doc_(nlohmann::json::object()) {}

Properties* Properties::Instance() {
  // Never deleted, so code that runs during process exit can still use it.
  static Properties* properties = new Properties();
  return properties;
}

nlohmann::json Properties::get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return doc_;
}

bool Properties::get(const std::string& pointer, nlohmann::json& out) const {
  try {
    const nlohmann::json::json_pointer path(pointer);
    std::lock_guard<std::mutex> guard(lock_);
    // Tested first, so a missing path leaves out untouched.
    if (!doc_.contains(path)) return false;
    out = doc_.at(path);
    return true;
  } catch (const std::exception&) {
    return false;  // malformed pointer
  }
}

void Properties::set(const nlohmann::json& doc) {
  std::lock_guard<std::mutex> guard(lock_);
  doc_ = doc;
}

bool Properties::merge(const nlohmann::json& patch, std::string& error) {
  if (!patch.is_object()) {
    error = "properties to merge must be a JSON object";
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // set accepts any JSON value; one that is not an object is discarded here, as it has no keys to
  // merge into.
  if (!doc_.is_object()) doc_ = nlohmann::json::object();
  deepMerge(doc_, patch);
  return true;
}

}  // namespace utils
}  // namespace qlm
