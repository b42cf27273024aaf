// Topics between plug-in objects: creation, connection rules, synchronous
// delivery, stored copies, slow-delivery log lines and serialised input.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "action/action.pb.h"
#include "core/nplugin.h"
#include "core/publisher.h"
#include "core/subscriber.h"
#include "map/map.pb.h"
#include "support/log_capture.h"

// The frees made on each thread, counted by this test program's own
// operator delete, so a test can tell which thread let a message go.
namespace {
thread_local long t_frees = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) ++t_frees;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) ++t_frees;
  std::free(p);
}

namespace {

using qlm::protocol::Message_Action;
const std::string kTopic = "qlm.protocol.Message_Action";

class Talker : public qlm::NPluginInterface {
 public:
  explicit Talker(const std::string& name) { setName(name); }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { createPublisher<Message_Action>(); }
  void run() override {}
};

// Records what its call-back receives, optionally taking its time.
class Listener : public qlm::NPluginInterface {
 public:
  Listener(const std::string& name, std::vector<std::string>* order = nullptr, int delayMs = 0)
      : order_(order), delayMs_(delayMs) {
    setName(name);
  }
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { setTopicCallBack<Message_Action>(&Listener::onAction, this); }
  void run() override {}

  void onAction(google::protobuf::Message* message) {
    if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    received.CopyFrom(*message);
    ++calls;
    if (order_) order_->push_back(name());
  }

  Message_Action received;
  int calls = 0;

 private:
  std::vector<std::string>* order_;
  int delayMs_;
};

// Polls until `ready` holds or a generous deadline passes: racing threads
// may not have started yet on a loaded machine.
template <typename Ready>
bool waitFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

Message_Action action(int timeout) {
  Message_Action m;
  m.set_timeout(timeout);
  return m;
}

TEST(Topics, PublishedMessageReachesTheCallBackAndTheStoredCopy) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();

  Message_Action before = action(1);
  listener.getSubscriberData(before);
  EXPECT_EQ(before.timeout(), 0);  // a default message until the first delivery

  qlm_test::LogCapture log;
  talker.connectTo(&listener, kTopic, 7);
  EXPECT_EQ(log.text(), "info|Quelmar|qlm::core::NPlugin::connectTo|[PubSub][" + kTopic + "|Talker|Listener|connect]\n");
  talker.publishTopic(action(42));
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.received.timeout(), 42);
  Message_Action stored;
  listener.getSubscriberData(stored);
  EXPECT_EQ(stored.timeout(), 42);
}

TEST(Topics, ConnectionRulesAreReportedInTheLog) {
  Talker talker("T");
  Listener listener("L");
  Listener sameOwner("L");
  Talker silent("S");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  sameOwner.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);

  struct Case {
    std::function<void()> call;
    std::string line;
  };
  const std::string pre = "[PubSub][" + kTopic + "|";
  const std::vector<Case> cases = {
      {[&] { talker.connectTo(&listener, kTopic); }, "warning|" + pre + "T|L|connect failed, already connected]"},
      {[&] { talker.connectTo(&sameOwner, kTopic); }, "warning|" + pre + "T|L|connect failed, already connected]"},
      {[&] { silent.connectTo(&listener, kTopic); }, "error|" + pre + "S|L|publisher has not been inited]"},
      {[&] { talker.connectTo(&silent, kTopic); }, "warning|" + pre + "T|S|subscriber not exists]"},
      {[&] { silent.disconnectTo(&listener, kTopic); }, "error|" + pre + "S|L|publisher not exists]"},
      {[&] { talker.disconnectTo(&sameOwner, kTopic); }, "info|" + pre + "T|L|disconnect]"},
      {[&] { talker.disconnectTo(&listener, kTopic); }, "warning|" + pre + "T|L|disconnect failed, not connected]"},
      {[&] { talker.createPublisher(kTopic); }, "error|[PubSub][" + kTopic + "|T|publisher has been created]"},
      {[&] { talker.createPublisher<Message_Action>(); },
       "warning|[PubSub][" + kTopic + "|T|publisher has been created for this topic]"},
      {[&] { listener.setTopicCallBack<Message_Action>(); },
       "warning|[PubSub][" + kTopic + "|L|subscriber has been created for this topic]"},
      {[&] { silent.publishTopic(action(1)); },
       "warning|[PubSub][" + kTopic + "|S|plugin has not created publisher for this topic]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qlm_test::LogCapture log;
    c.call();
    const std::string text = log.text();
    const size_t bar = c.line.find('|');
    EXPECT_EQ(text.substr(0, bar + 1), c.line.substr(0, bar + 1));
    EXPECT_NE(text.find(c.line.substr(bar + 1) + "\n"), std::string::npos) << text;
  }

  // The publisher made on demand counts as created.
  EXPECT_NE(silent.getPublisher(kTopic), nullptr);
  EXPECT_EQ(silent.getPublisher(kTopic), silent.getPublisher(kTopic));
  EXPECT_EQ(silent.getSubscriber(kTopic), nullptr);
}

