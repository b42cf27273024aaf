// The direct conversion of messages to JSON against the conversion it
// replaces, the protobuf JSON printer followed by the JSON parser: seeded
// random messages of the types the order interface converts, every edge
// value in every field kind (on a message type built at run time for the
// kinds those types lack), unknown fields, and the messages the walk leaves
// to the printer. Equal means equal values, equal text and the same kind at
// every node.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "action/action.pb.h"
#include "map/map.pb.h"
#include "message_json.h"
#include "model/model.pb.h"
#include "robots_status.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr/scene.pb.h"

namespace {

using json = nlohmann::json;
namespace protobuf = google::protobuf;
using protobuf::FieldDescriptor;
using protobuf::Message;

// The conversion as it was: print, then parse the text.
json printedAndParsed(const Message& message) {
  protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  // Without this the printer leaves out scalars at their default value and empty repeated fields;
  // with it an unset int32 is written as 0 and an empty list as []. The walk is held to that
  // fuller form.
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = true;
  // Member names come from the field name, so Kinds' "i32" appears as "i32" and not under its
  // json_name "renamed".
  options.preserve_proto_field_names = true;
  std::string text;
  // A message the printer refuses, such as one nested too deep, counts as an empty object, and so
  // does printed text that does not parse.
  if (!protobuf::util::MessageToJsonString(message, &text, options).ok()) return json::object();
  // The last argument turns exceptions off: text the parser refuses comes back as a discarded
  // value, which the next line turns into an empty object.
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// The path of the first node whose kind differs ("" when none does):
// nlohmann's == takes 1u, 1 and 1.0 as equal.
std::string kindDifference(const json& a, const json& b, const std::string& path) {
  // The root travels as "" so that its members become "/d" rather than "//d"; only a difference at
  // the root itself is reported as "/".
  const std::string here = path.empty() ? "/" : path;
  // Equal sizes are needed further down: they keep b[i] in range for arrays, and for objects they
  // make a one-way key lookup enough, since two key sets of equal size cannot differ if each key
  // of a is found in b.
  if (a.type() != b.type() || a.size() != b.size()) return here;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end()) return path + "/" + it.key();
      std::string difference = kindDifference(*it, *other, path + "/" + it.key());
      if (!difference.empty()) return difference;
    }
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      std::string difference = kindDifference(a[i], b[i], path + "/" + std::to_string(i));
      if (!difference.empty()) return difference;
    }
  }
  // Scalars of the same kind end here without a look at their values; sameJson has compared those
  // before it calls this.
  return "";
}

// Three checks from coarse to fine, because each can pass where the next fails: == takes 0.0 and
// -0.0 as equal, and a signed 1 and an unsigned 1 give the same text although their kinds differ.
// The first failing check names itself in the message, with both texts below it.
testing::AssertionResult sameJson(const json& actual, const json& expected) {
  const std::string actualText = vyr::compactJson(actual);
  const std::string expectedText = vyr::compactJson(expected);
  const char* difference = actual != expected ? "values" : actualText != expectedText ? "texts" : nullptr;
  if (difference) {
    return testing::AssertionFailure() << difference << " differ:\n" << actualText << "\n" << expectedText;
  }
  const std::string where = kindDifference(actual, expected, "");
  if (!where.empty()) {
    return testing::AssertionFailure() << "kinds differ at " << where << ":\n" << actualText << "\n" << expectedText;
  }
  return testing::AssertionSuccess();
}

// The direct walk converts the message, and both it and messageToJson give
// the printer's result.
testing::AssertionResult convertedAsPrinted(const Message& message) {
  const json expected = printedAndParsed(message);
  json direct;
  // Declining is a failure here. Otherwise a walk that gave up on everything would still pass,
  // since messageToJson would fall back to the printer and match it.
  if (!vyr::messageToJsonDirect(message, direct)) {
    return testing::AssertionFailure() << "declined " << message.ShortDebugString();
  }
  testing::AssertionResult same = sameJson(direct, expected);
  // The second comparison runs only if the first held, so the failure text describes the first
  // result that went wrong.
  if (same) same = sameJson(vyr::messageToJson(message), expected);
  if (!same) same << "\nof " << message.GetTypeName() << " " << message.ShortDebugString();
  return same;
}

// The walk declines the message and messageToJson still gives the printer's
// result.
testing::AssertionResult declinedAndPrinted(const Message& message) {
  json direct;
  // The converse of convertedAsPrinted: converting the message fails the check even if the result
  // would have been right, which pins down which messages are left to the printer.
  if (vyr::messageToJsonDirect(message, direct)) {
    return testing::AssertionFailure() << "converted " << message.ShortDebugString();
  }
  testing::AssertionResult same = sameJson(vyr::messageToJson(message), printedAndParsed(message));
  if (!same) same << "\nof " << message.GetTypeName() << " " << message.ShortDebugString();
  return same;
}

