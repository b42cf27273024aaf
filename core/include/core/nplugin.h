// The base of every plug-in object.
//
// A plug-in object is created once by its provider. The host then names it
// (setName: the instance name; setOriginalName: the plug-in name), gives it
// the shared Lua state (setLuaState), sets up its parameters (initialize),
// calls loadFromConfigFile and setSubscriberCallBack, saves its parameters,
// and later start() runs run() on a detached thread of its own.
//
// What a plug-in gets from here (this header gives all of it):
//  - parameters: loadParam and friends (plugin_params.h);
//  - topics: createPublisher<T>, publishTopic<T>, setTopicCallBack<T>,
//    getSubscriberData<T>, takeSubscriberData<T> (plugin_topics.h); the scripts connect publishers
//    to subscribers (connectTo / disconnectTo);
//  - services: setServiceCallBack registers a member function under a name;
//    callService<R>(plugin, service, args...) calls another plug-in's
//    service synchronously on the calling thread (plugin_services.h);
//  - events (fired, run as Lua functions on the pool) and delegates;
//  - device-model builders (plugin_model.h), and actions.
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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <lua.hpp>

#include "action/action.pb.h"
#include "core/action.h"
#include "core/event.h"
#include "core/export.h"
#include "core/lua_lock.h"
#include "core/plugin_model.h"
#include "core/plugin_params.h"
#include "core/publisher.h"
#include "core/service.h"
#include "core/service_registry.h"
#include "core/subscriber.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

class QLM_CORE_API NPlugin : public PluginParams, public PluginModel {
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

  // ---- topics (templates in plugin_topics.h) ----
  void createPublisher(const std::string& topic);
  // The publisher of `topic`, created when missing; never null.
  Publisher* getPublisher(const std::string& topic);
  Subscriber* getSubscriber(const std::string& topic) const;
  // Connects this plug-in's publisher of `topic` to `other`'s subscriber of
  // it (`n` has no effect). Reports through the log only. A caller holding
  // the Lua lock (the script thread) lets it go meanwhile.
  void connectTo(const NPlugin* other, const std::string& topic, int n = 0);
  void disconnectTo(const NPlugin* other, const std::string& topic);

  template <typename T>
  static std::string topicName() {
    return T::descriptor()->full_name();
  }
  template <typename T>
  void createPublisher();
  // Hands `message` to every subscriber connected to this plug-in's
  // publisher of T, synchronously. Call-backs get a pointer to `message`
  // and must not change it.
  template <typename T>
  void publishTopic(const T& message);
  // A subscription of T without call-back.
  template <typename T>
  void setTopicCallBack();
  // A subscription of T whose call-back is `method` of `object`, called
  // with the delivered message on the publishing thread.
  template <typename T, typename C, typename M>
  void setTopicCallBack(M method, C* object);
  // Copies the last message of T this plug-in received into `out`; `out`
  // stays unchanged when the plug-in has no subscription of T.
  template <typename T>
  void getSubscriberData(T& out);
  // Takes the last message of T this plug-in received into `out`, for a
  // subscription this plug-in alone reads (Subscriber::takeData): true when
  // it came since the last take; false, with `out` unchanged, when nothing
  // new came or the plug-in has no subscription of T.
  template <typename T>
  bool takeSubscriberData(T& out);
  // The last message of T this plug-in received, shared rather than copied
  // (Subscriber::peekData); null when there is none or the plug-in has no
  // subscription of T.
  template <typename T>
  std::shared_ptr<const T> peekSubscriberData();
  // Lets go of what peekSubscriberData gave (Subscriber::releasePeeked);
  // `peeked` ends null.
  template <typename T>
  void releaseSubscriberData(std::shared_ptr<const T>& peeked);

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

  // ---- services (templates in plugin_services.h) ----
  // Registers `method` of `object` as the service `service`. Parameters are
  // texts or 32-bit integers (by value or const reference); the result is
  // nothing, a text, a 32-bit integer, a bool or a list of texts. A name
  // that is registered already keeps its first function (warning).
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...), C* object);
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...) const, const C* object);
  // The same with the plug-in itself as the object.
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...));
  template <typename C, typename R, typename... A>
  void setServiceCallBack(const std::string& service, R (C::*method)(A...) const);

  // Calls the service `service` of the plug-in published as `plugin`,
  // synchronously on this thread, and returns its result; on any failure
  // (unknown plug-in or service, a throwing service, a result of the wrong
  // kind) logs why and returns the empty value of R. No lock of the
  // framework is held while the service runs: calls of one plug-in from
  // several threads run side by side, and services may call each other.
  template <typename R = void, typename... Args>
  R callService(const std::string& plugin, const std::string& service, const Args&... args);

  BaseService* findService(const std::string& service) const;
  std::vector<std::string> serviceNames() const;

  // ---- device model (builders in plugin_model.h) ----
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
  void setTopicCallBack(Subscriber::Callback callback, SubscriptionTag);

  // The common body of the setServiceCallBack overloads (the same name keeps
  // the log lines' Function attribute).
  template <typename C, typename R, typename... A, typename M>
  void setServiceCallBack(const std::string& service, M method, C* object, service_detail::Signature<R, A...>);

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

#include "core/plugin_services.h"
#include "core/plugin_topics.h"