TEST(Topics, DisconnectingInTheMiddleKeepsTheOrderOfTheRest) {
  std::vector<std::string> order;
  Talker talker("T");
  Listener a("A", &order), b("B", &order), c("C", &order);
  talker.setSubscriberCallBack();
  for (Listener* l : {&a, &b, &c}) {
    l->setSubscriberCallBack();
    talker.connectTo(l, kTopic);
  }
  talker.publishTopic(action(1));
  talker.disconnectTo(&b, kTopic);
  talker.publishTopic(action(2));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "A", "C"}));
  Message_Action stored;
  b.getSubscriberData(stored);
  EXPECT_EQ(stored.timeout(), 1);
}

TEST(Topics, SlowDeliveriesAreLoggedWithTheirCost) {
  Talker talker("T");
  Listener slow("Slow", nullptr, 45);
  Listener fast("Fast");
  talker.setSubscriberCallBack();
  slow.setSubscriberCallBack();
  fast.setSubscriberCallBack();
  talker.connectTo(&slow, kTopic);
  talker.connectTo(&fast, kTopic);
  qlm_test::LogCapture log;
  talker.publishTopic(action(1));
  const std::string text = log.text();
  const std::string line = "debug|Quelmar|qlm::core::Publisher::publish|Slow, updatedata: " + kTopic + ", cost: ";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
  EXPECT_EQ(text.find("Fast, updatedata"), std::string::npos);

  using std::chrono::microseconds;
  using qlm::core::Publisher;
  EXPECT_FALSE(Publisher::isSlowDelivery(microseconds(40900)));
  EXPECT_TRUE(Publisher::isSlowDelivery(microseconds(41000)));
  EXPECT_FALSE(Publisher::isSlowPublication(microseconds(60900)));
  EXPECT_TRUE(Publisher::isSlowPublication(microseconds(61000)));
}

TEST(Topics, MapMessagesAreDeliveredAsFreshCopies) {
  class MapTalker : public Talker {
   public:
    using Talker::Talker;
    void setSubscriberCallBack() override { createPublisher<qlm::protocol::Message_Map>(); }
  } talker("ChartReader");
  class MapListener : public Listener {
   public:
    using Listener::Listener;
    void setSubscriberCallBack() override { setTopicCallBack<qlm::protocol::Message_Map>(); }
  } listener("Dispatcher");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, "qlm.protocol.Message_Map");
  qlm::protocol::Message_Map map;
  map.set_map_directory("v2");
  talker.publishTopic(map);
  qlm::protocol::Message_Map stored;
  listener.getSubscriberData(stored);
  EXPECT_EQ(stored.map_directory(), "v2");
}

