// A copyable value of any copyable type together with its type identity and
// a writable flag, and the process-wide store of named values.
//
// anyCast<T>() hands out the held value only when it was stored as exactly T
// (no conversion between numeric kinds); otherwise it logs
// "[Text][Any type can not cast <T> to <held>]" at error and throws
// std::bad_cast. The writable flag does not guard assignment: it travels with
// the value and its owner decides what it means.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "utils/hash_map.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace globaldata {

// Readable (demangled) name of a type, for log texts.
std::string typeName(const std::type_info& type);

struct Any {
  struct Base {
    virtual ~Base() = default;
    virtual void clone(std::unique_ptr<Base>& out) const = 0;
  };

  template <typename T>
  struct Derived : Base {
    template <typename U>
    explicit Derived(U&& v) : value(std::forward<U>(v)) {}
    void clone(std::unique_ptr<Base>& out) const override { out.reset(new Derived<T>(value)); }
    T value;
  };

  // Empty value: no content, type void, writable.
  Any();
  template <typename U, typename T = std::decay_t<U>,
            typename = std::enable_if_t<!std::is_same<T, Any>::value>>
  Any(U&& value)  // NOLINT: implicit on purpose, like a value of the held type
      : content_(new Derived<T>(std::forward<U>(value))), type_(&typeid(T)), writable_(true) {}
  Any(const Any& other);
  Any(Any&& other) noexcept;
  Any& operator=(const Any& other);
  Any& operator=(Any&& other) noexcept;
  ~Any();

  bool isNull() const;
  bool writeAble() const;
  void reset2ReadOnly();
  // Readable name of the held type ("void" for a default value).
  std::string value_type() const;
  std::string value_type_name() const;
  const std::type_info& type() const { return *type_; }

  // The held T, when the held type is exactly T; else logs and throws
  // std::bad_cast. The reference stays valid until the value is replaced.
  template <typename T>
  T& anyCast() {
    if (*type_ != typeid(T) || !content_) {
      QLM_LOG_TEXT(error, "Any type can not cast " + typeName(typeid(T)) + " to " + typeName(*type_));
      throw std::bad_cast();
    }
    return static_cast<Derived<T>*>(content_.get())->value;
  }
  template <typename T>
  const T& anyCast() const {
    return const_cast<Any*>(this)->anyCast<T>();
  }

 private:
  std::unique_ptr<Base> Clone() const;

  std::unique_ptr<Base> content_;
  const std::type_info* type_;
  bool writable_;
};

// Process-wide store of named typed values (1031 buckets). Readers use the
// map's find and exist.
class GlobalData : public hashmap::HashMap<std::string, Any> {
 public:
  static GlobalData* instance();
  // Stores value under key (replacing an existing one); with writable false
  // the stored copy is marked read-only.
  void add(const std::string& key, Any value, bool writable);

 private:
  GlobalData();
};

}  // namespace globaldata
}  // namespace utils
}  // namespace qlm
