// Builders of robot model parameters that plug-ins declare in code: a numeric
// typed parameter with its range, and a combo or array device parameter.
// Header templates, compiled into each plug-in; the plug-in base forwards its
// createModelParam / createModelDeviceParam to them.
//
// Descriptions are stored as Base64 text; keys, units and type words as
// given. Numbers are converted to the field's type with truncation toward
// zero; values outside the field's range are clamped to it (NaN gives 0).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "model/model.pb.h"
#include "utils/code.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

// value converted to To, clamped to To's range.
template <typename To, typename From>
To clampNumber(From value) {
  static_assert(std::is_arithmetic<To>::value && std::is_arithmetic<From>::value, "numbers only");
  using Limits = std::numeric_limits<To>;
  if constexpr (std::is_floating_point<From>::value) {
    if (std::isnan(value)) return To(0);
    if constexpr (std::is_integral<To>::value) {
      // Limits::max() may not be exact as a floating value (2^63 - 1 rounds up
      // to 2^63), so compare against the exact power-of-two bounds.
      const long double upper = static_cast<long double>(Limits::max()) + 1.0L;
      const long double lower = static_cast<long double>(Limits::lowest());
      const long double v = static_cast<long double>(value);
      if (v >= upper) return Limits::max();
      if (v <= lower) return Limits::lowest();
      return static_cast<To>(value);  // truncation toward zero, in range
    } else {
      const long double v = static_cast<long double>(value);
      if (v > static_cast<long double>(Limits::max())) return Limits::max();
      if (v < static_cast<long double>(Limits::lowest())) return Limits::lowest();
      return static_cast<To>(value);
    }
  } else if constexpr (std::is_floating_point<To>::value) {
    return static_cast<To>(value);
  } else if constexpr (std::is_signed<From>::value == std::is_signed<To>::value) {
    if (value > Limits::max()) return Limits::max();
    if (value < Limits::lowest()) return Limits::lowest();
    return static_cast<To>(value);
  } else if constexpr (std::is_signed<From>::value) {
    // signed -> unsigned
    if (value < 0) return To(0);
    if (static_cast<std::make_unsigned_t<From>>(value) > Limits::max()) return Limits::max();
    return static_cast<To>(value);
  } else {
    // unsigned -> signed
    if (value > static_cast<std::make_unsigned_t<To>>(Limits::max())) return Limits::max();
    return static_cast<To>(value);
  }
}

// The error line of an unknown type word in the numeric builder.
inline std::string createParamErrorText(const std::string& key, const std::string& typeName) {
  return "createParam '" + key + "' value type " + typeName + " error .";
}

// Fills param as the numeric builder does; false (param without a value)
// when typeName is not one of int32/int, uint32, int64, uint64, float, double.
template <typename T>
bool fillModelParam(qlm::protocol::model::Message_Param& param, const std::string& key, const std::string& typeName,
                    T value, const std::string& description, const std::string& unit, T minValue, T maxValue,
                    bool isVector) {
  using qlm::protocol::model::Message_Param;
  param.set_key(key);
  param.set_desc(qlm::utils::code::base64::encode(description));
  param.set_unit(unit);
  param.set_type(typeName);
  param.set_is_vector(isVector);
  if (typeName == "int32" || typeName == "int") {
    param.set_type("int32");
    param.set_int32_value(clampNumber<int32_t>(value));
    param.set_int32_minvalue(clampNumber<int32_t>(minValue));
    param.set_int32_maxvalue(clampNumber<int32_t>(maxValue));
  } else if (typeName == "uint32") {
    param.set_uint32_value(clampNumber<uint32_t>(value));
    param.set_uint32_minvalue(clampNumber<uint32_t>(minValue));
    param.set_uint32_maxvalue(clampNumber<uint32_t>(maxValue));
  } else if (typeName == "int64") {
    param.set_int64_value(clampNumber<int64_t>(value));
    param.set_int64_minvalue(clampNumber<int64_t>(minValue));
    param.set_int64_maxvalue(clampNumber<int64_t>(maxValue));
  } else if (typeName == "uint64") {
    param.set_uint64_value(clampNumber<uint64_t>(value));
    param.set_uint64_minvalue(clampNumber<uint64_t>(minValue));
    param.set_uint64_maxvalue(clampNumber<uint64_t>(maxValue));
  } else if (typeName == "float") {
    param.set_float_value(clampNumber<float>(value));
    param.set_float_minvalue(clampNumber<float>(minValue));
    param.set_float_maxvalue(clampNumber<float>(maxValue));
  } else if (typeName == "double") {
    param.set_double_value(clampNumber<double>(value));
    param.set_double_minvalue(clampNumber<double>(minValue));
    param.set_double_maxvalue(clampNumber<double>(maxValue));
  } else {
    return false;
  }
  return true;
}

// A numeric typed parameter with its range; an unknown type word is logged
// and gives a parameter without a value.
template <typename T>
qlm::protocol::model::Message_Param createModelParam(const std::string& key, const std::string& typeName, T value,
                                                     const std::string& description, const std::string& unit,
                                                     T minValue, T maxValue, bool isVector) {
  static_assert(std::is_arithmetic<T>::value, "createModelParam<T> takes a number");
  qlm::protocol::model::Message_Param param;
  if (!fillModelParam(param, key, typeName, value, description, unit, minValue, maxValue, isVector)) {
    QLM_LOG_RAW(error, createParamErrorText(key, typeName));
  }
  return param;
}

// A device parameter holding a copy of a combo (type "comboParam") or an
// array (type "arrayParam"); any other T gives neither.
template <typename T>
qlm::protocol::model::Message_DeviceParam createModelDeviceParam(const std::string& key,
                                                                 const std::string& description, const T& param,
                                                                 bool isVector) {
  using qlm::protocol::model::Message_ArrayParam;
  using qlm::protocol::model::Message_ComboParam;
  qlm::protocol::model::Message_DeviceParam result;
  result.set_key(key);
  result.set_desc(qlm::utils::code::base64::encode(description));
  result.set_is_vector(isVector);
  if constexpr (std::is_same<T, Message_ComboParam>::value) {
    result.set_type("comboParam");
    *result.mutable_combo_param() = param;
  } else if constexpr (std::is_same<T, Message_ArrayParam>::value) {
    result.set_type("arrayParam");
    *result.mutable_array_param() = param;
  }
  return result;
}

}  // namespace chasis
}  // namespace qlm