// Readers copy or peek at the stored message while deliveries replace it:
// every copy is one whole publication (all fields from the same one), a
// peeked message does not change while held, and a reader never goes back
// to an older one.
TEST(Topics, StoredCopiesAreWholePublicationsWhileReadersRace) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<int> reads{0};
  std::atomic<int> started{0};
  auto reader = [&](bool peeks) {
    int last = 0;
    Message_Action stored;
    ++started;
    while (!done.load()) {
      std::shared_ptr<const Message_Action> peeked;
      if (peeks) {
        peeked = listener.peekSubscriberData<Message_Action>();
        stored.CopyFrom(*peeked);
      } else {
        listener.getSubscriberData(stored);
      }
      const int v = stored.timeout();
      if (v == 0) continue;  // nothing delivered yet: the default message
      if (stored.result() != v || stored.external_over_id() != v || stored.finish_delay() != static_cast<uint32_t>(v))
        ++torn;
      if (v < last) ++backwards;
      // A held message that changed under its reader would be torn too.
      if (peeked && (peeked->timeout() != v || peeked->result() != v)) ++torn;
      last = v;
      ++reads;
    }
  };
  std::thread first(reader, false);
  std::thread second(reader, true);
  ASSERT_TRUE(waitFor([&] { return started.load() == 2; }));
  for (int i = 1; i <= kPublications; ++i) {
    Message_Action m;
    m.set_timeout(i);
    m.set_result(i);
    m.set_external_over_id(i);
    m.set_finish_delay(static_cast<uint32_t>(i));
    talker.publishTopic(m);
  }
  EXPECT_TRUE(waitFor([&] { return reads.load() > 0; }));
  done.store(true);
  first.join();
  second.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  Message_Action stored;
  listener.getSubscriberData(stored);
  EXPECT_EQ(stored.timeout(), kPublications);
}

// A taker gets each delivery once, whole, with none of the content it gave
// back in exchange; nothing new leaves its buffer as it was, and readers
// that copy then find no stored message until the next delivery.
TEST(Topics, TakeHandsEachDeliveryOverOnce) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);

  Message_Action taken = action(5);
  EXPECT_TRUE(listener.takeSubscriberData(taken)) << "the set-up's empty message counts as delivered";
  EXPECT_EQ(taken.timeout(), 0);
  taken = action(5);
  EXPECT_FALSE(listener.takeSubscriberData(taken));
  EXPECT_EQ(taken.timeout(), 5);

  // The buffer given back (need_result set) is what the next deliveries
  // copy into: none of it may show in what is taken later.
  taken.set_need_result(true);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    talker.publishTopic(action(10 * round));
    talker.publishTopic(action(10 * round + 1));
    ASSERT_TRUE(listener.takeSubscriberData(taken));
    EXPECT_EQ(taken.timeout(), 10 * round + 1);
    EXPECT_FALSE(taken.has_need_result());
    EXPECT_EQ(taken.external_over_id(), -1);
    Message_Action copied = action(7);
    listener.getSubscriberData(copied);
    EXPECT_EQ(copied.timeout(), 7) << "a taken message is no longer stored";
    taken.set_need_result(true);
    EXPECT_FALSE(listener.takeSubscriberData(taken));
    EXPECT_TRUE(taken.need_result());
  }

  // Serialised input reaches a subscriber that was taken from.
  listener.getSubscriber(kTopic)->UpdateDataInString(action(99).SerializeAsString());
  ASSERT_TRUE(listener.takeSubscriberData(taken));
  EXPECT_EQ(taken.timeout(), 99);

  Talker unsubscribed("T");
  qlm_test::LogCapture log;
  EXPECT_FALSE(unsubscribed.takeSubscriberData(taken));
  EXPECT_EQ(taken.timeout(), 99);
  EXPECT_NE(log.text().find("[PubSub][" + kTopic + "|T|plugin has not subscribed this topic]"), std::string::npos);
}

