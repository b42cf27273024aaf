// The direct conversion of messages to JSON values (message_json.h). The
// printer writes every field of a proto3 message: unset scalars as their
// default, repeated fields even when empty, message fields and oneof members
// (proto3 "optional" ones included) only when set. The parser then decides
// the kind of each number from its text: digits alone are an unsigned
// number, digits after '-' a signed one, anything with a point or an
// exponent a double read from that text. Each value below is built as that
// text would read back, without writing the text where it can be worked out.
#include "message_json.h"

#include <google/protobuf/descriptor.pb.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace vyr {

namespace {

using json = nlohmann::json;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Messages nested deeper are left to the printer, which gives up at 64
// levels.
constexpr int kMaxDepth = 32;

// Whole numbers below these print as plain digits with the printer's 15
// (double) or 6 (float) significant digits.
constexpr double kPlainDoubleLimit = 1e15;
constexpr double kPlainFloatLimit = 1e6;

// Types whose JSON form is the plain object of their fields.
bool plainMessageType(const Descriptor& type) {
  if (type.file()->syntax() != FileDescriptor::SYNTAX_PROTO3) return false;
  if (type.options().map_entry() || type.extension_range_count() > 0) return false;
  return type.full_name().compare(0, 16, "google.protobuf.") != 0;
}

// Unknown fields are not printed, except that the printer reads one carrying
// a declared field's number as a value of that field.
bool unknownFieldsSkipped(const Message& message, const Reflection& reflection, const Descriptor& type) {
  const auto& unknown = reflection.GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const int number = unknown.field(i).number();
    if (number <= 0 || type.FindFieldByNumber(number) != nullptr) return false;
  }
  return true;
}

// Valid UTF-8 as the parser accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF. The printer drops or rewrites other bytes.
bool validUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int tail = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      tail = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      tail = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      tail = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p <= tail) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i <= tail; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += tail + 1;
  }
  return true;
}

