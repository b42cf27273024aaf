// Reading a pushed status into Message_RobotStatus (see pushed_status.h).
// The straight reading mirrors the protobuf JSON parser for the shapes it
// takes and declines everything else, so the parser stays the one word on
// what a status means.
#include "pushed_status.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

namespace vyr {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::json;

// Integers a double holds exactly.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

// The fields of every message type a status holds, by the names a member
// may carry: its JSON name, or failing that its own name, as the parser
// looks them up.
class FieldNames {
 public:
  explicit FieldNames(const Descriptor* root) { add(root); }

  // The field `name` sets in a message of `type`; nullptr for a member the
  // type does not have.
  const FieldDescriptor* find(const Descriptor* type, const std::string& name) const {
    const auto table = tables_.find(type);
    if (table == tables_.end()) return nullptr;
    const auto field = table->second.find(name);
    return field == table->second.end() ? nullptr : field->second;
  }

 private:
  using Table = std::unordered_map<std::string, const FieldDescriptor*>;

  void add(const Descriptor* type) {
    if (tables_.count(type)) return;
    Table table;
    // JSON names first: a name that is one field's JSON name and another's
    // own name is the first's; of two alike, the first field wins.
    for (int i = 0; i < type->field_count(); ++i) table.emplace(type->field(i)->json_name(), type->field(i));
    for (int i = 0; i < type->field_count(); ++i) table.emplace(type->field(i)->name(), type->field(i));
    tables_.emplace(type, std::move(table));
    for (int i = 0; i < type->field_count(); ++i)
      if (type->field(i)->message_type()) add(type->field(i)->message_type());
  }

  std::unordered_map<const Descriptor*, Table> tables_;
};

const FieldNames& fieldNames() {
  static const FieldNames names(qlm::protocol::vyr::Message_RobotStatus::descriptor());
  return names;
}

// An integer member as the field's type holds it; false when it is not an
// integer or the type cannot hold it.
template <typename T>
bool integerIn(const Json& value, T& out) {
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {  // before is_number_integer, which takes both
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!value.is_number_integer()) return false;
  const int64_t v = value.get<int64_t>();
  if constexpr (std::is_signed_v<T>) {
    if (v < static_cast<int64_t>(Limits::min()) || v > static_cast<int64_t>(Limits::max())) return false;
  } else {
    if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) return false;
  }
  out = static_cast<T>(v);
  return true;
}

// An integer member into an integer field through `set`; false when the
// field's type cannot hold it.
template <typename T>
bool setInteger(const Json& value, const FieldDescriptor* field, Message& out,
                void (Reflection::*set)(Message*, const FieldDescriptor*, T) const) {
  T v{};
  if (!integerIn(value, v)) return false;
  (out.GetReflection()->*set)(&out, field, v);
  return true;
}

bool readObject(const Json& object, Message& out);

// One member for a singular field; false when the parser is needed.
bool readSingular(const Json& value, const FieldDescriptor* field, Message& out) {
  const Reflection* r = out.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return value.is_object() && readObject(value, *r->MutableMessage(&out, field));
    case FieldDescriptor::CPPTYPE_STRING:
      if (!value.is_string() || field->type() == FieldDescriptor::TYPE_BYTES) return false;
      r->SetString(&out, field, value.get_ref<const std::string&>());
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!value.is_boolean()) return false;
      r->SetBool(&out, field, value.get<bool>());
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      if (value.is_number_float()) {
        r->SetDouble(&out, field, value.get<double>());
        return true;
      }
      int64_t v = 0;
      if (!integerIn(value, v) || v < -kExactInDouble || v > kExactInDouble) return false;
      r->SetDouble(&out, field, static_cast<double>(v));
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT32:
      return setInteger<int32_t>(value, field, out, &Reflection::SetInt32);
    case FieldDescriptor::CPPTYPE_UINT32:
      return setInteger<uint32_t>(value, field, out, &Reflection::SetUInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return setInteger<int64_t>(value, field, out, &Reflection::SetInt64);
    case FieldDescriptor::CPPTYPE_UINT64:
      return setInteger<uint64_t>(value, field, out, &Reflection::SetUInt64);
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* type = field->enum_type();
      const google::protobuf::EnumValueDescriptor* known = nullptr;
      int32_t number = 0;
      if (value.is_string()) {
        known = type->FindValueByName(value.get_ref<const std::string&>());
      } else if (integerIn(value, number)) {
        known = type->FindValueByNumber(number);
      }
      if (!known) return false;
      r->SetEnum(&out, field, known);
      return true;
    }
    default:
      return false;  // floats: the status has none
  }
}

// The members of `object` into `out`; false when the parser is needed.
bool readObject(const Json& object, Message& out) {
  const Descriptor* type = out.GetDescriptor();
  if (type->file()->package() == "google.protobuf") return false;  // JSON forms of their own
  const FieldNames& names = fieldNames();
  uint64_t seen = 0;  // by field index: a field named twice is the parser's to merge
  for (auto it = object.begin(); it != object.end(); ++it) {
    const FieldDescriptor* field = names.find(type, it.key());
    if (!field) continue;  // unknown members are ignored
    if (field->index() >= 64 || field->is_map() || field->containing_oneof()) return false;
    const uint64_t bit = uint64_t{1} << field->index();
    if (seen & bit) return false;
    seen |= bit;
    const Json& value = it.value();
    if (!field->is_repeated()) {
      if (!readSingular(value, field, out)) return false;
      continue;
    }
    if (!value.is_array() || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
    for (const Json& item : value)
      if (!item.is_object() || !readObject(item, *out.GetReflection()->AddMessage(&out, field))) return false;
  }
  return true;
}

// The document written out as compact ASCII text and read by the protobuf
// JSON parser, unknown members ignored.
void readThroughParser(const Json& internal, Message& out) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // The text goes into a buffer the loop thread keeps.
  thread_local std::string text;
  text.clear();
  appendAsciiJson(internal, text);
  (void)google::protobuf::util::JsonStringToMessage(text, &out, options);
}

}  // namespace

void appendAsciiJson(const Json& value, std::string& out) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, true, 0);
}

bool readPushedStatus(const Json& internal, size_t bodyDepth, qlm::protocol::vyr::Message_RobotStatus& out) {
  if (bodyDepth <= kDirectStatusDepth && internal.is_object() && readObject(internal, out)) return true;
  out.Clear();
  readThroughParser(internal, out);
  return false;
}

}  // namespace vyr
