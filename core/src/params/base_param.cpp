// The non-template part of the typed parameters: the base class, the texts
// of the range checks and the readable type names written to the Type
// column.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "core/param.h"
#include "core/params.h"
#include "params_notice.h"

namespace qlm {

// Supplies what the parameter templates need without depending on the value type: readable type
// names, message texts and the defaults of BaseParam. The texts are only built here; the checks
// that use them are made elsewhere. BaseParam adds itself to a Params set and takes itself out by
// key, passing its own address so that the set can tell two parameters with the same key apart.
std::string paramTypeName(const std::type_info& type) {
  // Plain names for the value types ("int", "unsigned short"); the platform's
  // demangled name otherwise.
  if (type == typeid(std::string)) return "std::string";
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. The name is
  // copied into the returned string before the buffer goes.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
  // If demangling fails, the mangled name is returned, so the result is still usable as a type
  // name.
  if (status == 0 && readable) return readable.get();
  return type.name();
}

namespace param_detail {

std::string alreadyInitializedText() { return "this param has been initialized already"; }
std::string minAboveMaxText(const std::string& key) { return "param " + key + "'s minValue is larger than maxValue"; }
std::string rangeNotANumberText(const std::string& key) {
  return "param " + key + "'s minValue or maxValue is not a number";
}
std::string defaultNotANumberText(const std::string& key) {
  return "param " + key + "'s defaultValue is not a number";
}
std::string defaultAboveMaxText(const std::string& key) {
  return "param " + key + "'s defaultValue is larger than maxValue";
}
std::string defaultBelowMinText(const std::string& key) {
  return "param " + key + "'s defaultValue is smaller than minValue";
}
std::string valueAboveMaxText(const std::string& key) {
  return "param " + key + "'s value is larger than maxValue, reset value to defaultValue";
}
std::string valueBelowMinText(const std::string& key) {
  return "param " + key + "'s value is smaller than minValue, reset value to defaultValue";
}
std::string valueNotANumberText(const std::string& key) {
  return "param " + key + "'s value is not a number, reset value to defaultValue";
}
// The spelling is kept: log readers and tests match this text.
std::string noFatherText() { return "father parmas is NULL"; }
std::string redefinitionText() { return "redefinition detected"; }
// Both arguments are already text: "12" and "10" give "value 12 is larger than max value: 10".
std::string setAboveMaxText(const std::string& value, const std::string& max) {
  return "value " + value + " is larger than max value: " + max;
}
std::string setBelowMinText(const std::string& value, const std::string& min) {
  return "value " + value + " is smaller than min value: " + min;
}
std::string setNotANumberText(const std::string& value) { return "value " + value + " is not a number"; }

}  // namespace param_detail

BaseParam::BaseParam(uint64_t typeId) : typeId_(typeId), changed_(false) {}

BaseParam::~BaseParam() = default;

uint64_t BaseParam::type() const { return typeId_; }

bool BaseParam::isMutable() const { return false; }

bool BaseParam::isChanged() const { return false; }

// False for a null set, and also when the set is not initialised or already holds the key; the
// parameter then stays outside the set.
bool BaseParam::registerIn(Params* set, const std::string& key) { return set && set->addEntry(key, this); }

void BaseParam::unregisterFrom(Params* set, const std::string& key) {
  if (set) set->removeEntry(key, this);
}

void BaseParam::raiseStoreNotice() { params_internal::raiseStoreNotice(); }

}  // namespace qlm
