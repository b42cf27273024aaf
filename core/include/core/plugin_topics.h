// The topic templates of the plug-in base (NPlugin, nplugin.h): typed
// publishers and subscriptions, publishing and reading the last message.
// Compiled into every plug-in that uses them; include "core/nplugin.h".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/nplugin.h"

namespace qlm {
namespace core {

// Publishers are keyed by the topic name of T, so a plug-in has at most one per message type. It
// must exist before publishTopic<T>, which otherwise only warns and delivers nothing.
template <typename T>
void NPlugin::createPublisher() {
  const std::string topic = topicName<T>();
  if (publishers_.count(topic)) {
    QLM_LOG(warning, "PubSub", topic, name(), "publisher has been created for this topic");
    return;
  }
  publishers_.emplace(topic, std::make_unique<Publisher>(topic, name()));
}

template <typename T>
void NPlugin::publishTopic(const T& message) {
  // Delivery is synchronous, so the measured time includes the call-backs of all connected
  // subscribers.
  const auto start = std::chrono::steady_clock::now();
  const std::string topic = topicName<T>();
  auto it = publishers_.find(topic);
  // The publisher takes a non-const Message pointer. No copy is made here; the caller's own object
  // is handed on.
  auto* delivered = const_cast<T*>(&message);
  if (it == publishers_.end()) {
    QLM_LOG(warning, "PubSub", topic, name(), "plugin has not created publisher for this topic");
  } else if (topic == kMapTopic) {
    it->second->publishReplacing(delivered);
  } else {
    it->second->publish(delivered);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Counts whole milliseconds: 60.9 ms is not logged, 61 ms is.
  if (Publisher::isSlowPublication(elapsed)) {
    QLM_LOG_RAW(debug, "publishtopic: " + topic + ", cost: " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
                           "ms");
  }
}

// Subscribes with an empty call-back, for plug-ins that only read the stored message when they
// need it.
template <typename T>
void NPlugin::setTopicCallBack() {
  setTopicCallBack<T>(Subscriber::Callback(), SubscriptionTag());
}

template <typename T, typename C, typename M>
void NPlugin::setTopicCallBack(M method, C* object) {
  // The method receives the base Message pointer and runs on the publishing thread. The object is
  // captured as a raw pointer and must outlive the subscription.
  setTopicCallBack<T>([object, method](google::protobuf::Message* message) { (object->*method)(message); },
                      SubscriptionTag());
}

// Without a subscription, out keeps whatever the caller had in it.
template <typename T>
void NPlugin::getSubscriberData(T& out) {
  const std::string topic = topicName<T>();
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    QLM_LOG(warning, "PubSub", topic, name(), "plugin has not subscribed this topic");
    return;
  }
  it->second->copyData(out);
}

template <typename T>
bool NPlugin::takeSubscriberData(T& out) {
  const std::string topic = topicName<T>();
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    QLM_LOG(warning, "PubSub", topic, name(), "plugin has not subscribed this topic");
    return false;
  }
  return it->second->takeData(out);
}

template <typename T>
std::shared_ptr<const T> NPlugin::peekSubscriberData() {
  const std::string topic = topicName<T>();
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    QLM_LOG(warning, "PubSub", topic, name(), "plugin has not subscribed this topic");
    return nullptr;
  }
  std::shared_ptr<const google::protobuf::Message> stored = it->second->peekData();
  // The descriptor identifies the message type, so this check is what makes the unchecked static
  // cast below valid. Null therefore means no subscription, no stored message or a different type.
  if (!stored || stored->GetDescriptor() != T::descriptor()) return nullptr;
  return std::static_pointer_cast<const T>(stored);
}

template <typename T>
void NPlugin::releaseSubscriberData(std::shared_ptr<const T>& peeked) {
  auto it = subscribers_.find(topicName<T>());
  // Takes over the caller's reference, so peeked is empty on return even when the topic has no
  // subscription.
  std::shared_ptr<const google::protobuf::Message> message = std::move(peeked);
  peeked.reset();
  if (it != subscribers_.end()) it->second->releasePeeked(message);
}

template <typename T>
void NPlugin::setTopicCallBack(Subscriber::Callback callback, SubscriptionTag) {
  const std::string topic = topicName<T>();
  // A second subscription to the same topic is refused, and its call-back is dropped with it.
  if (subscribers_.count(topic)) {
    QLM_LOG(warning, "PubSub", topic, name(), "subscriber has been created for this topic");
    return;
  }
  auto subscriber = std::make_unique<Subscriber>(topic, name());
  // Prepared with its two message objects and the call-back before it enters the map, so lookups
  // find only prepared subscribers.
  subscriber->prepare(std::make_unique<T>(), std::make_unique<T>(), std::move(callback));
  // Taken before the move empties the unique_ptr; the move changes the owner, not the Subscriber's
  // address.
  Subscriber* raw = subscriber.get();
  subscribers_.emplace(topic, std::move(subscriber));
  // Kept for one motion-control plug-in of the robot side, whose move tasks
  // arrive from scripts in their wire form.
  if (name() == "StrideWorks" && topic == "qlm.protocol.Message_MoveTask") {
    // The name becomes "update_qlm.protocol.Message_MoveTask", which suppressesArgument matches,
    // so a single text argument is logged as "too long, ignore".
    setServiceCallBack("update_" + topic, &Subscriber::UpdateDataInString, raw);
  }
}

}  // namespace core
}  // namespace qlm
