// Non-template members of the typed value and the process-wide global data.
#include "utils/any.h"

#include <cxxabi.h>

#include <cstdlib>

namespace qlm {
namespace utils {
namespace globaldata {

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? std::string(readable) : std::string(type.name());
  std::free(readable);
  return name;
}

Any::Any() : type_(&typeid(void)), writable_(true) {}

Any::Any(const Any& other) : content_(other.Clone()), type_(other.type_), writable_(other.writable_) {}

Any::Any(Any&& other) noexcept
    : content_(std::move(other.content_)), type_(other.type_), writable_(other.writable_) {}

Any& Any::operator=(const Any& other) {
  if (content_ != other.content_) {
    // Clone first: a failing clone leaves this value as it was.
    std::unique_ptr<Base> copy = other.Clone();
    content_ = std::move(copy);
  }
  type_ = other.type_;
  writable_ = other.writable_;
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
  if (this != &other) {
    content_ = std::move(other.content_);
    type_ = other.type_;
    writable_ = other.writable_;
  }
  return *this;
}

Any::~Any() = default;

bool Any::isNull() const { return !content_; }
bool Any::writeAble() const { return writable_; }
void Any::reset2ReadOnly() { writable_ = false; }
std::string Any::value_type() const { return typeName(*type_); }
std::string Any::value_type_name() const { return typeName(*type_); }

std::unique_ptr<Any::Base> Any::Clone() const {
  std::unique_ptr<Base> copy;
  if (content_) content_->clone(copy);
  return copy;
}

GlobalData::GlobalData() : hashmap::HashMap<std::string, Any>(1031) {}

GlobalData* GlobalData::instance() {
  // Lives until the process ends: plug-in threads may read it during exit.
  static GlobalData* data = new GlobalData();
  return data;
}

void GlobalData::add(const std::string& key, Any value, bool writable) {
  if (!writable) value.reset2ReadOnly();
  insert(key, value);
}

}  // namespace globaldata
}  // namespace utils
}  // namespace qlm
