// Generated JSON documents for tests that compare documents: nested
// objects and arrays of every kind of value, and changed copies.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace dispatcher_test {

// Generated documents and changed copies of them: a leaf replaced by a
// value that == holds equal but is written otherwise, or by another value,
// a member renamed, added or dropped, an element added or dropped.
class JsonGenerator {
 public:
  explicit JsonGenerator(uint32_t seed) : random_(seed) {}

  nlohmann::json document(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nlohmann::json(pick(3) - 1);
      case 1: return nlohmann::json(static_cast<uint64_t>(pick(3)));
      case 2: return nlohmann::json(kFloats[pick(sizeof kFloats / sizeof kFloats[0])]);
      case 3: return nlohmann::json(std::string(static_cast<size_t>(pick(3)), 'a'));
      case 4: return nlohmann::json(pick(2) == 0);
      case 5: return nlohmann::json();
      case 6: return nlohmann::json::binary({static_cast<uint8_t>(pick(2))}, pick(2));
      case 7: {
        nlohmann::json object = nlohmann::json::object();
        for (int n = pick(4); n > 0; --n) object[std::string(1, static_cast<char>('a' + pick(4)))] = document(depth - 1);
        return object;
      }
      default: {
        nlohmann::json array = nlohmann::json::array();
        for (int n = pick(4); n > 0; --n) array.push_back(document(depth - 1));
        return array;
      }
    }
  }

  // A copy of `doc` with one change somewhere in it (or none).
  nlohmann::json changed(const nlohmann::json& doc) {
    nlohmann::json copy = doc;
    change(copy);
    return copy;
  }

 private:
  static constexpr double kFloats[] = {0.0, -0.0, 1.0, 0.5, 2.0, -1.0};

  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  void change(nlohmann::json& doc) {
    if (doc.is_object() && !doc.empty() && pick(3) > 0) {
      auto it = doc.begin();
      std::advance(it, pick(static_cast<int>(doc.size())));
      switch (pick(4)) {
        case 0: return change(*it);
        case 1: doc.erase(it); return;
        case 2: doc["z"] = document(1); return;
        default: {
          nlohmann::json value = *it;
          doc.erase(it);
          doc["y"] = value;
          return;
        }
      }
    }
    if (doc.is_array() && !doc.empty() && pick(3) > 0) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(doc.size())));
      switch (pick(3)) {
        case 0: return change(doc[at]);
        case 1: doc.erase(doc.begin() + static_cast<std::ptrdiff_t>(at)); return;
        default: doc.push_back(document(1)); return;
      }
    }
    if (doc.is_number_integer() && pick(2)) {
      doc = static_cast<double>(doc.get<int64_t>());
    } else if (doc.is_number_unsigned() && pick(2)) {
      doc = pick(2) ? nlohmann::json(static_cast<int64_t>(doc.get<uint64_t>())) : nlohmann::json(static_cast<double>(doc.get<uint64_t>()));
    } else if (doc.is_number_float() && pick(2)) {
      doc = -doc.get<double>();
    } else if (pick(4) > 0) {
      doc = document(1);
    }
  }

  std::mt19937 random_;
};

}  // namespace dispatcher_test
