// A topic's receiving end: stored message, parse buffer and call-back.
#include "core/subscriber.h"

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {

// `from` copied into `to`, a message of the same type: cleared, then merged,
// as CopyFrom does. CopyFrom through the Message base first walks the whole
// of `to` by reflection to make sure `from` is not part of it, which costs
// as much as the copy for a large message (the fleet's statuses); the
// messages copied here never lie inside each other.
void copyMessage(google::protobuf::Message& to, const google::protobuf::Message& from) {
  if (&to == &from) return;
  to.Clear();
  to.MergeFrom(from);
}

}  // namespace

BaseSubscriber::BaseSubscriber(std::string topic) : topic_(std::move(topic)) {}
BaseSubscriber::~BaseSubscriber() = default;
void BaseSubscriber::close() {}
std::string BaseSubscriber::topic() const { return topic_; }

Subscriber::Subscriber(std::string topic, std::string owner)
    : BaseSubscriber(std::move(topic)), owner_(std::move(owner)) {}

Subscriber::~Subscriber() = default;

std::string Subscriber::name() const { return owner_; }

bool Subscriber::initialized() const { return initialized_.load(); }

void Subscriber::init(Callback callback) {
  if (initialized_.load()) return;
  if (callback) callback_ = std::move(callback);
  initialized_.store(true);
}

void Subscriber::prepare(std::unique_ptr<google::protobuf::Message> data,
                         std::unique_ptr<google::protobuf::Message> scratch, Callback callback) {
  if (initialized_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(data);
    scratch_ = std::move(scratch);
  }
  callback_ = std::move(callback);
  initialized_.store(true);
}

void Subscriber::UpdateData(google::protobuf::Message* message) {
  if (!message) return;
  keep(*message);
  notify(message);
}

void Subscriber::UpdateDataReplacing(google::protobuf::Message* message) {
  if (!message) return;
  keepReplacing(*message);
  notify(message);
}

void Subscriber::keep(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = popSpare();
  }
  if (!next || next->GetDescriptor() != message.GetDescriptor()) next.reset(message.New());
  copyMessage(*next, message);
  store(std::move(next));
}

void Subscriber::keepReplacing(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copyMessage(*copy, message);
  std::shared_ptr<google::protobuf::Message> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(data_);
    data_ = std::move(copy);
    for (auto& spare : spares_) spare.reset();
  }
  // The old message goes after the lock is released.
}

void Subscriber::store(std::shared_ptr<google::protobuf::Message> next) {
  std::shared_ptr<google::protobuf::Message> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(data_);
    data_ = std::move(next);
    // No reader can take `old` any more: a count of one stays one. The
    // fence orders the last reader's copy (finished before its release of
    // the count) before the next delivery writes into the spare.
    if (old && old.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      pushSpare(old);
    }
  }
  // A message a reader still holds goes when its last reader lets it go.
}

void Subscriber::notify(google::protobuf::Message* message) {
  if (callback_ && message) callback_(message);
}

void Subscriber::UpdateDataInString(const std::string& text) {
  std::unique_ptr<google::protobuf::Message> delivered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scratch_) {
      QLM_LOG(warning, "PubSub", topic_, owner_, "subscriber is not prepared, message dropped");
      return;
    }
    if (!scratch_->ParseFromString(text)) {
      QLM_LOG(warning, "PubSub", topic_, owner_, "message does not parse, refused");
      return;
    }
    // A reader may hold the stored message: a new one replaces it.
    std::shared_ptr<google::protobuf::Message> next(scratch_->New());
    copyMessage(*next, *scratch_);
    data_.swap(next);
    for (auto& spare : spares_) spare.reset();
    // The call-back runs outside the lock: it gets its own copy, so a
    // concurrent delivery cannot change the message under it.
    delivered.reset(scratch_->New());
    copyMessage(*delivered, *scratch_);
  }
  if (callback_) callback_(delivered.get());
}

bool Subscriber::copyData(google::protobuf::Message& out) const {
  std::shared_ptr<const google::protobuf::Message> stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = data_;
  }
  if (!stored || stored->GetDescriptor() != out.GetDescriptor()) return false;
  copyMessage(out, *stored);
  return true;
}

std::shared_ptr<const google::protobuf::Message> Subscriber::peekData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

void Subscriber::releasePeeked(std::shared_ptr<const google::protobuf::Message>& peeked) {
  // Made by a delivery as a message it may write; read-only while peeked.
  auto spare = std::const_pointer_cast<google::protobuf::Message>(std::move(peeked));
  peeked.reset();
  if (!spare) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still stored, or held by another reader: the last holder lets it go.
    // Otherwise nobody can take it any more, and a count of one stays one;
    // the fence orders this reader's reads before a delivery's writes.
    if (spare != data_ && spare.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      pushSpare(spare);
    }
  }
  // A message there was no room for, or still held elsewhere, goes here.
}

bool Subscriber::takeData(google::protobuf::Message& out) {
  std::shared_ptr<google::protobuf::Message> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data_ || data_->GetDescriptor() != out.GetDescriptor()) return false;
    taken = std::move(data_);
  }
  // Out of data_, no reader can take it any more: a count of one stays one.
  if (taken.use_count() > 1) {
    copyMessage(out, *taken);
    return true;
  }
  // As in store(): the last reader's copy comes before the swap's writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  out.GetReflection()->Swap(&out, taken.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pushSpare(taken);
  }
  // With one publisher there is always room (see spares_); a buffer there
  // was no room for goes here, after the lock.
  return true;
}

std::shared_ptr<google::protobuf::Message> Subscriber::popSpare() {
  for (auto& spare : spares_) {
    if (spare) return std::move(spare);
  }
  return nullptr;
}

bool Subscriber::pushSpare(std::shared_ptr<google::protobuf::Message>& spare) {
  for (auto& place : spares_) {
    if (!place) {
      place = std::move(spare);
      return true;
    }
  }
  return false;
}

}  // namespace core
}  // namespace qlm