// A taker and a copying reader race the deliveries: every message either
// gets is one whole publication, the taker never gets the same or an older
// one twice, and the copying reader never goes back.
TEST(Topics, TakenMessagesAreWholePublicationsWhileDeliveriesRace) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<int> takes{0};
  std::atomic<int> copies{0};
  auto whole = [](const Message_Action& m) {
    const int v = m.timeout();
    return m.result() == v && m.external_over_id() == v && m.finish_delay() == static_cast<uint32_t>(v);
  };
  std::atomic<int> started{0};
  std::thread taker([&] {
    int last = 0;
    Message_Action taken;
    ++started;
    while (!done.load()) {
      // Once it has taken one, the taker waits for the copier to see one:
      // a taker spinning alone would leave it nothing to copy.
      if (takes.load() > 0 && copies.load() == 0) {
        std::this_thread::yield();
        continue;
      }
      if (!listener.takeSubscriberData(taken) || taken.timeout() == 0) continue;
      if (!whole(taken)) ++torn;
      if (taken.timeout() <= last) ++backwards;
      last = taken.timeout();
      ++takes;
    }
  });
  std::thread copier([&] {
    int last = 0;
    Message_Action stored;
    ++started;
    while (!done.load()) {
      listener.getSubscriberData(stored);
      if (stored.timeout() == 0) continue;
      if (!whole(stored)) ++torn;
      if (stored.timeout() < last) ++backwards;
      last = stored.timeout();
      ++copies;
    }
  });
  ASSERT_TRUE(waitFor([&] { return started.load() == 2; }));
  for (int i = 1; i <= kPublications; ++i) {
    Message_Action m;
    m.set_timeout(i);
    m.set_result(i);
    m.set_external_over_id(i);
    m.set_finish_delay(static_cast<uint32_t>(i));
    talker.publishTopic(m);
  }
  EXPECT_TRUE(waitFor([&] { return takes.load() > 0 && copies.load() > 0; }));
  done.store(true);
  taker.join();
  copier.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(takes.load(), 0);
  EXPECT_GT(copies.load(), 0);
  // The last publication is taken at most once.
  Message_Action taken;
  if (listener.takeSubscriberData(taken)) {
    EXPECT_EQ(taken.timeout(), kPublications);
  }
  EXPECT_FALSE(listener.takeSubscriberData(taken));
}

// What a taker gives back holds what the publishing thread allocated: it
// becomes a spare however many deliveries came since the last take, and
// the taker's thread frees none of it.
TEST(Topics, TakerNeverFreesTheBufferItGivesBack) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  qlm::core::Subscriber* subscriber = listener.getSubscriber(kTopic);
  ASSERT_NE(subscriber, nullptr);

  Message_Action taken;
  int published = 0;
  for (int deliveries : {1, 2, 3, 5, 2, 1, 4}) {
    SCOPED_TRACE(deliveries);
    std::thread publisher([&] {
      for (int i = 0; i < deliveries; ++i) talker.publishTopic(action(++published));
    });
    publisher.join();
    const long before = t_frees;
    ASSERT_TRUE(subscriber->takeData(taken));
    EXPECT_EQ(t_frees - before, 0);
    EXPECT_EQ(taken.timeout(), published);
  }
}

// Takes race 20,000 deliveries with no other reader: each take is a whole
// publication newer than the last, and no take frees anything.
TEST(Topics, TakesRacingDeliveriesFreeNothingOnTheTakersThread) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  qlm::core::Subscriber* subscriber = listener.getSubscriber(kTopic);
  ASSERT_NE(subscriber, nullptr);
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  long takerFrees = 0;
  int torn = 0;
  int backwards = 0;
  std::atomic<int> takes{0};
  std::atomic<bool> started{false};
  std::thread taker([&] {
    Message_Action taken;
    int last = 0;
    auto takeOnce = [&] {
      const long before = t_frees;
      const bool took = subscriber->takeData(taken);
      takerFrees += t_frees - before;
      if (!took || taken.timeout() == 0) return;
      if (taken.result() != taken.timeout()) ++torn;
      if (taken.timeout() <= last) ++backwards;
      last = taken.timeout();
      ++takes;
    };
    started.store(true);
    while (!done.load()) takeOnce();
    takeOnce();
    if (last != kPublications) ++backwards;
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  for (int i = 1; i <= kPublications; ++i) {
    Message_Action m = action(i);
    m.set_result(i);
    talker.publishTopic(m);
  }
  EXPECT_TRUE(waitFor([&] { return takes.load() > 0; }));
  done.store(true);
  taker.join();
  EXPECT_EQ(takerFrees, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0) << "the last publication is taken, and none twice";
  EXPECT_GT(takes.load(), 0);
}

TEST(Topics, SerialisedInputIsCheckedAndTheCallBackGetsItsOwnCopy) {
  Listener listener("L");
  listener.setSubscriberCallBack();
  qlm::core::Subscriber* subscriber = listener.getSubscriber(kTopic);
  ASSERT_NE(subscriber, nullptr);

  subscriber->UpdateDataInString(action(9).SerializeAsString());
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.received.timeout(), 9);

  qlm_test::LogCapture log;
  subscriber->UpdateDataInString(std::string("\xff\xff\xff", 3));
  EXPECT_EQ(listener.calls, 1);
  EXPECT_NE(log.text().find("message does not parse, refused"), std::string::npos);
  Message_Action stored;
  listener.getSubscriberData(stored);
  EXPECT_EQ(stored.timeout(), 9);

  subscriber->UpdateDataInString("");
  EXPECT_EQ(listener.calls, 2);
  listener.getSubscriberData(stored);
  EXPECT_EQ(stored.timeout(), 0);

  // The typed set-up initialised it: init() no longer changes the call-back.
  bool replaced = false;
  subscriber->init([&](google::protobuf::Message*) { replaced = true; });
  subscriber->UpdateDataInString("");
  EXPECT_FALSE(replaced);
}

