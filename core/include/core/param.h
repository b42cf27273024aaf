// Typed plug-in parameters: the type-erased base `qlm::BaseParam` and the
// two header templates a plug-in declares its settings with,
// `qlm::MutableParam<T>` (may change at run time, reports changes) and
// `qlm::Param<T>` (read-only for the plug-in; only its set changes it).
//
// A parameter is a data member of the plug-in object. The plug-in declares it
// once through `loadParam` (core/plugin_params.h), which reads the stored
// value and calls `init`; `init` checks the range and registers the parameter
// in the plug-in's parameter set (`qlm::Params`, core/params.h), which lists,
// changes, saves and reloads it at run time. Numeric and bool values are
// atomics; a text value is guarded by its own reader/writer lock.
//
// Value types the set knows: bool, int, unsigned int, long long,
// unsigned long long, float, double and std::string. Other arithmetic types
// load, check their range and register, but the set's typed operations pass
// them by.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "core/param_log.h"

namespace qlm {

class Params;

// Group names a plug-in passes as the `group` argument of `loadParam`.
// Any other text is accepted as well.
namespace param_group {
inline const char* const UNGROUPED = "Ungrouped";
inline const char* const CHASSIS = "Chassis";
inline const char* const PERIPHERAL = "Peripheral";
inline const char* const SIMULATION = "Simulation";
inline const char* const DEBUG_GUI = "DebugGUI";
inline const char* const LASER = "Laser";
inline const char* const SENSOR_FUSER = "SensorFuser";
inline const char* const MAP = "Map";
inline const char* const NAVIGATION = "Navigation";
inline const char* const LOCALIZATION = "Localization";
inline const char* const DIFFERENTIAL = "Differential";
inline const char* const OMNI = "Omni";
inline const char* const STEER = "Steer";
inline const char* const DUAL_DIFF = "DualDiff";
inline const char* const MULTI_STEER = "MultiSteer";
inline const char* const NETWORK = "Network";
inline const char* const JOYSTICK = "Joystick";
inline const char* const VISION = "Vision";
inline const char* const CALIBRATION = "Calibration";
inline const char* const SAFETY = "Safety";
inline const char* const OTHER = "Other";
}  // namespace param_group

// One 64-bit identifier per value type, equal in every library of the
// process (the hash of the type's mangled name).
template <typename T>
inline uint64_t paramTypeId() {
  return static_cast<uint64_t>(typeid(T).hash_code());
}

// Readable name of a value type ("int", "unsigned int", "double", ...).
std::string paramTypeName(const std::type_info& type);

namespace param_detail {

template <typename T>
inline constexpr bool isNumeric = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <typename T>
inline bool isNaN(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    (void)v;
    return false;
  }
}

// Number text of the range messages: integers in decimal, float and double
// with six decimals (2.5 reads 2.500000).
template <typename T>
inline std::string numberText(T v) {
  return std::to_string(v);
}

// Texts of the parameter checks, written in one place.
std::string alreadyInitializedText();
std::string minAboveMaxText(const std::string& key);
std::string rangeNotANumberText(const std::string& key);
std::string defaultNotANumberText(const std::string& key);
std::string defaultAboveMaxText(const std::string& key);
std::string defaultBelowMinText(const std::string& key);
std::string valueAboveMaxText(const std::string& key);
std::string valueBelowMinText(const std::string& key);
std::string valueNotANumberText(const std::string& key);
std::string noFatherText();
std::string redefinitionText();
std::string setAboveMaxText(const std::string& value, const std::string& max);
std::string setBelowMinText(const std::string& value, const std::string& min);
std::string setNotANumberText(const std::string& value);

// Storage of a value: an atomic for numbers and bool, a text guarded by a
// reader/writer lock otherwise.
template <typename T, typename Enable = void>
class ValueCell {
 public:
  T load() const { return value_.load(); }
  void store(const T& v) { value_.store(v); }