// Standard base64 with padding, as the printer writes bytes fields.
std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    text += kDigits[group >> 18];
    text += kDigits[(group >> 12) & 63];
    text += kDigits[(group >> 6) & 63];
    text += kDigits[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t group = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    text += kDigits[group >> 18];
    text += kDigits[(group >> 12) & 63];
    text += rest == 2 ? kDigits[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

json integerValue(int64_t value) {
  // A non-negative number's text reads back as unsigned.
  return value >= 0 ? json(static_cast<uint64_t>(value)) : json(value);
}

// A number text read back as the parser reads it.
json numberFromText(const char* text) {
  if (std::strpbrk(text, ".eE") == nullptr) {
    errno = 0;
    if (text[0] == '-') {
      const long long value = std::strtoll(text, nullptr, 10);
      if (errno == 0) return json(static_cast<int64_t>(value));
    } else {
      const unsigned long long value = std::strtoull(text, nullptr, 10);
      if (errno == 0) return json(static_cast<uint64_t>(value));
    }
    // Out of range of both: read as a double below, as the parser does.
  }
  return json(std::strtod(text, nullptr));
}

// The printer formats with the C library and mends a decimal comma; the
// text paths below are only taken while the library writes a point.
bool decimalPoint() {
  const std::lconv* conventions = std::localeconv();
  return conventions != nullptr && std::strcmp(conventions->decimal_point, ".") == 0;
}

json nonFinite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// A whole number below `limit` prints as its digits ("-0" for negative zero,
// which reads back as a signed 0).
json plainWholeNumber(double value) {
  return std::signbit(value) ? json(static_cast<int64_t>(value)) : json(static_cast<uint64_t>(value));
}

// A double prints with 15 significant digits when they give it back, else 17.
bool doubleValue(double value, json& out) {
  if (!std::isfinite(value)) {
    out = nonFinite(value);
    return true;
  }
  if (value != std::trunc(value)) {
    // The text has a point or an exponent and gives the double back.
    out = value;
    return true;
  }
  if (std::fabs(value) < kPlainDoubleLimit) {
    out = plainWholeNumber(value);
    return true;
  }
  // Large whole numbers print as digits or with an exponent.
  if (!decimalPoint()) return false;
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
  out = numberFromText(text);
  return true;
}

// A float prints with 6 significant digits when they give it back as a float,
// else 9; the parser reads that text as a double, not the float's own value.
bool floatValue(float value, json& out) {
  if (!std::isfinite(value)) {
    out = nonFinite(value);
    return true;
  }
  if (value == std::trunc(value) && std::fabs(value) < kPlainFloatLimit) {
    out = plainWholeNumber(value);
    return true;
  }
  if (!decimalPoint()) return false;
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  // The printer also retries when reading back reports a range error, as it
  // does for subnormal floats.
  char* end = nullptr;
  errno = 0;
  const float back = std::strtof(text, &end);
  if (errno != 0 || *end != '\0' || back != value) std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  out = numberFromText(text);
  return true;
}

bool stringValue(const std::string& text, json& out) {
  if (!validUtf8(text)) return false;
  out = text;
  return true;
}

bool messageValue(const Message& message, int depth, json& out);

// One value of a field: element `index` of a repeated field, or the field
// itself when `index` is negative.
bool fieldValue(const Message& message, const Reflection& r, const FieldDescriptor* field, int index, json& out) {
  const bool one = index < 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out = integerValue(one ? r.GetInt32(message, field) : r.GetRepeatedInt32(message, field, index));
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      out = uint64_t{one ? r.GetUInt32(message, field) : r.GetRepeatedUInt32(message, field, index)};
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers are printed as quoted decimal text.
      out = std::to_string(one ? r.GetInt64(message, field) : r.GetRepeatedInt64(message, field, index));
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      out = std::to_string(one ? r.GetUInt64(message, field) : r.GetRepeatedUInt64(message, field, index));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return doubleValue(one ? r.GetDouble(message, field) : r.GetRepeatedDouble(message, field, index), out);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return floatValue(one ? r.GetFloat(message, field) : r.GetRepeatedFloat(message, field, index), out);
    case FieldDescriptor::CPPTYPE_BOOL:
      out = one ? r.GetBool(message, field) : r.GetRepeatedBool(message, field, index);
      return true;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums print as their numbers, values the enum does not name included.
      out = integerValue(one ? r.GetEnumValue(message, field) : r.GetRepeatedEnumValue(message, field, index));
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = one ? r.GetStringReference(message, field, &scratch)
                                    : r.GetRepeatedStringReference(message, field, index, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        out = base64(text);
        return true;
      }
      return stringValue(text, out);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return false;
}

bool fieldJson(const Message& message, const Reflection& r, const FieldDescriptor* field, int depth, json& out) {
  if (!field->is_repeated()) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return messageValue(r.GetMessage(message, field), depth + 1, out);
    }
    return fieldValue(message, r, field, -1, out);
  }
  const int size = r.FieldSize(message, field);
  out = json::array();
  auto& list = out.get_ref<json::array_t&>();
  list.resize(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    const bool done = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
                          ? messageValue(r.GetRepeatedMessage(message, field, i), depth + 1, list[i])
                          : fieldValue(message, r, field, i, list[i]);
    if (!done) return false;
  }
  return true;
}

bool messageValue(const Message& message, int depth, json& out) {
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  if (depth > kMaxDepth || !plainMessageType(type) || !unknownFieldsSkipped(message, r, type)) return false;
  out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    if (field->is_map()) return false;
    // Message fields and oneof members are printed only when set.
    const bool presence = !field->is_repeated() && (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
                                                    field->containing_oneof() != nullptr);
    if (presence && !r.HasField(message, field)) continue;
    json value;
    if (!fieldJson(message, r, field, depth, value)) return false;
    members.emplace(field->name(), std::move(value));
  }
  return true;
}

}  // namespace

bool messageToJsonDirect(const google::protobuf::Message& message, nlohmann::json& out) {
  return messageValue(message, 0, out);
}

}  // namespace vyr
