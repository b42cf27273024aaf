// The base of every plug-in object.
//
// A plug-in object is created once by its provider. The host then names it
// (setName: the instance name; setOriginalName: the plug-in name), gives it
// the shared Lua state (setLuaState), sets up its parameters (initialize),
// calls loadFromConfigFile and setSubscriberCallBack, saves its parameters,
// and later start() runs run() on a detached thread of its own.
//
// What a plug-in gets from here:
//  - topics: createPublisher<T>, publishTopic<T>, setTopicCallBack<T>,
//    getSubscriberData<T>; the scripts connect publishers to subscribers
//    (connectTo / disconnectTo);
//  - services: setServiceCallBack registers a member function under a name;
//    callService<R>(plugin, service, args...) calls another plug-in's
//    service synchronously on the calling thread;
//  - events (fired, run as Lua functions on the pool) and delegates;
//  - device-model builders, and actions.
//
// Set-up (creating publishers, subscribers, services, events, delegates)
// happens on the host's thread before start(); the maps are not locked and
// are only read afterwards.
//
// No lock of the framework is held while plug-in or script code runs (a
// subscriber's call-back, a service, a Lua function). Lock order inside the
// framework: a publisher's lock, then its subscribers' locks; the Lua lock
// is let go before waiting for any other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>
#include <lua.hpp>

#include "action/action.pb.h"
#include "core/action.h"
#include "core/event.h"
#include "core/export.h"
#include "core/lua_lock.h"
#include "core/plugin_params.h"
#include "core/publisher.h"
#include "core/service.h"
#include "core/service_registry.h"
#include "core/subscriber.h"
#include "chasis/model_builders.h"
#include "model/model.pb.h"
#include "utils/code.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace plugin_detail {

template <typename T>
ServiceValue argumentValue(const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return ServiceValue::fromText(value);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return ServiceValue::fromText(value ? std::string(value) : std::string());
  } else if constexpr (std::is_same_v<U, bool>) {
    return ServiceValue::fromBool(value);
  } else if constexpr (std::is_arithmetic_v<U>) {
    return ServiceValue::fromNumber(static_cast<double>(value));
  } else {
    static_assert(sizeof(U) == 0, "service arguments are texts, numbers or bools");
  }
}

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

class QLM_CORE_API NPlugin : public PluginParams {
 public:
  using CodeCallback = std::function<void(std::vector<uint16_t>)>;
  using NamesCallback = std::function<void(std::vector<std::string>)>;

  NPlugin();
  // `name` becomes the plug-in name; the instance name stays empty.
  explicit NPlugin(const std::string& name);
  ~NPlugin() override;
  NPlugin(const NPlugin&) = delete;
  NPlugin& operator=(const NPlugin&) = delete;

  // ---- identity, Lua state, life cycle ----
  std::string name() const;
  void setName(const std::string& name);
  std::string originalName() const;
  void setOriginalName(const std::string& name);
  // Stores the host's Lua state and creates this plug-in's service thread
  // in it, anchored in the globals under "<instance name>#Service".
  void setLuaState(lua_State* L);
  lua_State* luaState() const { return L_; }
  lua_State* serviceThread() const { return serviceThread_; }
  bool initialized() const;
  void setInitialized(const bool& value);
  // Runs run() on a new detached thread and returns at once.
  void start();
  // Connects `callback` to the error table's change signal.
  void setErrorClearedCallBack(CodeCallback callback);
  // Empties the subscribers and binds the parameter set to the table named
  // after the plug-in name.
  void initialize();

  // The three operations every plug-in implements.
  virtual void loadFromConfigFile() = 0;
  virtual void setSubscriberCallBack() = 0;
  virtual void run() = 0;

  // ---- topics ----
  void createPublisher(const std::string& topic);
  // The publisher of `topic`, created when missing; never null.
  Publisher* getPublisher(const std::string& topic);
  Subscriber* getSubscriber(const std::string& topic) const;
  // Connects this plug-in's publisher of `topic` to `other`'s subscriber of
  // it (`n` has no effect). Reports through the log only. Both wait for the
  // publisher's lock, so a caller holding the Lua lock (the script thread)
  // lets it go meanwhile: a delivery in progress may need Lua.
  void connectTo(const NPlugin* other, const std::string& topic, int n = 0);
  void disconnectTo(const NPlugin* other, const std::string& topic);