 private:
  std::atomic<T> value_{T()};
};

template <>
class ValueCell<std::string> {
 public:
  std::string load() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return value_;
  }
  void store(const std::string& v) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    value_ = v;
  }
  // Runs f while holding the value lock in shared mode (lock order: a set's
  // lock, then this one).
  template <typename F>
  void withShared(F&& f) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    f(value_);
  }
  template <typename F>
  void withExclusive(F&& f) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    f(value_);
  }

 private:
  mutable std::shared_mutex lock_;  // guards value_
  std::string value_;
};

}  // namespace param_detail

// Type-erased base through which a set handles parameters of every value
// type. Only MutableParam<T> and Param<T> derive from it.
class BaseParam {
 public:
  virtual ~BaseParam();
  virtual uint64_t type() const;
  virtual bool isMutable() const;
  virtual bool isChanged() const;

 protected:
  explicit BaseParam(uint64_t typeId);

  // Enters this parameter under key into the set; false when the set is not
  // bound to its table or the key is taken.
  bool registerIn(Params* set, const std::string& key);
  // Drops the set's entry under key when it is this parameter.
  void unregisterFrom(Params* set, const std::string& key);
  // Raises the parameter-store notice in the process-wide error table.
  static void raiseStoreNotice();

  const uint64_t typeId_;
  std::atomic<bool> changed_;

  friend class Params;
};

namespace param_detail {

// The common body of MutableParam<T> and Param<T>. `Mutable` decides whether
// changes are reported through isChanged().
template <typename T, bool Mutable>
class TypedParam : public BaseParam {
  static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>,
                "parameters hold arithmetic values or std::string");

 public:
  using ValueType = T;

  TypedParam() : BaseParam(paramTypeId<T>()) {}
  TypedParam(const TypedParam&) = delete;
  TypedParam& operator=(const TypedParam&) = delete;
  ~TypedParam() override {
    if (father_) unregisterFrom(father_, key_);
  }

  // Numeric form: checks the range, resets an out-of-range or NaN value to
  // the default (logging why), and registers the parameter in `father`.
  // `error` is replaced on every failure; after a reset it holds the reset
  // text although the result is true.
  template <typename U = T, std::enable_if_t<isNumeric<U>, int> = 0>
  bool init(const std::string& key, T value, Params* father, T defaultValue, T minValue, T maxValue,
            const std::string& group, const std::string& desc, bool advanced, std::string& error) {
    if (initialized_.test_and_set()) {
      error = alreadyInitializedText();
      return false;
    }
    key_ = key;
    father_ = father;
    if (isNaN(minValue) || isNaN(maxValue)) {
      error = rangeNotANumberText(key);
      return false;
    }
    if (minValue > maxValue) {
      error = minAboveMaxText(key);
      return false;
    }
    minValue_ = minValue;
    maxValue_ = maxValue;
    if (isNaN(defaultValue)) {
      error = defaultNotANumberText(key);
      return false;
    }
    if (defaultValue > maxValue) {
      error = defaultAboveMaxText(key);
      return false;
    }
    if (minValue > defaultValue) {
      error = defaultBelowMinText(key);
      return false;
    }
    defaultValue_ = defaultValue;
    // A stored value outside the range (or not a number) is replaced by the
    // default and the parameter still registers, so the plug-in never runs
    // with a value nobody chose.
    std::string reset;
    if (isNaN(value)) {
      reset = valueNotANumberText(key);
    } else if (value > maxValue) {
      reset = valueAboveMaxText(key);
    } else if (value < minValue) {
      reset = valueBelowMinText(key);
    }
    if (!reset.empty()) {
      error = reset;
      value_.store(defaultValue);
      QLM_PARAM_LOG(error, initFunctionName(), reset);
    } else {
      value_.store(value);
    }
    return finishInit(group, desc, advanced, error);
  }