// A generated map: a few advanced points with properties of every kind of
// value, so copies into a buffer that held another map must drop, shrink,
// grow and switch nested lists, strings and one-of values.
qlm::protocol::Message_Map generatedMap(std::mt19937& random) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto text = [&] { return std::string(static_cast<size_t>(pick(40)), static_cast<char>('a' + pick(26))); };
  qlm::protocol::Message_Map map;
  if (pick(2)) map.mutable_header()->set_map_name(text());
  if (pick(3)) map.set_map_directory(text());
  for (int p = pick(8); p > 0; --p) {
    auto* point = map.add_advanced_point_list();
    point->set_instance_name(text());
    if (pick(2)) point->mutable_pos()->set_x(pick(1000) / 7.0);
    point->set_dir(pick(4) ? pick(360) / 3.0 : 0.0);
    for (int q = pick(5); q > 0; --q) {
      auto* property = point->add_property();
      property->set_key(text());
      switch (pick(5)) {
        case 0: property->set_string_value(text()); break;
        case 1: property->set_bool_value(pick(2) != 0); break;
        case 2: property->set_int64_value(pick(100000) - 50000); break;
        case 3: property->set_double_value(pick(100000) / 9.0); break;
        default: break;  // no value
      }
    }
  }
  for (int p = pick(6); p > 0; --p) map.add_normal_pos_list()->set_y(pick(500) / 3.0);
  return map;
}

// Every stored, read and taken copy is the publication byte for byte, and
// the same as the message's own CopyFrom into a buffer that held the same
// older content, over generated maps delivered one or two at a time.
TEST(Topics, CopiesIntoReusedBuffersAreThePublicationsByteForByte) {
  const std::string topic = "qlm.protocol.Message_Map";
  qlm::core::Subscriber subscriber(topic, "Reader");
  subscriber.prepare(std::make_unique<qlm::protocol::Message_Map>(), std::make_unique<qlm::protocol::Message_Map>(),
                     nullptr);
  qlm::core::Publisher publisher(topic, "Writer");
  ASSERT_TRUE(publisher.addSubscriber(&subscriber));
  std::mt19937 random(20261216);
  qlm::protocol::Message_Map read = generatedMap(random);
  qlm::protocol::Message_Map taken = generatedMap(random);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    qlm::protocol::Message_Map published = generatedMap(random);
    if (round % 3 == 1) {
      qlm::protocol::Message_Map earlier = generatedMap(random);
      publisher.publish(&earlier);
    }
    publisher.publish(&published);
    const std::string expected = published.SerializeAsString();
    if (round % 2 == 0) {
      qlm::protocol::Message_Map reference = read;
      reference.google::protobuf::Message::CopyFrom(published);
      ASSERT_TRUE(subscriber.copyData(read));
      EXPECT_EQ(read.SerializeAsString(), expected);
      EXPECT_EQ(reference.SerializeAsString(), expected);
    } else {
      qlm::protocol::Message_Map reference = taken;
      reference.google::protobuf::Message::CopyFrom(published);
      ASSERT_TRUE(subscriber.takeData(taken));
      EXPECT_EQ(taken.SerializeAsString(), expected);
      EXPECT_EQ(reference.SerializeAsString(), expected);
    }
  }
}

