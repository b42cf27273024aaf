// Merging of registered device types into a model file, combining of two
// registrations of one type, comparison of models and the key rules.
//
// The code side (what plug-ins registered) is the source of a merge; the
// file side is the destination and is changed in place. With pruning the
// source also decides membership and order; without pruning destination
// entries the source does not know stay where they are.
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

#include "chasis/json_form.h"
#include "chasis/model.h"
#include "key_family.h"
#include "utils/code.h"

namespace qlm {
namespace chasis {

using qlm::protocol::model::Message_ChildParam;
using qlm::protocol::model::Message_Device;
using qlm::protocol::model::Message_DeviceParam;
using qlm::protocol::model::Message_DeviceType;
using qlm::protocol::model::Message_Model;
using qlm::protocol::model::Message_Param;

namespace {

const char kRedefine[] = " redefine";
const char kArrayParam[] = "arrayParam";
const char kComboParam[] = "comboParam";

// The kind an entry is matched by: its type text. A device parameter without
// a type text counts by the value it holds, so a model that leaves the text
// out still meets its registered counterpart instead of being replaced by it.
const std::string& kindOf(const Message_Param& p) { return p.type(); }

const std::string& kindOf(const Message_DeviceParam& p) {
  // The function returns a reference, so the fallback texts must outlive the call.
  static const std::string array = kArrayParam;
  static const std::string combo = kComboParam;
  if (!p.type().empty()) return p.type();
  if (p.has_array_param()) return array;
  if (p.has_combo_param()) return combo;
  return p.type();
}

// The list merge shared by device parameters and typed parameters. Entry is
// Message_DeviceParam or Message_Param; mergeEntry merges a source entry
// into a destination entry; logRedefine reports a repeated key.
template <typename Entry, typename MergeEntry, typename LogRedefine>
void mergeList(google::protobuf::RepeatedPtrField<Entry>* destination,
               const google::protobuf::RepeatedPtrField<Entry>& source, bool prune, MergeEntry mergeEntry,
               LogRedefine logRedefine) {
  // Templates are gathered before the merge, so a member is recognised even if the source lists it
  // ahead of its template.
  std::vector<std::string> templates;
  for (const Entry& s : source) {
    if (s.is_vector()) templates.push_back(s.key());
  }
  google::protobuf::RepeatedPtrField<Entry> kept;
  std::set<std::string> seen;
  for (const Entry& s : source) {
    // The first entry of a repeated source key wins; later ones are logged and skipped.
    if (!seen.insert(s.key()).second) {
      logRedefine(s.key());
      continue;
    }
    bool member = false;
    for (const std::string& t : templates) {
      if (keyfamily::endsWithMember(s.key(), t)) {
        member = true;
        break;
      }
    }
    if (member) continue;  // a member of a family, merged through its template

    const bool isTemplate = s.is_vector();
    bool found = false;
    // Every source entry walks the destination from the start, so the set of seen keys begins anew
    // each time. Of repeated destination keys only the first is merged and kept.
    std::set<std::string> passKeys;
    for (int i = 0; i < destination->size(); ++i) {
      Entry* d = destination->Mutable(i);
      if (!passKeys.insert(d->key()).second) {
        logRedefine(d->key());
        continue;
      }
      // Key and kind must both match. An entry whose kind has changed counts as not found, so the
      // source's entry is added, and pruning then removes the old one.
      if (d->key() == s.key() && kindOf(*d) == kindOf(s)) {
        found = true;
        mergeEntry(d, s);
        *kept.Add() = *d;
        // An ordinary entry has one counterpart, so the walk ends. A template walks on, because
        // members of its family may stand anywhere in the destination and each is merged with the
        // same source entry.
        if (!isTemplate) break;
      } else if (isTemplate && keyfamily::endsWithMember(d->key(), s.key()) && kindOf(*d) == kindOf(s)) {
        mergeEntry(d, s);
        *kept.Add() = *d;
      }
    }
    // The new entry goes into both lists, so the result holds it with or without pruning. For a
    // template this happens even if members were found, since only its exact key sets found.
    if (!found) {
      *destination->Add() = s;
      *kept.Add() = s;
    }
  }
  // Up to here destination was changed in place; kept holds the same merged entries in source
  // order. With source [a, b] and destination [c, b], the unpruned result is [c, b, a] and the
  // pruned one is [a, b].
  if (prune) destination->Swap(&kept);
}

// Accessors of one numeric kind of Message_Param: value, lower and upper limit.
template <typename V>
struct Kind {
  // The rows in clampByType() fill these members by position. The lower and upper accessors have
  // identical types, so swapping them would still compile and would reverse the limits.
  V (Message_Param::*value)() const;
  void (Message_Param::*setValue)(V);
  V (Message_Param::*lo)() const;
  void (Message_Param::*setLo)(V);
  V (Message_Param::*hi)() const;
  void (Message_Param::*setHi)(V);
};

template <typename V>
std::string text(V v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A limit pair counts as absent when both are (near) zero.
template <typename V>
bool bothZero(V lo, V hi) {
  // An unset limit reads as zero, so a parameter without limits and one limited to 0..0 look the
  // same, and neither is clamped. The tolerance applies to floating-point kinds; integers must be
  // exactly zero.
  if constexpr (std::is_same<V, double>::value) {
    return std::fabs(lo) <= 1e-6 && std::fabs(hi) <= 1e-6;
  } else if constexpr (std::is_same<V, float>::value) {
    return std::fabs(lo) <= 1e-5f && std::fabs(hi) <= 1e-5f;
  } else {
    return lo == 0 && hi == 0;
  }
}

template <typename V>
bool loAboveHi(V lo, V hi) {
  if constexpr (std::is_same<V, double>::value) {
    // The margin lets limits that differ only by rounding pass as equal. Integers are compared
    // directly, because for unsigned kinds a difference such as 1 - 2 would wrap to a huge number.
    return lo - hi > 1e-5;
  } else if constexpr (std::is_same<V, float>::value) {
    return lo - hi > 1e-5f;
  } else {
    return lo > hi;
  }
}

struct LimitFinding {
  bool error = false;  // error when true, warning otherwise
  std::string text;
};

// Carries the source's limits over and clamps the destination's value; the
// findings are returned so the caller logs them under its own name.
template <typename V>
std::vector<LimitFinding> clampToLimits(Message_Param* d, const Message_Param& s, const Kind<V>& k) {
  std::vector<LimitFinding> findings;
  const V sLo = (s.*k.lo)();
  const V sHi = (s.*k.hi)();
  // Contradictory limits are reported and the destination keeps its own limits and value. An unset
  // maximum reads as 0, so a source that sets only a minimum of 5 ends here as well, since 5 > 0.
  if (loAboveHi(sLo, sHi)) {
    findings.push_back({true, "model param '" + s.key() + "' minValue:" + text(sLo) + " > " + "maxValue:" +
                                  text(sHi)});
    return findings;
  }
  // Only limits the source really sets are copied; the other one stays as the destination had it.
  // That is why the effective pair is read back from the destination below.
  if (s.oneof_minValue_case() != Message_Param::ONEOF_MINVALUE_NOT_SET) (d->*k.setLo)(sLo);
  if (s.oneof_maxValue_case() != Message_Param::ONEOF_MAXVALUE_NOT_SET) (d->*k.setHi)(sHi);
  const V lo = (d->*k.lo)();
  const V hi = (d->*k.hi)();
  if (bothZero(lo, hi)) return findings;
  V v = (d->*k.value)();
  // With limits 0..10 and a stored 15, the value becomes 10 and a warning is returned; a stored -3
  // becomes 0 through the lower check. A value within the limits is left alone.
  if (v > hi) {
    findings.push_back({false, "model param '" + d->key() + "' value:" + text(v) + " > maxValue:" + text(hi) +
                                   " set value=" + text(hi)});
    v = hi;
    (d->*k.setValue)(v);
  }
  if (v < lo) {
    findings.push_back({false, "model param '" + d->key() + "' value:" + text(v) + " < minValue:" + text(lo) +
                                   " set value=" + text(lo)});
    (d->*k.setValue)(lo);
  }
  return findings;
}

// Picks the accessors by the destination's type, so both parameters must be of the same type;
// mergeParam() calls this path only then. Types without a row here, such as text or bool, give no
// findings, and their limits are not touched.
std::vector<LimitFinding> clampByType(Message_Param* d, const Message_Param& s) {
  const std::string& type = d->type();
  if (type == "int32") {
    return clampToLimits<int32_t>(d, s, {&Message_Param::int32_value, &Message_Param::set_int32_value,
                                         &Message_Param::int32_minvalue, &Message_Param::set_int32_minvalue,
                                         &Message_Param::int32_maxvalue, &Message_Param::set_int32_maxvalue});
  }
  if (type == "double") {
    return clampToLimits<double>(d, s, {&Message_Param::double_value, &Message_Param::set_double_value,
                                        &Message_Param::double_minvalue, &Message_Param::set_double_minvalue,
                                        &Message_Param::double_maxvalue, &Message_Param::set_double_maxvalue});
  }
  if (type == "uint32") {
    return clampToLimits<uint32_t>(d, s, {&Message_Param::uint32_value, &Message_Param::set_uint32_value,
                                          &Message_Param::uint32_minvalue, &Message_Param::set_uint32_minvalue,
                                          &Message_Param::uint32_maxvalue, &Message_Param::set_uint32_maxvalue});
  }
  if (type == "int64") {
    return clampToLimits<int64_t>(d, s, {&Message_Param::int64_value, &Message_Param::set_int64_value,
                                         &Message_Param::int64_minvalue, &Message_Param::set_int64_minvalue,
                                         &Message_Param::int64_maxvalue, &Message_Param::set_int64_maxvalue});
  }
  if (type == "uint64") {
    return clampToLimits<uint64_t>(d, s, {&Message_Param::uint64_value, &Message_Param::set_uint64_value,
                                          &Message_Param::uint64_minvalue, &Message_Param::set_uint64_minvalue,
                                          &Message_Param::uint64_maxvalue, &Message_Param::set_uint64_maxvalue});
  }
  if (type == "float") {
    return clampToLimits<float>(d, s, {&Message_Param::float_value, &Message_Param::set_float_value,
                                       &Message_Param::float_minvalue, &Message_Param::set_float_minvalue,
                                       &Message_Param::float_maxvalue, &Message_Param::set_float_maxvalue});
  }
  return {};
}

template <typename Entry>
void reportRepeatedKeys(const google::protobuf::RepeatedPtrField<Entry>& list, const std::string& prefix,
                        std::string& error) {
  std::set<std::string> keys;
  for (const Entry& e : list) {
    // A later finding overwrites an earlier one, so the caller sees the last repeated key. Without
    // a repeat, error is left untouched.
    if (!keys.insert(e.key()).second) error = prefix + e.key() + kRedefine;
  }
}

}  // namespace

// The code side decides which types exist and in what order, while the file side supplies the
// devices and their values. With code types [A, B] and file types [B, C] the result is [A, B]: A
// is copied from code, B is merged and C is dropped. Other fields of the model, such as its name,
// come from the file because the result starts as a copy of it.
Message_Model Model::codeMerge2(const Message_Model& code, const Message_Model& file) {
  Message_Model result = file;
  google::protobuf::RepeatedPtrField<Message_DeviceType> types;
  for (const Message_DeviceType& c : code.device_types()) {
    bool inFile = false;
    for (const Message_DeviceType& f : file.device_types()) {
      if (f.name() != c.name()) continue;
      inFile = true;
      Message_DeviceType* merged = types.Add();
      *merged = f;
      // The counts and the description belong to the code, so edits to them in the file do not
      // survive a merge.
      merged->set_max_count(c.max_count());
      merged->set_desc(c.desc());
      merged->set_min_count(c.min_count());
      // The first registered device is the template of every file device of
      // the type; a registration without devices leaves them as they are.
      if (c.devices_size() > 0) {
        for (Message_Device& device : *merged->mutable_devices()) mergeDevice(device, c.devices(0), true);
      }
    }
    if (!inFile) *types.Add() = c;
  }
  result.mutable_device_types()->Swap(&types);
  return result;
}

void Model::mergeDeviceType(Message_DeviceType& destination, const Message_DeviceType& source) {
  if (destination.desc().empty()) destination.set_desc(source.desc());
  destination.set_max_count(std::min(destination.max_count(), source.max_count()));
  destination.set_min_count(std::max(destination.min_count(), source.min_count()));
  for (const Message_Device& s : source.devices()) {
    Message_Device* match = nullptr;
    for (Message_Device& d : *destination.mutable_devices()) {
      if (d.name() == s.name()) {
        match = &d;
        break;
      }
    }
    if (match) {
      mergeDevice(*match, s, false);
    } else {
      *destination.add_devices() = s;
    }
  }
}

// Name and enable state stay with the destination, so a file device keeps its identity although
// codeMerge2() merges it with a template of another name. The plug-in flag is taken from the
// source each time.
void Model::mergeDevice(Message_Device& destination, const Message_Device& source, bool prune) {
  if (destination.desc().empty()) destination.set_desc(source.desc());
  destination.set_plugin_flag(source.plugin_flag());
  mergeDeviceParams(destination.mutable_device_params(), source.device_params(), prune);
}

// prune is handed down to the nested parameter lists, so one call treats every level alike.
void Model::mergeDeviceParams(google::protobuf::RepeatedPtrField<Message_DeviceParam>* destination,
                              const google::protobuf::RepeatedPtrField<Message_DeviceParam>& source, bool prune) {
  mergeList(
      destination, source, prune,
      [prune](Message_DeviceParam* d, const Message_DeviceParam& s) { mergeDeviceParam(d, s, prune); },
      [](const std::string& key) { QLM_LOG_RAW(error, key + kRedefine); });
}

void Model::mergeDeviceParam(Message_DeviceParam* d, const Message_DeviceParam& s, bool prune) {
  // For a family member the keys differ, and it must not become a template itself; only the entry
  // with the template's own key takes over the flag.
  if (d->key() == s.key()) d->set_is_vector(s.is_vector());
  d->set_desc(s.desc());
  d->set_type(s.type());
  // rebuilt starts with the same header fields but no value, and collects only what the source
  // knows. It replaces the entry if pruning is on and is discarded otherwise, so each branch below
  // has to fill both it and d.
  Message_DeviceParam rebuilt = *d;
  rebuilt.clear_oneof_deviceValue();

  // The source's type text is enough to choose the branch. mutable_array_param() then creates the
  // array if d has none and, as the value is a oneof, drops a value of another kind.
  if ((d->has_array_param() && s.has_array_param()) || s.type() == kArrayParam) {
    mergeParams(d->mutable_array_param()->mutable_params(), s.array_param().params(), prune);
    *rebuilt.mutable_array_param() = d->array_param();
  } else if ((d->has_combo_param() && s.has_combo_param()) || s.type() == kComboParam) {
    auto* combo = d->mutable_combo_param();
    auto* rebuiltCombo = rebuilt.mutable_combo_param();
    *rebuiltCombo = *combo;
    // The copy keeps the selected child key. The children are cleared because they are added back
    // in the source's order, which leaves out those the source does not know.
    rebuiltCombo->clear_child_params();
    bool childKeyKnown = false;
    for (const Message_ChildParam& sc : s.combo_param().child_params()) {
      if (sc.key() == combo->child_key()) childKeyKnown = true;
      bool inDestination = false;
      const int count = combo->child_params_size();
      for (int i = 0; i < count; ++i) {
        Message_ChildParam* dc = combo->mutable_child_params(i);
        if (dc->key() != sc.key()) continue;
        inDestination = true;
        dc->set_desc(sc.desc());
        // The vertex list of a shape is the robot's own outline: the file's
        // points are kept as they are.
        if (!(d->key() == "shape" && dc->key() == "vertex")) {
          mergeParams(dc->mutable_params(), sc.params(), prune);
        }
        *rebuiltCombo->add_child_params() = *dc;
      }
      if (!inDestination) {
        *combo->add_child_params() = sc;
        *rebuiltCombo->add_child_params() = sc;
      }
    }
    // The file's selection survives as long as the source still has that child. If the file
    // selects "old" and the source offers "x" and "y" with "x" selected, the selection becomes
    // "x".
    if (!childKeyKnown) {
      combo->set_child_key(s.combo_param().child_key());
      rebuiltCombo->set_child_key(s.combo_param().child_key());
    }
  }
  if (prune) d->Swap(&rebuilt);
}

void Model::mergeParams(google::protobuf::RepeatedPtrField<Message_Param>* destination,
                        const google::protobuf::RepeatedPtrField<Message_Param>& source, bool prune) {
  mergeList(
      destination, source, prune, [](Message_Param* d, const Message_Param& s) { mergeParam(d, s); },
      [](const std::string& key) { QLM_LOG_RAW(error, key + kRedefine); });
}

// Entries paired by mergeList() have equal types, so they take the limits path: description, unit
// and limits come from the source, and the destination keeps its value unless it has to be
// clamped. For other callers a different type means the old value cannot be carried over, and the
// source replaces the entry whole, key included.
void Model::mergeParam(Message_Param* d, const Message_Param& s) {
  if (d->key() == s.key()) d->set_is_vector(s.is_vector());
  d->set_desc(s.desc());
  d->set_unit(s.unit());
  if (d->type() != s.type()) {
    *d = s;
  } else {
    mergeMaxMinParams(d, s);
  }
}

void Model::mergeMaxMinParams(Message_Param* d, const Message_Param& s) {
  for (const LimitFinding& f : clampByType(d, s)) {
    if (f.error) {
      QLM_LOG_RAW(error, f.text);
    } else {
      QLM_LOG_RAW(warning, f.text);
    }
  }
}

// Returns true for equal messages. Equality is judged on the MD5 of the compact JSON, so the order
// of repeated entries counts. The type name is checked first because messages of two types can
// print the same text. Neither pointer may be null.
bool Model::compareMessage(const google::protobuf::Message* a, const google::protobuf::Message* b) {
  if (a->GetDescriptor()->full_name() != b->GetDescriptor()->full_name()) return false;
  return qlm::utils::code::md5(jsonform::compact(*a)) == qlm::utils::code::md5(jsonform::compact(*b));
}

// Lists the changed types first, then the added ones, then the removed ones. From old [A, B] to
// new [B, C] with B altered, the result is [B, C, A]. A change outside the types, such as the
// model's name or the order of types, gives an empty list although the models differ.
std::vector<std::string> Model::compareModelDevicesType(const Message_Model& newModel,
                                                        const Message_Model& oldModel) {
  std::vector<std::string> changed;
  for (const Message_DeviceType& n : newModel.device_types()) {
    for (const Message_DeviceType& o : oldModel.device_types()) {
      if (n.name() == o.name() && !compareMessage(&n, &o)) changed.push_back(n.name());
    }
  }
  auto hasType = [](const Message_Model& model, const std::string& name) {
    for (const Message_DeviceType& t : model.device_types()) {
      if (t.name() == name) return true;
    }
    return false;
  };
  for (const Message_DeviceType& n : newModel.device_types()) {
    if (!hasType(oldModel, n.name())) changed.push_back(n.name());
  }
  for (const Message_DeviceType& o : oldModel.device_types()) {
    if (!hasType(newModel, o.name())) changed.push_back(o.name());
  }
  return changed;
}

// error has to be empty on entry, because the result is read from it at the end. The checks do not
// stop at the first finding, and each one overwrites the text, so the last is reported.
bool Model::checkModelKeys(const Message_Model& model, std::string& error) {
  for (const Message_DeviceType& t : model.device_types()) {
    for (const Message_Device& d : t.devices()) {
      const std::string device = t.name() + "." + d.name() + ".";
      reportRepeatedKeys(d.device_params(), device, error);
      for (const Message_DeviceParam& p : d.device_params()) {
        if (p.has_array_param()) reportRepeatedKeys(p.array_param().params(), device + p.key() + ".", error);
      }
      for (const Message_DeviceParam& p : d.device_params()) {
        if (!p.has_combo_param()) continue;
        const std::string param = device + p.key() + ".";
        const auto& combo = p.combo_param();
        reportRepeatedKeys(combo.child_params(), param, error);
        bool childKeyFound = false;
        for (const Message_ChildParam& c : combo.child_params()) {
          reportRepeatedKeys(c.params(), param + c.key() + ".", error);
          if (c.key() == combo.child_key()) childKeyFound = true;
        }
        // A combo must select one of its own children, so one without any children is reported
        // too. For type "T", device "D", parameter "p" and selection "x" the text is "T.D.p child
        // key:x not exist".
        if (!childKeyFound) error = device + p.key() + " child key:" + combo.child_key() + " not exist";
      }
    }
  }
  return error.empty();
}

}  // namespace chasis
}  // namespace qlm
