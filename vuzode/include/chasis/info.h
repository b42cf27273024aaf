// The robot information record: one JSON document of facts about the running
// system (product version, current map, ...) that components put values into
// at JSON pointers and that the host reports in its heartbeat.
#pragma once

#include <exception>
#include <string>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <nlohmann/json.hpp>

namespace qlm {
namespace chasis {

class Info {
 public:
  static Info* Instance();

  // A copy of the document (null until the first value is put in).
  nlohmann::json getJson();

  // Puts value at pointer ("/CURRENT_MAP"), creating missing objects on the
  // way. False with the reason in error when the pointer is not valid or the
  // path runs through a value that is not an object; the document is then
  // unchanged.
  template <typename T>
  bool setValue(const std::string& pointer, const T& value, std::string& error) {
    try {
      const nlohmann::json::json_pointer at(pointer);
      const nlohmann::json converted(value);
      boost::unique_lock<boost::shared_mutex> guard(mutex_);
      // Edit a copy so a failure half-way down the path changes nothing.
      nlohmann::json edited = document_;
      edited[at] = converted;
      document_.swap(edited);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

 private:
  struct object_creator {
    object_creator();
  };
  static object_creator create_object;

  Info();
  ~Info();
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;

  nlohmann::json document_;           // guarded by mutex_
  mutable boost::shared_mutex mutex_;  // guards document_
};

}  // namespace chasis
}  // namespace qlm
