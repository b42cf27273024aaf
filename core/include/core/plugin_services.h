// The service templates of the plug-in base (NPlugin, nplugin.h):
// registering a member function as a service, and calling another plug-in's
// service with typed arguments and result. Compiled into every plug-in that
// uses them; include "core/nplugin.h".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/nplugin.h"

namespace qlm {
namespace core {

namespace plugin_detail {

// Turns one C++ argument into the value a service reads. The type is decayed first, so the literal
// "abc", deduced as char[4], takes the char* branch and travels as text.
template <typename T>
ServiceValue argumentValue(const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return ServiceValue::fromText(value);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // A null pointer becomes the empty text, because constructing a std::string from null is
    // undefined.
    return ServiceValue::fromText(value ? std::string(value) : std::string());
  } else if constexpr (std::is_same_v<U, bool>) {
    // Must stand before the arithmetic test: bool is arithmetic too, and true would otherwise
    // travel as the number 1.
    return ServiceValue::fromBool(value);
  } else if constexpr (std::is_arithmetic_v<U>) {
    // Numbers travel as double, so 64-bit integers beyond 2^53 may be rounded, and a char goes as
    // its code ('A' as 65).
    return ServiceValue::fromNumber(static_cast<double>(value));
  } else {
    static_assert(sizeof(U) == 0, "service arguments are texts, numbers or bools");
  }
}

// Converts a service's result to the type the caller asked for. Text and list results throw on a
// value of the wrong kind, which callService catches and logs; bool and int32_t convert leniently,
// so a text "abc" read as int32_t gives 0 with no error.
template <typename R>
R resultAs(const ServiceValue& value) {
  if constexpr (std::is_void_v<R>) {
    (void)value;
  } else if constexpr (std::is_same_v<R, std::string>) {
    std::string out, error;
    if (!serviceResultToText(value, out, error)) throw std::runtime_error(error);
    return out;
  } else if constexpr (std::is_same_v<R, bool>) {
    return serviceValueToBool(value);
  } else if constexpr (std::is_same_v<R, int32_t>) {
    return serviceValueToInt(value);
  } else if constexpr (std::is_same_v<R, std::vector<std::string>>) {
    std::vector<std::string> out;
    std::string error;
    if (!serviceResultToList(value, out, error)) throw std::runtime_error(error);
    return out;
  } else {
    static_assert(sizeof(R) == 0, "service results are void, texts, 32-bit integers, bools or lists of texts");
  }
}

}  // namespace plugin_detail

// The empty Signature tag carries R and A to the shared overload, which takes the method as a
// plain type M and so serves const and non-const methods alike. The service keeps the raw object
// pointer, so the object must outlive it.
template <typename C, typename R, typename... A>
void NPlugin::setServiceCallBack(const std::string& service, R (C::*method)(A...), C* object) {
  setServiceCallBack(service, method, object, service_detail::Signature<R, A...>());
}

template <typename C, typename R, typename... A>
void NPlugin::setServiceCallBack(const std::string& service, R (C::*method)(A...) const, const C* object) {
  setServiceCallBack(service, method, object, service_detail::Signature<R, A...>());
}

template <typename C, typename R, typename... A>
void NPlugin::setServiceCallBack(const std::string& service, R (C::*method)(A...)) {
  // Without an object the method runs on this plug-in, and the static_cast below compiles only if
  // C derives from NPlugin.
  static_assert(std::is_base_of_v<NPlugin, C>, "pass the object for a class that is not the plug-in");
  setServiceCallBack(service, method, static_cast<C*>(this), service_detail::Signature<R, A...>());
}

template <typename C, typename R, typename... A>
void NPlugin::setServiceCallBack(const std::string& service, R (C::*method)(A...) const) {
  static_assert(std::is_base_of_v<NPlugin, C>, "pass the object for a class that is not the plug-in");
  setServiceCallBack(service, method, static_cast<const C*>(this), service_detail::Signature<R, A...>());
}

template <typename C, typename R, typename... A, typename M>
void NPlugin::setServiceCallBack(const std::string& service, M method, C* object,
                                 service_detail::Signature<R, A...>) {
  // The first registration of a name wins; a later one is dropped with a warning and the earlier
  // binding stays.
  if (services_.count(service)) {
    QLM_LOG(warning, "Service", service, name(), "has been created");
    return;
  }
  // Plain strips references and const, so a method (const std::string&, int32_t) gives a Service
  // over (std::string, int32_t) that owns its converted arguments.
  auto created = std::make_unique<Service<R(service_detail::Plain<A>...)>>(service, L_);
  // Bound before it enters the map, since an unbound service answers every call with no value.
  created->bind(method, object);
  services_.emplace(service, std::move(created));
  QLM_LOG(info, "Service", service, name(), "create");
}

template <typename R, typename... Args>
R NPlugin::callService(const std::string& plugin, const std::string& service, const Args&... args) {
  // The service's C++ body never runs under the Lua lock, and a caller
  // that holds it (the script thread) lets it go first.
  lua::LuaUnlockGuard unlocked;
  BaseService* target = nullptr;
  ServiceLookup found = ServiceLookup::NoPlugin;
  {
    // The lock covers the lookup only. Holding it during invoke would deadlock a service that
    // calls callService again on this same plug-in object; target stays usable because services
    // live until the process ends.
    std::lock_guard<std::mutex> lock(serviceMutex_);
    found = ServiceRegistry::instance().find(plugin, service, target);
  }
  if (found == ServiceLookup::NoPlugin) {
    QLM_LOG(error, "Service", service, plugin, "plugin is invalid(call from C++)");
    // Every failure ends in a default result: 0, false, an empty text or an empty list. The caller
    // can't tell it from a real result of that value except by the log.
    return R();
  }
  QLM_LOG(debug, "Service", service, plugin, "(call from C++)");
  if (found == ServiceLookup::NoService) {
    QLM_LOG(error, "Service", service, plugin, "plugin does not have this service(call from C++)");
    return R();
  }
  // The try spans the argument conversion, the service body and the result conversion, so a result
  // of the wrong kind is logged like an exception from the service itself.
  try {
    const ServiceValue result = target->invoke(std::vector<ServiceValue>{plugin_detail::argumentValue(args)...});
    return plugin_detail::resultAs<R>(result);
  } catch (const std::exception& e) {
    QLM_LOG(error, "Service", service, plugin, std::string(e.what()) + "(call from C++)");
  } catch (...) {
    QLM_LOG(error, "Service", service, plugin, "unknown exception(call from C++)");
  }
  return R();
}

}  // namespace core
}  // namespace qlm
