// A process-wide property store: one JSON document into which plug-ins merge
// the property templates they declare (for scene objects and the like).
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm {
namespace utils {

class Properties {
 public:
  static Properties* Instance();

  // A copy of the whole document (an empty object at first).
  nlohmann::json get() const;
  // The value at a JSON pointer ("/Message_Robot/properties"); false when
  // the pointer is malformed or names nothing.
  bool get(const std::string& pointer, nlohmann::json& out) const;
  void set(const nlohmann::json& doc);
  // Deep merge: objects are merged member by member, any other value
  // replaces the one it meets. patch must be an object; else false with
  // error and the document unchanged.
  bool merge(const nlohmann::json& patch, std::string& error);

 private:
  Properties();
  mutable std::mutex lock_;  // guards doc_
  nlohmann::json doc_;
};

}  // namespace utils
}  // namespace qlm