  template <typename T>
  static std::string topicName() {
    return T::descriptor()->full_name();
  }

  template <typename T>
  void createPublisher() {
    const std::string topic = topicName<T>();
    if (publishers_.count(topic)) {
      QLM_LOG(warning, "PubSub", topic, name(), "publisher has been created for this topic");
      return;
    }
    publishers_.emplace(topic, std::make_unique<Publisher>(topic, name()));
  }

  // Hands `message` to every subscriber connected to this plug-in's
  // publisher of T, synchronously. Call-backs get a pointer to `message`
  // and must not change it.
  template <typename T>
  void publishTopic(const T& message) {
    const auto start = std::chrono::steady_clock::now();
    const std::string topic = topicName<T>();
    auto it = publishers_.find(topic);
    auto* delivered = const_cast<T*>(&message);
    if (it == publishers_.end()) {
      QLM_LOG(warning, "PubSub", topic, name(), "plugin has not created publisher for this topic");
    } else if (topic == kMapTopic) {
      it->second->publishReplacing(delivered);
    } else {
      it->second->publish(delivered);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (Publisher::isSlowPublication(elapsed)) {
      QLM_LOG_RAW(debug, "publishtopic: " + topic + ", cost: " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
                             "ms");
    }
  }

  // A subscription of T without call-back.
  template <typename T>
  void setTopicCallBack() {
    setTopicCallBack<T>(Subscriber::Callback(), SubscriptionTag());
  }

  // A subscription of T whose call-back is `method` of `object`, called
  // with the delivered message on the publishing thread.
  template <typename T, typename C, typename M>
  void setTopicCallBack(M method, C* object) {
    setTopicCallBack<T>([object, method](google::protobuf::Message* message) { (object->*method)(message); },
                        SubscriptionTag());
  }

  // Copies the last message of T this plug-in received into `out`; `out`
  // stays unchanged when the plug-in has no subscription of T.
  template <typename T>
  void getSubscriberData(T& out) {
    const std::string topic = topicName<T>();
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) {
      QLM_LOG(warning, "PubSub", topic, name(), "plugin has not subscribed this topic");
      return;
    }
    it->second->copyData(out);
  }

  // ---- events and delegates ----
  void createEvent(const std::string& event);
  void createPluginEvent(const std::string& event);
  void fireEvent(const std::string& event);
  void bindEvent(const std::string& event, const std::string& function);
  void unbindEvent(const std::string& event, const std::string& function);
  void createDelegate(const std::string& delegate);
  void bindDelegate(const std::string& delegate, const std::string& function);
  void unbindDelegate(const std::string& delegate, const std::string& function);
  bool delegateLuaFuncExists(const std::string& delegate);
  Event* getEvent(const std::string& event) const;
  Delegate* getDelegate(const std::string& delegate) const;