TEST(Topics, ReadingWithoutSubscriptionLeavesTheOutputAlone) {
  Talker talker("T");
  Message_Action out = action(5);
  qlm_test::LogCapture log;
  talker.getSubscriberData(out);
  EXPECT_EQ(out.timeout(), 5);
  EXPECT_NE(log.text().find("[PubSub][" + kTopic + "|T|plugin has not subscribed this topic]"), std::string::npos);
  EXPECT_EQ(talker.peekSubscriberData<Message_Action>(), nullptr);
}

// A peeked message is the stored one, not a copy, and it stays as it was
// delivered for as long as it is held, whatever comes after it: deliveries
// never write into a message a reader holds.
TEST(Topics, PeekedMessagesStayAsDeliveredWhileHeld) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  const auto empty = listener.peekSubscriberData<Message_Action>();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->timeout(), 0);

  talker.publishTopic(action(1));
  const auto first = listener.peekSubscriberData<Message_Action>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, listener.peekSubscriberData<Message_Action>());
  std::vector<std::shared_ptr<const Message_Action>> held;
  for (int i = 2; i <= 40; ++i) {
    Message_Action m = action(i);
    m.set_result(i);
    m.set_external_over_id(i);
    talker.publishTopic(m);
    if (i % 3 == 0) held.push_back(listener.peekSubscriberData<Message_Action>());
  }
  EXPECT_EQ(first->timeout(), 1);
  EXPECT_EQ(first->result(), 0);
  for (const auto& message : held) {
    EXPECT_EQ(message->result(), message->timeout());
    EXPECT_EQ(message->external_over_id(), message->timeout());
  }
  EXPECT_EQ(listener.peekSubscriberData<Message_Action>()->timeout(), 40);
  Message_Action copied;
  listener.getSubscriberData(copied);
  EXPECT_EQ(copied.timeout(), 40);
}

// A peeked message that a delivery replaced goes back to the subscription
// when released: the reader's thread frees none of it and the next delivery
// is written into it. One still stored, or still held by another reader,
// stays as it is.
TEST(Topics, ReleasedPeeksGoBackToTheirSubscription) {
  Talker talker("Talker");
  Listener listener("Listener");
  talker.setSubscriberCallBack();
  listener.setSubscriberCallBack();
  talker.connectTo(&listener, kTopic);
  auto publish = [&](int timeout) { std::thread([&] { talker.publishTopic(action(timeout)); }).join(); };

  publish(1);
  auto stored = listener.peekSubscriberData<Message_Action>();
  listener.releaseSubscriberData(stored);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(listener.peekSubscriberData<Message_Action>()->timeout(), 1);

  auto held = listener.peekSubscriberData<Message_Action>();
  auto other = listener.peekSubscriberData<Message_Action>();
  const Message_Action* place = held.get();
  publish(2);
  listener.releaseSubscriberData(other);
  publish(3);
  EXPECT_EQ(held->timeout(), 1);  // another reader still held it
  qlm::core::Subscriber* subscriber = listener.getSubscriber(kTopic);
  ASSERT_NE(subscriber, nullptr);
  std::shared_ptr<const google::protobuf::Message> last = std::move(held);
  const long before = t_frees;
  subscriber->releasePeeked(last);
  EXPECT_EQ(t_frees - before, 0);
  // Deliveries whose messages stay held make no new spares: they use up
  // those there are (three places at most), the released one among them.
  std::vector<std::shared_ptr<const Message_Action>> kept;
  bool reused = false;
  for (int timeout = 4; timeout < 8 && !reused; ++timeout) {
    publish(timeout);
    kept.push_back(listener.peekSubscriberData<Message_Action>());
    reused = kept.back().get() == place && kept.back()->timeout() == timeout;
  }
  EXPECT_TRUE(reused);
}

}  // namespace
