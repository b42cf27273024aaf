// Small helpers shared by the model store tests: messages from JSON text and
// the keys of a message list.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "chasis/json_form.h"
#include "model/model.pb.h"

namespace chasis_test {

// A message parsed from JSON text; a bad text fails the test run loudly.
template <typename M>
M fromJson(const std::string& text) {
  M message;
  std::string error;
  if (!qlm::chasis::jsonform::parse(text, message, error)) throw std::runtime_error("bad test JSON: " + error);
  return message;
}

template <typename List>
std::vector<std::string> keysOf(const List& list) {
  std::vector<std::string> keys;
  for (const auto& entry : list) keys.push_back(entry.key());
  return keys;
}

// A backup name: a 14-digit time stamp followed by suffix.
inline bool isBackupName(const std::string& name, const std::string& suffix) {
  if (name.size() != 14 + suffix.size() || name.compare(14, std::string::npos, suffix) != 0) return false;
  for (size_t i = 0; i < 14; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace chasis_test