// Message types built at run time. Kinds has every field kind the walk
// converts, including those the system's own messages lack (64-bit and
// fixed-width integers, repeated numbers and enums, a negative enum value,
// "optional" members, a json_name that must not be used); KnownTypes and
// Mapped have what the walk leaves to the printer.
const char* const kRuntimeFile = R"(
name: "tests/message_json_kinds.proto" package: "message_json_test" syntax: "proto3"
dependency: "google/protobuf/timestamp.proto"
dependency: "google/protobuf/wrappers.proto"
dependency: "google/protobuf/struct.proto"
enum_type { name: "Colour" value { name: "NONE" number: 0 } value { name: "RED" number: 1 }
  value { name: "BELOW" number: -1 } }
message_type {
  name: "Kinds"
  field { name: "d" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
  field { name: "f" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
  field { name: "i32" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 json_name: "renamed" }
  field { name: "u32" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT32 }
  field { name: "s32" number: 5 label: LABEL_OPTIONAL type: TYPE_SINT32 }
  field { name: "fx32" number: 6 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
  field { name: "sfx32" number: 7 label: LABEL_OPTIONAL type: TYPE_SFIXED32 }
  field { name: "i64" number: 8 label: LABEL_OPTIONAL type: TYPE_INT64 }
  field { name: "u64" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT64 }
  field { name: "s64" number: 10 label: LABEL_OPTIONAL type: TYPE_SINT64 }
  field { name: "fx64" number: 11 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
  field { name: "sfx64" number: 12 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
  field { name: "b" number: 13 label: LABEL_OPTIONAL type: TYPE_BOOL }
  field { name: "s" number: 14 label: LABEL_OPTIONAL type: TYPE_STRING }
  field { name: "by" number: 15 label: LABEL_OPTIONAL type: TYPE_BYTES }
  field { name: "e" number: 16 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".message_json_test.Colour" }
  field { name: "rd" number: 17 label: LABEL_REPEATED type: TYPE_DOUBLE }
  field { name: "rf" number: 18 label: LABEL_REPEATED type: TYPE_FLOAT }
  field { name: "ri32" number: 19 label: LABEL_REPEATED type: TYPE_INT32 }
  field { name: "ru32" number: 20 label: LABEL_REPEATED type: TYPE_UINT32 }
  field { name: "ri64" number: 21 label: LABEL_REPEATED type: TYPE_INT64 }
  field { name: "ru64" number: 22 label: LABEL_REPEATED type: TYPE_UINT64 }
  field { name: "rb" number: 23 label: LABEL_REPEATED type: TYPE_BOOL }
  field { name: "rs" number: 24 label: LABEL_REPEATED type: TYPE_STRING }
  field { name: "rby" number: 25 label: LABEL_REPEATED type: TYPE_BYTES }
  field { name: "re" number: 26 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".message_json_test.Colour" }
  field { name: "child" number: 27 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".message_json_test.Kinds" }
  field { name: "children" number: 28 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".message_json_test.Kinds" }
  field { name: "one_f" number: 29 label: LABEL_OPTIONAL type: TYPE_FLOAT oneof_index: 0 }
  field { name: "one_u64" number: 30 label: LABEL_OPTIONAL type: TYPE_UINT64 oneof_index: 0 }
  field { name: "one_e" number: 31 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".message_json_test.Colour"
    oneof_index: 0 }
  field { name: "one_child" number: 32 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".message_json_test.Kinds"
    oneof_index: 0 }
  field { name: "opt_i32" number: 33 label: LABEL_OPTIONAL type: TYPE_INT32 proto3_optional: true oneof_index: 1 }
  field { name: "opt_s" number: 34 label: LABEL_OPTIONAL type: TYPE_STRING proto3_optional: true oneof_index: 2 }
  field { name: "opt_child" number: 35 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".message_json_test.Kinds"
    proto3_optional: true oneof_index: 3 }
  oneof_decl { name: "choice" } oneof_decl { name: "_opt_i32" } oneof_decl { name: "_opt_s" }
  oneof_decl { name: "_opt_child" }
}
message_type {
  name: "KnownTypes"
  field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  field { name: "stamp" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
  field { name: "count" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Int32Value" }
  field { name: "extra" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Struct" }
  field { name: "stamps" number: 5 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
}
message_type {
  name: "Mapped"
  field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  field { name: "table" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE
    type_name: ".message_json_test.Mapped.TableEntry" }
  nested_type { name: "TableEntry" options { map_entry: true }
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } }
}
)";

// Owns the types parsed from kRuntimeFile and makes messages of them by name. The messages refer
// to descriptors and prototypes held here, so they must not outlive this object.
class RuntimeTypes {
 public:
  // Built on first use and kept until the program ends, which is longer than the messages the
  // tests make from it.
  static RuntimeTypes& instance() {
    static RuntimeTypes types;
    return types;
  }
  std::unique_ptr<Message> make(const std::string& name) {
    // Takes the short name: "Kinds" looks up "message_json_test.Kinds". An unknown name gives a
    // null pointer, and so does any name if the file description was not accepted.
    const protobuf::Descriptor* type = pool_.FindMessageTypeByName("message_json_test." + name);
    return type ? std::unique_ptr<Message>(factory_.GetPrototype(type)->New()) : nullptr;
  }

 private:
  // The pool of generated types lies underneath, so the timestamp, wrappers and struct files that
  // kRuntimeFile depends on are found there and need not be described again.
  RuntimeTypes() : pool_(protobuf::DescriptorPool::generated_pool()), factory_(&pool_) {
    protobuf::FileDescriptorProto file;
    // Nothing is reported from here if the text does not parse or the pool rejects the file; the
    // pool then lacks the types and make returns null, which the random message test checks before
    // it starts.
    if (protobuf::TextFormat::ParseFromString(kRuntimeFile, &file)) pool_.BuildFile(file);
  }
  // Declared before the factory, which is given its address: members are built in this order and
  // destroyed in reverse, so the pool is there for as long as the factory.
  protobuf::DescriptorPool pool_;
  protobuf::DynamicMessageFactory factory_;
};

// A plain function, so that its name can stand as the factory in a NamedType next to those from
// generated().
std::unique_ptr<Message> kinds() { return RuntimeTypes::instance().make("Kinds"); }

// JSON has no numbers for these: the printer writes them as the strings "NaN", "Infinity" and
// "-Infinity", so they can be compared with == after parsing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Many of these sit where the printed form switches between plain digits and an exponent, and with
// it the parsed kind between integer and float. The printer tries 15 significant digits and takes
// 17 if those do not read back equal. So 999999999999999 stays an integer and 1e15 becomes
// "1e+15", a float; 1234567890123450 fits 15 digits and is written with an exponent, while
// 1234567890123456 needs more and comes out as plain digits.
const std::vector<double> kEdgeDoubles = {
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, -2.5, 1.0 / 3, 1e-5, 1e-7, 123456789012345.0, -123456789012345.0,
    123456789012345.67, 999999999999999.0, 1e15, -1e15, 1234567890123456.0, 1234567890123450.0, 9007199254740993.0,
    1e16, 12345678901234568.0, 1e17, 123456789012345678.0, 1e21, 9.2233720368547758e18, 1.8446744073709552e19,
    -9.2233720368547758e18, 3.6893488147419103e19, 1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN,
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(), kNaN, kInf, -kInf};
// The same switch for floats lies at 6 digits: 999999 is printed as an integer, 1e6 as "1e+06".
// 16777217 is not representable as a float and rounds to its neighbour 16777216. The smallest
// entries are subnormal.
const std::vector<float> kEdgeFloats = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.3f, 1.5f, -2.75f, 999999.0f, 1e6f, -1e6f, 1234567.0f, 16777216.0f, 16777217.0f,
    1e10f, 1e-10f, 2.5e-5f, 100.125f, 3.14159265f, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-40f,
    std::numeric_limits<float>::denorm_min(), 1.17549421e-38f, kNaNf, kInff, -kInff};
// Kept as 64-bit values although the fields have 32 bits; store narrows them.
const std::vector<int64_t> kEdgeInt32s = {0, 1, -1, 42, -42, INT32_MIN, INT32_MAX};
const std::vector<uint64_t> kEdgeUInt32s = {0, 1, 42, 2147483648u, UINT32_MAX};
// 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so a detour
// through double would show. The printer writes 64-bit integers as strings.
const std::vector<int64_t> kEdgeInt64s = {0, 1, -1, 9007199254740993, INT64_MIN, INT64_MAX};
const std::vector<uint64_t> kEdgeUInt64s = {0, 1, 9007199254740993, uint64_t{1} << 63, UINT64_MAX};
// Characters that a JSON writer may escape or mishandle: quotes and control characters, a NUL in
// the middle (hence the explicit length 10, as the text would end at the NUL otherwise), the line
// separators U+2028 and U+2029, the byte order mark, noncharacters, the code points on both sides
// of the surrogate range, and the first or last ones of a UTF-8 length.
const std::vector<std::string> kEdgeTexts = {
    "", "a", "\"\\/\b\f\n\r\t", std::string("nul\0inside", 10), "\x01\x1f\x7f", "<>&'=", "caf\xc3\xa9",
    "\xe2\x80\xa8\xe2\x80\xa9", "\xef\xbb\xbf", "\xef\xbf\xbe\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
    "\xed\x9f\xbf\xee\x80\x80", "\xc2\xad\xd8\x80\xdf\xbf", "\xe0\xa0\x80"};
// Bytes are printed as base64. Lengths 0 to 4 go through each padding: "a" gives "YQ==", "ab"
// gives "YWI=", "abc" gives "YWJj". The last entry gives "+/+/", which would read "-_-_" in the
// URL-safe alphabet.
const std::vector<std::string> kEdgeBytes = {"", "a", "ab", "abc", "abcd", std::string("\0\xff\xfe", 3),
                                             "\xfb\xff\xbf"};
// 77 and the two extremes are not declared in Colour. proto3 enums are open, so a field keeps such
// a number and the printer writes it as it is.
const std::vector<int> kEdgeEnums = {0, 1, -1, 77, INT32_MIN, INT32_MAX};
// Byte runs that are not valid UTF-8: a stray byte, an overlong form, a
// surrogate, beyond U+10FFFF, a cut-off sequence, a lone continuation byte.
const std::vector<std::string> kInvalidUtf8 = {"\xff", "\xc0\x80", "\xe0\x80\xaf", "\xed\xa0\x80",
                                               "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xc2", "\xf8\x88\x80\x80\x80"};

// The number of values that store accepts as `edge` for this field, which runs from 0 to one less.
// The two must change together, as store indexes the lists without a check.
size_t edgeCount(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return kEdgeDoubles.size();
    case FieldDescriptor::CPPTYPE_FLOAT: return kEdgeFloats.size();
    case FieldDescriptor::CPPTYPE_INT32: return kEdgeInt32s.size();
    case FieldDescriptor::CPPTYPE_UINT32: return kEdgeUInt32s.size();
    case FieldDescriptor::CPPTYPE_INT64: return kEdgeInt64s.size();
    case FieldDescriptor::CPPTYPE_UINT64: return kEdgeUInt64s.size();
    case FieldDescriptor::CPPTYPE_BOOL: return 2;
    case FieldDescriptor::CPPTYPE_ENUM: return kEdgeEnums.size();
    case FieldDescriptor::CPPTYPE_STRING:
      // Strings and bytes share one C++ type in protobuf, so the declared type has to tell them
      // apart here and in store.
      return field->type() == FieldDescriptor::TYPE_BYTES ? kEdgeBytes.size() : kEdgeTexts.size();
    // Message fields have no edge values of their own; with 0 the edge test passes over them.
    case FieldDescriptor::CPPTYPE_MESSAGE: return 0;
  }
  return 0;
}

// Fills messages of any type by reflection with random values, a good share
// of them edge values; texts are valid UTF-8 unless asked otherwise.
class RandomFiller {
 public:
  // The same seed gives the same message in the same build, so a failing round can be run again
  // from its number. A filler serves one message tree, because its budget is not refilled.
  explicit RandomFiller(uint64_t seed, int invalidTextPercent = 0) : rng_(seed), invalidPercent_(invalidTextPercent) {}

  void fill(Message& message, int depth = 0) {
    const protobuf::Descriptor* type = message.GetDescriptor();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      // Members of a real oneof wait for the second loop, since setting one here would clear
      // another set before it. "optional" members sit in synthetic oneofs only and are filled
      // here. The budget is looked at per field and not per element, so it can drop somewhat below
      // zero.
      if (field->real_containing_oneof() != nullptr || budget_ <= 0) continue;
      // Kinds contains itself, so without a depth limit the recursion would be bounded by the
      // budget alone.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= kDepth) continue;
      if (field->is_repeated()) {
        const size_t count = chance(30) ? 0 : 1 + below(4);
        for (size_t k = 0; k < count; ++k) store(message, field, true, depth, -1);
      } else if (chance(field->has_presence() ? 50 : 65)) {
        // A field that loses the draw is left untouched, so messages also carry unset members and
        // scalars at their default.
        store(message, field, false, depth, -1);
      }
    }
    for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
      // protobuf lists the real oneofs before the synthetic ones, so an index below
      // real_oneof_decl_count is a real one. In Kinds that is "choice" alone.
      const protobuf::OneofDescriptor* oneof = type->oneof_decl(i);
      const FieldDescriptor* field = oneof->field(static_cast<int>(below(oneof->field_count())));
      // A message member drawn at the depth limit leaves the whole oneof unset; no other member is
      // drawn in its place.
      if (chance(30) || (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= kDepth)) continue;
      store(message, field, false, depth, -1);
    }
  }

  // Sets the field (adds to it when `add`), to edge value `edge` of its kind
  // or, when `edge` is negative, to a random value.
  void store(Message& message, const FieldDescriptor* field, bool add, int depth, int edge) {
    --budget_;
    const protobuf::Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = doubleValue(edge);
        add ? r->AddDouble(&message, field, v) : r->SetDouble(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = floatValue(edge);
        add ? r->AddFloat(&message, field, v) : r->SetFloat(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        // The two branches meet as uint64_t, so -42 passes through as 2^64 - 42 and the cast
        // brings it back to -42.
        const auto v = static_cast<int32_t>(edge >= 0 ? kEdgeInt32s[edge] : randomBits(32, true));
        add ? r->AddInt32(&message, field, v) : r->SetInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(edge >= 0 ? kEdgeUInt32s[edge] : randomBits(32, false));
        add ? r->AddUInt32(&message, field, v) : r->SetUInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = edge >= 0 ? kEdgeInt64s[edge] : static_cast<int64_t>(randomBits(64, true));
        add ? r->AddInt64(&message, field, v) : r->SetInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = edge >= 0 ? kEdgeUInt64s[edge] : randomBits(64, false);
        add ? r->AddUInt64(&message, field, v) : r->SetUInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        // Edge 0 is false and edge 1 is true, which matches the count of 2 in edgeCount.
        const bool v = edge >= 0 ? edge == 1 : chance(50);
        add ? r->AddBool(&message, field, v) : r->SetBool(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = edge >= 0 ? kEdgeEnums[edge] : enumValue(field);
        // The variants that take a number are used because the ones that take a value descriptor
        // could not store an undeclared number.
        add ? r->AddEnumValue(&message, field, v) : r->SetEnumValue(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        const bool bytes = field->type() == FieldDescriptor::TYPE_BYTES;
        std::string v = edge >= 0 ? (bytes ? kEdgeBytes[edge] : kEdgeTexts[edge]) : (bytes ? randomBytes() : text());
        add ? r->AddString(&message, field, std::move(v)) : r->SetString(&message, field, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // Asking for the mutable child already marks the field as set, even if nothing is stored
        // in it.
        Message* child = add ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
        // One child in five stays empty, to cover a message that is present but has only defaults.
        if (chance(80)) fill(*child, depth + 1);
        break;
      }
    }
  }

  // How many texts were made invalid by this filler. The last test derives from it whether the
  // walk has to decline the message.
  int invalidTexts() const { return invalidTexts_; }

 private:
  // The root has depth 0, so a random tree has at most four levels, far fewer than the nested()
  // cases that test the depth limits.
  static constexpr int kDepth = 3;

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // A value from 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap round to the
  // largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A random integer of a random width up to `bits`, negative half the time
  // when `negative`.
  uint64_t randomBits(int bits, bool negative) {
    // Drawing the width first makes small numbers as likely as large ones; an even draw over 64
    // bits would almost always give 18 or more digits.
    const int width = 1 + static_cast<int>(below(static_cast<size_t>(bits)));
    // The width is at least 1, so the shift is at most 63; a shift by 64 would be undefined.
    uint64_t v = rng_() >> (64 - width);
    // Negation in unsigned arithmetic, which wraps and so has no overflow to fear: 5 becomes 2^64
    // - 5, read as -5 after the cast to a signed type.
    if (negative && chance(50)) v = ~v + 1;
    return v;
  }

  double doubleValue(int edge) {
    if (edge >= 0) return kEdgeDoubles[edge];
    switch (below(5)) {
      case 0: return kEdgeDoubles[below(kEdgeDoubles.size())];
      case 1: {  // any bit pattern: subnormals, NaN payloads, everything
        const uint64_t bits = rng_();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      // Whole numbers of any size, which fall on both sides of the switch between integer and
      // exponent form.
      case 2: return static_cast<double>(static_cast<int64_t>(randomBits(64, true)));
      // Decimal fractions with up to 11 places, such as 12345 / 10^2 = 123.45: values whose short
      // decimal form must come out again.
      case 3: return static_cast<double>(static_cast<int64_t>(randomBits(40, true))) / std::pow(10.0, below(12));
      default:
        // Magnitudes spread over many powers of two, with exponents from -100 to 99.
        return std::ldexp(std::uniform_real_distribution<double>(-2, 2)(rng_), static_cast<int>(below(200)) - 100);
    }
  }

  float floatValue(int edge) {
    if (edge >= 0) return kEdgeFloats[edge];
    switch (below(5)) {
      case 0: return kEdgeFloats[below(kEdgeFloats.size())];
      case 1: {
        const auto bits = static_cast<uint32_t>(rng_());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      case 2: return static_cast<float>(static_cast<int32_t>(randomBits(32, true)));
      // 24 bits fit a float exactly. The division is done in double, and the result is then
      // rounded to float.
      case 3: return static_cast<float>(static_cast<int32_t>(randomBits(24, true)) / std::pow(10.0, below(8)));
      default: return std::ldexp(std::uniform_real_distribution<float>(-2, 2)(rng_), static_cast<int>(below(80)) - 40);
    }
  }

  int enumValue(const FieldDescriptor* field) {
    const protobuf::EnumDescriptor* type = field->enum_type();
    // Of 100 draws about 60 are declared values, 20 edge values and 20 arbitrary numbers.
    if (chance(60)) return type->value(static_cast<int>(below(type->value_count())))->number();
    if (chance(50)) return kEdgeEnums[below(kEdgeEnums.size())];
    return static_cast<int>(randomBits(32, true));
  }

  static void appendUtf8(std::string& text, uint32_t c) {
    // Expects a code point up to 0x10FFFF that is no surrogate, as codePoint gives. The first byte
    // carries the length and the top bits, each further byte six more: 0xE9 becomes 0xC0 | 3 and
    // 0x80 | 0x29, that is C3 A9.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Any code point but the surrogates, weighted towards ASCII.
  uint32_t codePoint() {
    static const uint32_t kTops[] = {0x80, 0x800, 0x10000, 0x110000};
    // The tops are exclusive, one for each UTF-8 length. Half the draws go straight to ASCII and a
    // quarter of the rest as well, so at least five characters in eight are ASCII.
    const uint32_t top = kTops[chance(50) ? 0 : below(4)];
    for (;;) {
      const auto c = static_cast<uint32_t>(below(top));
      // Surrogates have no valid UTF-8 form and are drawn again; they are a small part of either
      // range that holds them, so the loop soon ends.
      if (c < 0xD800 || c > 0xDFFF) return c;
    }
  }

  std::string text() {
    std::string text;
    // These early returns skip the insertion below, so empty and edge texts stay valid whatever
    // the percentage.
    if (chance(20)) return chance(50) ? text : kEdgeTexts[below(kEdgeTexts.size())];
    const size_t length = below(12);
    for (size_t i = 0; i < length; ++i) appendUtf8(text, codePoint());
    if (invalidPercent_ > 0 && chance(invalidPercent_)) {
      // The place is a byte offset and may fall inside a multi-byte character; the text is invalid
      // either way. The + 1 allows the end and keeps below() from being called with 0 for an empty
      // text.
      text.insert(below(text.size() + 1), kInvalidUtf8[below(kInvalidUtf8.size())]);
      // The count can be relied on because fill stores a singular field at most once, so an
      // invalid text is not overwritten later.
      ++invalidTexts_;
    }
    return text;
  }

  std::string randomBytes() {
    std::string bytes(below(9), '\0');
    for (char& c : bytes) c = static_cast<char>(rng_());
    return bytes;
  }

  std::mt19937_64 rng_;
  int invalidPercent_;
  int invalidTexts_ = 0;
  // Shared by the whole recursion, as fill calls itself on the same filler. It keeps trees of
  // self-containing types small enough for hundreds of rounds.
  int budget_ = 250;  // values left to store in this message tree
};

using Factory = std::function<std::unique_ptr<Message>()>;

// A factory for a compiled message type; the pointer converts to the Message base, so these types
// and the runtime ones go through the same tests.
template <class Type>
Factory generated() {
  return [] { return std::make_unique<Type>(); };
}

// The name only labels failures; the type itself comes from the message that make returns.
struct NamedType {
  const char* name;
  Factory make;
};

namespace pb = qlm::protocol;
namespace vyr_pb = qlm::protocol::vyr;

// The types the order interface converts, the messages they sit in, the
// map's typed property (a oneof with 64-bit, float and bytes members), the
// model's parameters (oneofs of numbers and of messages) and Kinds.
const std::vector<NamedType> kConvertedTypes = {
    {"Header", generated<pb::Message_Header>()},
    {"Lock", generated<pb::Message_Lock>()},
    {"MovePolygon", generated<pb::Message_MovePolygon>()},
    {"Container", generated<pb::Message_Container>()},
    {"RobotStatus", generated<vyr_pb::Message_RobotStatus>()},
    {"AreaResourcesOccupiedStatus", generated<vyr_pb::Message_AreaResourcesOccupiedStatus>()},
    {"DispatcherStatus", generated<vyr_pb::Message_DispatcherStatus>()},
    {"DoorsStatus", generated<vyr_pb::Message_DoorsStatus>()},
    {"LiftsStatus", generated<vyr_pb::Message_LiftsStatus>()},
    {"TerminalsStatus", generated<vyr_pb::Message_TerminalsStatus>()},
    {"MapProperty", generated<pb::Message_MapProperty>()},
    {"Map", generated<pb::Message_Map>()},
    {"Scene", generated<vyr_pb::Message_Scene>()},
    {"DeviceType", generated<pb::model::Message_DeviceType>()},
    {"Kinds", kinds},
};

TEST(MessageJsonTest, RandomMessagesOfEveryConvertedTypeConvertAsPrinted) {
  constexpr int kRounds = 400;
  // Stops here if kRuntimeFile was not accepted, as the loop below dereferences what the factory
  // returns.
  ASSERT_NE(kinds(), nullptr);
  for (size_t t = 0; t < kConvertedTypes.size(); ++t) {
    SCOPED_TRACE(kConvertedTypes[t].name);
    for (int round = 0; round < kRounds; ++round) {
      auto message = kConvertedTypes[t].make();
      // Rounds stay below 100000, so no two types share a seed: type 4 in round 17 uses 400017.
      // The trace and the round in the message are enough to rebuild a failing case.
      RandomFiller(t * 100000 + round).fill(*message);
      ASSERT_TRUE(convertedAsPrinted(*message)) << "round " << round;
    }
  }
}

// Each field alone, at each edge value of its kind (repeated fields with two
// neighbouring ones), so no edge depends on the random draw.
TEST(MessageJsonTest, EveryEdgeValueOfEveryFieldKindConvertsAsPrinted) {
  const NamedType types[] = {{"Kinds", kinds},
                             {"MapProperty", generated<pb::Message_MapProperty>()},
                             {"TaskStatusInfo", generated<pb::Message_TaskStatusInfo>()}};
  for (const NamedType& named : types) {
    SCOPED_TRACE(named.name);
    const Factory& make = named.make;
    // The temporary message is gone after this line, but its descriptor belongs to the type's pool
    // and stays valid.
    const protobuf::Descriptor* type = make()->GetDescriptor();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      const size_t count = edgeCount(field);
      for (size_t edge = 0; edge < count; ++edge) {
        auto message = make();
        // The seed has no effect on the values: with an edge of 0 or more and no message fields,
        // store draws nothing at random.
        RandomFiller filler(edge);
        if (field->is_repeated()) {
          filler.store(*message, field, true, 0, static_cast<int>(edge));
          // The remainder pairs the last edge with the first, so each edge value stands once in
          // front and once behind.
          filler.store(*message, field, true, 0, static_cast<int>((edge + 1) % count));
        } else {
          filler.store(*message, field, false, 0, static_cast<int>(edge));
        }
        ASSERT_TRUE(convertedAsPrinted(*message)) << field->name() << " edge " << edge;
      }
    }
  }
}

// Unset message fields and unset oneof or "optional" members are left out;
// set ones are written even at their defaults, set message fields with every
// field of their own; repeated fields are written when empty.
TEST(MessageJsonTest, PresenceRulesConvertAsPrinted) {
  auto message = kinds();
  ASSERT_TRUE(convertedAsPrinted(*message));
  // The expectations below are on the printer's own output. Together with convertedAsPrinted they
  // show that the rule holds for the walk too, and that the printer options still mean what the
  // test assumes.
  const json bare = printedAndParsed(*message);
  for (const char* absent : {"child", "one_f", "one_child", "opt_i32", "opt_s", "opt_child"}) {
    EXPECT_FALSE(bare.contains(absent)) << absent;
  }
  EXPECT_EQ(bare["rd"], json::array());
  const protobuf::Descriptor* type = message->GetDescriptor();
  const protobuf::Reflection* r = message->GetReflection();
  // From here on members are set to their default values, so only their presence can make them
  // appear.
  r->SetInt32(message.get(), type->FindFieldByName("opt_i32"), 0);
  r->SetString(message.get(), type->FindFieldByName("opt_s"), "");
  r->MutableMessage(message.get(), type->FindFieldByName("child"));
  r->AddMessage(message.get(), type->FindFieldByName("children"));
  r->SetFloat(message.get(), type->FindFieldByName("one_f"), 0.0f);
  ASSERT_TRUE(convertedAsPrinted(*message));
  // one_child shares the oneof with one_f, so this clears one_f; the check after it covers the
  // switch from a number to a message.
  r->MutableMessage(message.get(), type->FindFieldByName("one_child"));
  ASSERT_TRUE(convertedAsPrinted(*message));
  // The child is empty, yet its empty list "rd" is written: being set is enough for its fields to
  // appear.
  EXPECT_TRUE(printedAndParsed(*message)["one_child"].contains("rd"));
}

// Unknown fields are not printed; one with the number of a declared field is
// read by the printer as that field's value, so the walk declines it.
TEST(MessageJsonTest, UnknownFieldsAreLeftOutOrLeftToThePrinter) {
  struct Case {
    const char* name;
    std::function<void(protobuf::UnknownFieldSet&, int number)> add;
  };
  const Case cases[] = {
      {"varint", [](protobuf::UnknownFieldSet& u, int n) { u.AddVarint(n, 5); }},
      {"fixed32", [](protobuf::UnknownFieldSet& u, int n) { u.AddFixed32(n, 0x3f800000); }},
      {"fixed64", [](protobuf::UnknownFieldSet& u, int n) { u.AddFixed64(n, 0x3ff0000000000000); }},
      {"length-delimited", [](protobuf::UnknownFieldSet& u, int n) { u.AddLengthDelimited(n, "xy"); }},
      {"group", [](protobuf::UnknownFieldSet& u, int n) { u.AddGroup(n)->AddVarint(1, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int seed = 0; seed < 20; ++seed) {
      auto message = kinds();
      RandomFiller(seed).fill(*message);
      auto* unknown = message->GetReflection()->MutableUnknownFields(message.get());
      // Numbers 1000 to 1019 lie beyond Kinds' highest field, 35, so the walk has to ignore the
      // field and still convert the message.
      c.add(*unknown, 1000 + seed);
      EXPECT_TRUE(convertedAsPrinted(*message));
      // One number each for a double, a float, a 64-bit integer, a string, a repeated integer, a
      // message and a oneof member, so the clash is tried against different kinds of declared
      // field and each wire type above.
      for (int declared : {1, 2, 8, 14, 19, 27, 29}) {
        // A fresh copy for each number, so that a decline is due to that one clash and not to an
        // earlier one.
        auto clash = kinds();
        clash->CopyFrom(*message);
        c.add(*clash->GetReflection()->MutableUnknownFields(clash.get()), declared);
        EXPECT_TRUE(declinedAndPrinted(*clash)) << "number " << declared;
      }
    }
  }
  pb::Message_Container container;
  container.set_container_name("c1");
  container.GetReflection()->MutableUnknownFields(&container)->AddVarint(3, 1);  // has_goods
  EXPECT_TRUE(declinedAndPrinted(container));
}

// Kinds nested `levels` deep through "child".
std::unique_ptr<Message> nested(int levels) {
  auto root = kinds();
  Message* at = root.get();
  const FieldDescriptor* child = root->GetDescriptor()->FindFieldByName("child");
  // Each step creates and enters one child: levels = 0 leaves the root alone, and 70 gives 71
  // messages in a row.
  for (int i = 0; i < levels; ++i) at = at->GetReflection()->MutableMessage(at, child);
  // A value at the bottom makes a conversion that stops early differ from the full one. 0.25 is
  // exact in binary, so rounding plays no part.
  at->GetReflection()->SetDouble(at, at->GetDescriptor()->FindFieldByName("d"), 0.25);
  return root;
}

TEST(MessageJsonTest, DeclinedMessagesGiveThePrinterResult) {
  // Two proto2 cases, one empty and one with a field set, show that the syntax of the type alone
  // is enough for a decline.
  std::vector<NamedType> cases = {
      {"proto2 message", [] { return std::make_unique<pb::Message_Action>(); }},
      {"proto2 message, set",
       [] {
         auto action = std::make_unique<pb::Message_Action>();
         action->set_timeout(5);
         return action;
       }},
      {"timestamp",
       [] {
         auto stamp = std::make_unique<protobuf::Timestamp>();
         stamp->set_seconds(1700000000);
         return stamp;
       }},
      {"nested 70 deep, which the printer refuses", [] { return nested(70); }},
  };
  // Makes a factory for a runtime message with one message field present but empty; its presence
  // is what has to make the walk decline.
  const auto set = [](const char* type, const char* field) -> Factory {
    // The names are captured as pointers, which is fine for the string literals passed below but
    // would not be for temporary strings.
    return [type, field] {
      auto message = RuntimeTypes::instance().make(type);
      const auto* r = message->GetReflection();
      const FieldDescriptor* f = message->GetDescriptor()->FindFieldByName(field);
      if (f->is_repeated()) {
        r->AddMessage(message.get(), f);
      } else {
        r->MutableMessage(message.get(), f);
      }
      return message;
    };
  };
  cases.push_back({"timestamp field", set("KnownTypes", "stamp")});
  cases.push_back({"wrapper field", set("KnownTypes", "count")});
  cases.push_back({"struct field", set("KnownTypes", "extra")});
  cases.push_back({"repeated timestamp field", set("KnownTypes", "stamps")});
  // Unlike an unset timestamp field, a map field leads to a decline even without entries.
  cases.push_back({"empty map field", [] { return RuntimeTypes::instance().make("Mapped"); }});
  cases.push_back({"map field", set("Mapped", "table")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(declinedAndPrinted(*message));
  }
  // Unset fields of those types are converted: the printer leaves them out
  // (or writes an empty list) like any other.
  EXPECT_TRUE(convertedAsPrinted(*RuntimeTypes::instance().make("KnownTypes")));
  // Up to where the walk stops, and beyond it to where the printer stops.
  for (int levels : {31, 32, 33, 40, 64, 65}) {
    auto deep = nested(levels);
    // Only results are compared, so this does not fix the level at which the walk hands over to
    // the printer. Past the printer's own limit both sides have to be the empty object.
    EXPECT_TRUE(sameJson(vyr::messageToJson(*deep), printedAndParsed(*deep))) << levels;
  }
}

// The printer drops or rewrites bytes that are not UTF-8 (and the parser
// refuses some of what it writes), so texts with them go to the printer,
// wherever they sit.
TEST(MessageJsonTest, TextsThatAreNotUtf8AreLeftToThePrinter) {
  // Silences the library's log for as long as this object lives, here until the end of the test.
  protobuf::LogSilencer quiet;  // the printer logs each such text
  for (const std::string& bad : kInvalidUtf8) {
    SCOPED_TRACE(testing::PrintToString(bad));
    vyr_pb::Message_RobotStatus status;
    status.set_uuid("AMR-01");
    status.mutable_moves_status()->add_containers()->set_container_name("ok");
    // The bad text sits in the second container only. The whole status must be declined for it,
    // and so must that container on its own, while the first one still converts by itself.
    status.mutable_moves_status()->add_containers()->set_desc("shelf " + bad);
    EXPECT_TRUE(declinedAndPrinted(status));
    EXPECT_TRUE(declinedAndPrinted(status.moves_status().containers(1)));
    EXPECT_TRUE(convertedAsPrinted(status.moves_status().containers(0)));
    vyr_pb::Message_BlockGroup group;
    group.add_block_name("b1");
    // A valid element comes before the bad one, so looking at the first element of a repeated text
    // is not enough.
    group.add_block_name(bad);
    EXPECT_TRUE(declinedAndPrinted(group));
    pb::Message_MapProperty property;
    property.set_string_value(bad);
    EXPECT_TRUE(declinedAndPrinted(property));
    // This replaces string_value in the oneof. The same bytes that were declined as text now
    // convert, because they are written as base64.
    property.set_bytes_value(bad);  // bytes are not text
    EXPECT_TRUE(convertedAsPrinted(property));
  }
  for (size_t t = 0; t < kConvertedTypes.size(); ++t) {
    SCOPED_TRACE(kConvertedTypes[t].name);
    for (int round = 0; round < 100; ++round) {
      auto message = kConvertedTypes[t].make();
      // About one in ten of the texts that reach the insertion step is made invalid, so a run can
      // hold both messages with such texts and messages without.
      RandomFiller filler(t * 100000 + round, 10);
      filler.fill(*message);
      // The filler's count picks the expected outcome: one invalid text anywhere in the tree must
      // make the walk decline, and with none it must convert. Random bytes fields do not count, as
      // they do not pass through text().
      EXPECT_TRUE(filler.invalidTexts() > 0 ? declinedAndPrinted(*message) : convertedAsPrinted(*message))
          << "round " << round;
    }
  }
}

}  // namespace
