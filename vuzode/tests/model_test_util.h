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

}  // namespace chasis_test
