// One plug-in's receiving end of a topic: the topic, the owner (the
// subscribing plug-in's instance name), a copy of the last message received
// and the call-back. A topic is named after the full type name of its
// message ("qlm.protocol.Message_Map").
//
// Locks: the subscriber's mutex guards the pointers to the stored message,
// its spares and the parse buffer. A stored message is never changed once
// stored: a delivery copies into a spare outside the lock and swaps it in,
// and a reader takes a reference under the lock and copies outside it, so a
// large message (the fleet's statuses) is never copied under the lock and a
// reader never waits for a delivery's copy, nor a delivery for a reader's.
// A taker (takeData) gets the stored message itself: it leaves the
// subscriber under the lock, is swapped with the taker's buffer outside it
// (only when no reader holds it), and the taker's old buffer becomes a
// spare, so neither the copy, nor the emptying, nor the freeing of what the
// publishing thread allocated runs on the taker's thread.
// The call-back always runs with no lock of the framework held. Publishers
// take their own lock first, then this one, never the other way round.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message.h>

#include "core/export.h"

namespace qlm {
namespace core {

class QLM_CORE_API BaseSubscriber {
 public:
  explicit BaseSubscriber(std::string topic);
  virtual ~BaseSubscriber();
  virtual void close();
  std::string topic() const;

 protected:
  std::string topic_;
};

class QLM_CORE_API Subscriber : public BaseSubscriber {
 public:
  using Callback = std::function<void(google::protobuf::Message*)>;

  Subscriber(std::string topic, std::string owner);
  ~Subscriber() override;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The owner's name; it identifies the subscriber inside a publisher.
  std::string name() const;
  bool initialized() const;

  // Sets the call-back once (an empty one is not stored); later calls, and
  // calls after prepare(), change nothing.
  void init(Callback callback);
  // The typed set-up: the stored message and the parse buffer (empty
  // messages of the topic's type) and the call-back (may be empty). Only
  // the first call (while not initialised) takes effect.
  void prepare(std::unique_ptr<google::protobuf::Message> data, std::unique_ptr<google::protobuf::Message> scratch,
               Callback callback);

  // Copies `message` into the stored message, then calls the call-back with
  // `message` (outside the lock): keep(), then notify().
  void UpdateData(google::protobuf::Message* message);
  // Like UpdateData, but the stored message is replaced by a new object
  // holding the copy (used for the large map messages).
  void UpdateDataReplacing(google::protobuf::Message* message);

  // The two halves of a delivery: a publisher keeps the message in every
  // subscriber under its own lock, so the last publication is the one kept,
  // and calls the call-backs after releasing it.
  void keep(const google::protobuf::Message& message);
  void keepReplacing(const google::protobuf::Message& message);
  void notify(google::protobuf::Message* message);
  // Delivers a message given in its binary wire form. A text that does not
  // parse is refused with a warning and changes nothing; otherwise the call-
  // back gets its own copy of the parsed message.
  void UpdateDataInString(const std::string& text);

  // Copies the stored message into `out` (a reference to it is taken under
  // the lock, the copy made outside it). False (and `out` unchanged) when
  // there is no stored message or `out` is of another type.
  bool copyData(google::protobuf::Message& out) const;

  // The stored message itself, for a reader that only reads it: no copy is
  // made. The message never changes while a reader holds it (a delivery
  // stores a new one, and one still held is never used again as a spare).
  // Null when there is no stored message.
  std::shared_ptr<const google::protobuf::Message> peekData() const;
  // Lets go of a peeked message (`peeked` ends null). One that a delivery
  // replaced while it was held, and that nobody else holds, becomes a spare
  // for later deliveries, so the reader's thread frees none of it and the
  // publisher copies into memory already there.
  void releasePeeked(std::shared_ptr<const google::protobuf::Message>& peeked);

  // Hands the stored message over to `out` for a subscription whose owner
  // is its only reader: `out` gets the last delivered message and its
  // earlier content becomes a spare a later delivery copies into. True
  // when a message came since the last take (the set-up's empty message
  // counts as one); false, with `out` unchanged, when nothing new came or
  // `out` is of another type. Until the next delivery the subscriber then
  // holds no message: copyData returns false. A message that a copyData
  // reader holds at that moment is copied instead.
  bool takeData(google::protobuf::Message& out);

 private:
  std::atomic<bool> initialized_{false};
  std::string owner_;
  Callback callback_;  // set during set-up, before deliveries start
  // Replaces data_ by `next` under the lock; the message replaced becomes
  // a spare when no reader holds it and there is room, and is freed outside
  // the lock otherwise.
  void store(std::shared_ptr<google::protobuf::Message> next);
  // A spare taken out (null when there is none) and one put back (false,
  // `spare` unchanged, when every place is taken); under mutex_.
  std::shared_ptr<google::protobuf::Message> popSpare();
  bool pushSpare(std::shared_ptr<google::protobuf::Message>& spare);

  // The stored message: never changed while stored (readers may hold it).
  std::shared_ptr<google::protobuf::Message> data_;     // guarded by mutex_
  // Messages held by no reader that later deliveries copy into, so their
  // memory is used again: those replaced, and the buffers a taker gave back.
  // A delivery takes a spare (or makes one when there is none) before it
  // gives one back, and a taker gives one back only for the stored message
  // it took: with one publisher no more than three messages are ever here
  // or on their way, so a taker always finds a place for its buffer and the
  // statuses it read are never freed on its thread (a free of another
  // thread's memory waits for that thread's allocator).
  static constexpr int kSpareCount = 3;
  std::shared_ptr<google::protobuf::Message> spares_[kSpareCount];  // guarded by mutex_
  std::unique_ptr<google::protobuf::Message> scratch_;               // guarded by mutex_
  mutable std::mutex mutex_;  // guards data_, spares_ and scratch_
};

}  // namespace core
}  // namespace qlm