  // bool and text form: no range.
  template <typename U = T, std::enable_if_t<!isNumeric<U>, int> = 0>
  bool init(const std::string& key, const T& value, Params* father, const T& defaultValue,
            const std::string& group, const std::string& desc, bool advanced, std::string& error) {
    if (initialized_.test_and_set()) {
      error = alreadyInitializedText();
      return false;
    }
    key_ = key;
    father_ = father;
    value_.store(value);
    defaultValue_ = defaultValue;
    return finishInit(group, desc, advanced, error);
  }

  // Changes a numeric value within the closed range. NaN is refused.
  // `skipDocument` is kept for callers of the by-key operations: the set reads
  // current values from the parameters themselves, so there is no separate
  // document to update and the flag has no further effect.
  template <typename U = T, std::enable_if_t<isNumeric<U>, int> = 0>
  bool set(T value, bool skipDocument, std::string& error) {
    (void)skipDocument;
    if (isNaN(value)) {
      error = setNotANumberText(numberText(value));
      return false;
    }
    if (value > maxValue_) {
      error = setAboveMaxText(numberText(value), numberText(maxValue_));
      return false;
    }
    if (value < minValue_) {
      error = setBelowMinText(numberText(value), numberText(minValue_));
      return false;
    }
    value_.store(value);
    changed_.store(true);
    return true;
  }

  template <typename U = T, std::enable_if_t<isNumeric<U>, int> = 0>
  bool set(T value, std::string& error) {
    return set(value, true, error);
  }

  // bool and text: always accepted.
  template <typename U = T, std::enable_if_t<!isNumeric<U>, int> = 0>
  void set(const T& value) {
    value_.store(value);
    changed_.store(true);
  }

  // The current value; clears the changed flag (text: under the value lock).
  T get() {
    if constexpr (std::is_same_v<T, std::string>) {
      std::string copy;
      value_.withShared([&](const std::string& v) {
        changed_.store(false);
        copy = v;
      });
      return copy;
    } else {
      T v = value_.load();
      changed_.store(false);
      return v;
    }
  }

  // The current value without touching the changed flag (for listings).
  T peek() const { return value_.load(); }

  bool isMutable() const override { return Mutable; }
  bool isChanged() const override { return Mutable ? changed_.load() : false; }

  std::string key() const { return key_; }
  std::string desc() const { return desc_; }
  std::string description() const { return desc_; }
  std::string group() const { return group_; }
  T defaultValue() const { return defaultValue_; }
  template <typename U = T, std::enable_if_t<isNumeric<U>, int> = 0>
  T minValue() const {
    return minValue_;
  }
  template <typename U = T, std::enable_if_t<isNumeric<U>, int> = 0>
  T maxValue() const {
    return maxValue_;
  }
  bool advanced() const { return advanced_; }

 private:
  bool finishInit(const std::string& group, const std::string& desc, bool advanced, std::string& error) {
    group_ = group;
    desc_ = desc;
    advanced_ = advanced;
    if (!father_) {
      error = noFatherText();
      return false;
    }
    if (!registerIn(father_, key_)) {
      error = redefinitionText();
      raiseStoreNotice();
      return false;
    }
    return true;
  }

  static std::string initFunctionName() {
    return std::string(Mutable ? "qlm::MutableParam<" : "qlm::Param<") + paramTypeName(typeid(T)) +
           ">::init";
  }

  std::string key_;
  std::string desc_;
  std::string group_;
  ValueCell<T> value_;
  T minValue_{};
  T maxValue_{};
  T defaultValue_{};
  bool advanced_ = false;
  Params* father_ = nullptr;  // owning set, not owned; null until init
  std::atomic_flag initialized_ = ATOMIC_FLAG_INIT;
};

}  // namespace param_detail

// A setting that may change while the plug-in runs; every accepted change
// raises its changed flag, every get() clears it.
template <typename T>
class MutableParam : public param_detail::TypedParam<T, true> {};

// A setting the plug-in treats as fixed: only its set changes the value, and
// it never reports a change.
template <typename T>
class Param : public param_detail::TypedParam<T, false> {};

}  // namespace qlm
