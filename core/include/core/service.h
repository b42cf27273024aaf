// Services: named operations of a plug-in, bound to one of its member
// functions, callable from Lua and from other plug-ins.
//
// A Service<R(Args...)> converts its arguments from ServiceValues (the same
// rules for callers in Lua and in C++, see service_value.h), logs the call
// at debug, runs the member function on the calling thread and turns the
// result back into a ServiceValue. Supported parameter types: text and
// 32-bit integer; result types: nothing, text, 32-bit integer, bool and a
// list of texts.
//
// Services are created by NPlugin::setServiceCallBack while the plug-in is
// set up and live until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "core/export.h"
#include "core/service_value.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

// A service's name and the Lua state it is registered in.
class QLM_CORE_API BaseService {
 public:
  explicit BaseService(lua_State* L);
  BaseService(const BaseService& other);
  BaseService& operator=(const BaseService& other);
  virtual ~BaseService();
  virtual void close();

  void setServiceName(std::string name);
  std::string getServiceName() const;
  lua_State* luaState() const { return L_; }

  // How many parameters the bound function takes (arguments beyond that are
  // ignored; missing ones read as nil).
  virtual size_t arity() const;
  // Runs the bound function. Exceptions of the function pass through.
  virtual ServiceValue invoke(const std::vector<ServiceValue>& args);

 protected:
  std::string name_;
  lua_State* L_;
};

// A named base class with a name; kept for plug-ins that describe
// attributes by name.
class QLM_CORE_API BaseAttribute {
 public:
  BaseAttribute() = default;
  BaseAttribute(const BaseAttribute&) = default;
  BaseAttribute& operator=(const BaseAttribute&) = default;
  virtual ~BaseAttribute();
  std::string name;
};

namespace service_detail {

template <typename T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
T fromValue(const ServiceValue& value) {
  using U = Plain<T>;
  static_assert(std::is_same_v<U, std::string> || std::is_same_v<U, int32_t>,
                "service parameters are texts or 32-bit integers");
  if constexpr (std::is_same_v<U, std::string>) {
    return serviceValueToText(value);
  } else {
    return serviceValueToInt(value);
  }
}

template <typename R>
ServiceValue toValue(R&& result) {
  using U = Plain<R>;
  if constexpr (std::is_same_v<U, std::string>) {
    return ServiceValue::fromText(std::forward<R>(result));
  } else if constexpr (std::is_same_v<U, bool>) {
    return ServiceValue::fromBool(result);
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return ServiceValue::fromNumber(static_cast<double>(result));
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return ServiceValue::fromList(std::forward<R>(result));
  } else {
    static_assert(sizeof(U) == 0, "service results are texts, 32-bit integers, bools or lists of texts");
  }
}

// The name shown in the service's log lines: the object's name().
template <typename C>
std::string objectName(const C* object) {
  return object ? object->name() : std::string();
}

// Carries a service's signature to the registration code.
template <typename R, typename... A>
struct Signature {};

// True for a service of exactly one text parameter.
template <typename... Args>
struct SingleText : std::false_type {};
template <typename A>
struct SingleText<A> : std::is_same<Plain<A>, std::string> {};

// Services whose single text argument is too long to log.
inline bool suppressesArgument(const std::string& service) {
  return service == "update_qlm.protocol.Message_MoveTask" || service == "setTaskList";
}

}  // namespace service_detail

// Turns one call into one call of the bound function: reads the arguments
// by their declared types, logs the call at debug, calls the function on
// this thread and returns its result as a ServiceValue.
template <typename R, typename... Args, size_t... I>
ServiceValue callMemFunc(const std::function<R(service_detail::Plain<Args>...)>& function,
                         const std::vector<ServiceValue>& args, const std::string& serviceName,
                         const std::string& objectName, std::index_sequence<I...>) {
  static const ServiceValue kMissing;
  (void)args;
  std::tuple<service_detail::Plain<Args>...> values(
      service_detail::fromValue<Args>(I < args.size() ? args[I] : kMissing)...);
  (void)values;
  if constexpr (service_detail::SingleText<Args...>::value) {
    if (service_detail::suppressesArgument(serviceName)) {
      QLM_LOG(debug, "Service", serviceName, objectName, "too long, ignore");
    } else {
      QLM_LOG(debug, "Service", serviceName, objectName, std::get<I>(values)...);
    }
  } else {
    QLM_LOG(debug, "Service", serviceName, objectName, std::get<I>(values)...);
  }
  if constexpr (std::is_void_v<R>) {
    function(std::get<I>(values)...);
    return ServiceValue::none();
  } else {
    return service_detail::toValue(function(std::get<I>(values)...));
  }
}

template <typename F>
class Service;

template <typename R, typename... Args>
class Service<R(Args...)> : public BaseService {
 public:
  using Function = std::function<R(service_detail::Plain<Args>...)>;

  Service(std::string name, lua_State* L) : BaseService(L) { setServiceName(std::move(name)); }

  // Binds a member function of `object`; only the first call binds.
  template <typename C, typename M>
  void bind(M method, C* object) {
    if (bound_) return;
    bound_ = true;
    objectName_ = service_detail::objectName(object);
    function_ = [object, method](service_detail::Plain<Args>... args) -> R {
      return (object->*method)(std::move(args)...);
    };
  }

  size_t arity() const override { return sizeof...(Args); }

  ServiceValue invoke(const std::vector<ServiceValue>& args) override {
    if (!bound_) return ServiceValue::none();
    return callMemFunc<R, Args...>(function_, args, name_, objectName_, std::index_sequence_for<Args...>{});
  }

 private:
  bool bound_ = false;
  std::string objectName_;
  Function function_;
};

}  // namespace core
}  // namespace qlm