  // ---- services ----
  // Registers `method` of `object` as the service `service`. Parameters are
  // texts or 32-bit integers (by value or const reference); the result is
  // nothing, a text, a 32-bit integer, a bool or a list of texts. A name
  // that is registered already keeps its first function (warning).
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...), C* object) {
    setServiceCallBack(service, method, object, service_detail::Signature<R, A...>());
  }
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...) const, const C* object) {
    setServiceCallBack(service, method, object, service_detail::Signature<R, A...>());
  }
  // The same with the plug-in itself as the object.
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...)) {
    static_assert(std::is_base_of_v<NPlugin, C>, "pass the object for a class that is not the plug-in");
    setServiceCallBack(service, method, static_cast<C*>(this), service_detail::Signature<R, A...>());
  }
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...) const) {
    static_assert(std::is_base_of_v<NPlugin, C>, "pass the object for a class that is not the plug-in");
    setServiceCallBack(service, method, static_cast<const C*>(this), service_detail::Signature<R, A...>());
  }

  // Calls the service `service` of the plug-in published as `plugin`,
  // synchronously on this thread, and returns its result; on any failure
  // (unknown plug-in or service, a throwing service, a result of the wrong
  // kind) logs why and returns the empty value of R. No lock of the
  // framework is held while the service runs: calls of one plug-in from
  // several threads run side by side, and services may call each other.
  template <typename R = void, typename... Args>
  R callService(const std::string& plugin, const std::string& service, const Args&... args) {
    // The service's C++ body never runs under the Lua lock, and a caller
    // that holds it (the script thread) lets it go first.
    lua::LuaUnlockGuard unlocked;
    BaseService* target = nullptr;
    ServiceLookup found = ServiceLookup::NoPlugin;
    {
      std::lock_guard<std::mutex> lock(serviceMutex_);
      found = ServiceRegistry::instance().find(plugin, service, target);
    }
    if (found == ServiceLookup::NoPlugin) {
      QLM_LOG(error, "Service", service, plugin, "plugin is invalid(call from C++)");
      return R();
    }
    QLM_LOG(debug, "Service", service, plugin, "(call from C++)");
    if (found == ServiceLookup::NoService) {
      QLM_LOG(error, "Service", service, plugin, "plugin does not have this service(call from C++)");
      return R();
    }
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

  BaseService* findService(const std::string& service) const;
  std::vector<std::string> serviceNames() const;

  // ---- device model ----
  using Message_Param = qlm::protocol::model::Message_Param;
  using Message_ArrayParam = qlm::protocol::model::Message_ArrayParam;
  using Message_ChildParam = qlm::protocol::model::Message_ChildParam;
  using Message_ComboParam = qlm::protocol::model::Message_ComboParam;
  using Message_DeviceParam = qlm::protocol::model::Message_DeviceParam;
  using Message_Device = qlm::protocol::model::Message_Device;
  using Message_DeviceType = qlm::protocol::model::Message_DeviceType;

  // Text value for the types "string", "ip", "json" and "bytes".
  Message_Param createModelParam(const std::string& key, const std::string& type, std::string value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  Message_Param createModelParam(const std::string& key, const std::string& type, const char* value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  // Bool value for the type "bool".
  Message_Param createModelParam(const std::string& key, const std::string& type, bool value,
                                 const std::string& desc, const std::string& unit, bool isVector);
  // Number with range for "int32" (or "int"), "uint32", "int64", "uint64",
  // "float" and "double".
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Message_Param createModelParam(const std::string& key, const std::string& type, T value, const std::string& desc,
                                 const std::string& unit, T minValue, T maxValue, bool isVector) {
    // Out-of-range values clamp to the target type instead of overflowing.
    Message_Param param;
    if (!chasis::fillModelParam(param, key, type, value, desc, unit, minValue, maxValue, isVector)) {
      QLM_LOG_RAW(error, chasis::createParamErrorText(key, type));
    }
    return param;
  }
  // A device parameter holding a combo ("comboParam") or an array
  // ("arrayParam") parameter.
  template <typename T>
  Message_DeviceParam createModelDeviceParam(const std::string& key, const std::string& desc, const T& param,
                                             bool isVector) {
    Message_DeviceParam deviceParam;
    deviceParam.set_key(key);
    deviceParam.set_desc(utils::code::base64::encode(desc));
    deviceParam.set_is_vector(isVector);
    const std::string& full = T::descriptor()->full_name();
    if (full == Message_ComboParam::descriptor()->full_name()) {
      deviceParam.set_type("comboParam");
      deviceParam.mutable_combo_param()->CopyFrom(param);
    } else if (full == Message_ArrayParam::descriptor()->full_name()) {
      deviceParam.set_type("arrayParam");
      deviceParam.mutable_array_param()->CopyFrom(param);
    }
    return deviceParam;
  }
  Message_ArrayParam createModelArrayParam(std::initializer_list<Message_Param> params);
  Message_ChildParam createModelChildParam(const std::string& key, const std::string& desc,
                                           std::initializer_list<Message_Param> params);
  Message_ComboParam createModelComboParam(const std::string& childKey,
                                           std::initializer_list<Message_ChildParam> children);
  Message_Device createModelDevice(const std::string& name, const std::string& desc, const bool& pluginFlag,
                                   const bool& isEnable, std::initializer_list<Message_DeviceParam> params);
  Message_DeviceType createModelDeviceType(const std::string& name, const std::string& desc,
                                           const unsigned& maxCount, const unsigned& minCount,
                                           std::initializer_list<Message_Device> devices);
  // Hands a device type to the robot model store under the instance name.
  void loadModelDeviceType(const Message_DeviceType& type);
  void clearLoadedDeviceTypes();
  void loadObject(const std::string& name, const Message_Device& device);
  void setModelChangeCallBack(NamesCallback callback);
  void setCalibChangeCallBack(NamesCallback callback);

  // ---- actions (keyed "<instance name>_<action>") ----
  Action* createAction(const std::string& action, Action::StartFunction start);
  void cancelAction(const std::string& action);
  void failAction(const std::string& action);
  void finishAction(const std::string& action, const qlm::protocol::Message_ActionResult* result);
  void resumeAction(const std::string& action);
  void suspendAction(const std::string& action);
  void setActionResult(const std::string& action, const qlm::protocol::Message_ActionResult* result);

 private:
  static constexpr const char* kMapTopic = "qlm.protocol.Message_Map";

  // The common body of the setTopicCallBack forms.
  struct SubscriptionTag {};
  template <typename T>
  void setTopicCallBack(Subscriber::Callback callback, SubscriptionTag) {
    const std::string topic = topicName<T>();
    if (subscribers_.count(topic)) {
      QLM_LOG(warning, "PubSub", topic, name(), "subscriber has been created for this topic");
      return;
    }
    auto subscriber = std::make_unique<Subscriber>(topic, name());
    subscriber->prepare(std::make_unique<T>(), std::make_unique<T>(), std::move(callback));
    Subscriber* raw = subscriber.get();
    subscribers_.emplace(topic, std::move(subscriber));
    if (name() == "StrideWorks" && topic == "qlm.protocol.Message_MoveTask") {
      setServiceCallBack("update_" + topic, &Subscriber::UpdateDataInString, raw);
    }
  }

  // The common body of the setServiceCallBack overloads (the same name keeps
  // the log lines' Function attribute).
  template <typename C, typename R, typename... A, typename M>
  void setServiceCallBack(const std::string& service, M method, C* object, service_detail::Signature<R, A...>) {
    if (services_.count(service)) {
      QLM_LOG(warning, "Service", service, name(), "has been created");
      return;
    }
    auto created = std::make_unique<Service<R(service_detail::Plain<A>...)>>(service, L_);
    created->bind(method, object);
    services_.emplace(service, std::move(created));
    QLM_LOG(info, "Service", service, name(), "create");
  }

  std::string name_;
  std::string originalName_;
  std::map<std::string, std::unique_ptr<Publisher>> publishers_;
  std::map<std::string, std::unique_ptr<Subscriber>> subscribers_;
  // Subscribers dropped by a repeated initialize(); kept alive because a
  // publisher may still point to them.
  std::vector<std::unique_ptr<Subscriber>> retiredSubscribers_;
  std::map<std::string, std::unique_ptr<BaseService>> services_;
  std::map<std::string, std::unique_ptr<Event>> events_;
  std::map<std::string, std::unique_ptr<Delegate>> delegates_;
  lua_State* L_ = nullptr;
  lua_State* serviceThread_ = nullptr;
  // The service lock: held while callService looks its target up, never
  // while the service runs.
  std::mutex serviceMutex_;
  std::atomic<bool> initialized_{false};
};

}  // namespace core

// The plug-in object as the host sees it; every plug-in class derives from
// it and implements the three operations.
class QLM_CORE_API NPluginInterface : public core::NPlugin {
 public:
  NPluginInterface() = default;
  explicit NPluginInterface(const std::string& name) : core::NPlugin(name) {}
  ~NPluginInterface() override;

  // Declares and loads the plug-in's parameters.
  void loadFromConfigFile() override = 0;
  // Creates the plug-in's services, publishers and subscriptions.
  void setSubscriberCallBack() override = 0;
  // The plug-in's main loop, on a thread of its own.
  void run() override = 0;
};

}  // namespace qlm
