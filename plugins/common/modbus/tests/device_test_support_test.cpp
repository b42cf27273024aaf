// The device test support itself: a scene set through the builder reaches
// the scene store with its devices and properties, and the recorder plug-in
// receives the three status topics from a plug-in that publishes them.
#include <string>

#include <gtest/gtest.h>

#include "scene/scene.h"
#include "support/core_test_support.h"
#include "support/scene_builder.h"
#include "support/status_recorder.h"

namespace {

using namespace device_test;

// Exercises the helpers that other device tests build on. The first test fills the process-wide
// scene through SceneBuilder and reads it back, counting change signals on the way. The second
// wires a minimal plug-in to a StatusRecorder, publishes on three topics and checks what the
// recorder kept.
TEST(SceneBuilder, DevicesAndPropertiesReachTheSceneStore) {
  int signals = 0;
  // Connected before apply so that its signal is counted. The callback holds a reference to the
  // local counter, and the scene outlives this test, hence the disconnect below.
  auto connection = qlm::scene::Scene::Instance()->connectChangedSignal([&](auto) { ++signals; });
  SceneBuilder builder;
  builder.door("door-1", {textProperty("ip", "127.0.0.1"), numberProperty("port", 1502), flagProperty("simulate", false)})
      .lift("lift-1", {flagProperty("simulate", true)})
      .terminal("box-1")
      .binMonitor("bins-1", {textProperty("ip", "127.0.0.2")});
  std::string error;
  ASSERT_TRUE(builder.apply(error)) << error;
  connection.disconnect();

  // Four devices give one signal: the builder hands over the scene as a whole, not device by
  // device.
  EXPECT_EQ(signals, 1);
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  ASSERT_EQ(scene.doors_size(), 1);
  EXPECT_EQ(scene.doors(0).name(), "door-1");
  ASSERT_EQ(scene.doors(0).property_size(), 3);
  EXPECT_EQ(scene.doors(0).property(0).string_value(), "127.0.0.1");
  EXPECT_EQ(scene.doors(0).property(1).uint32_value(), 1502u);
  // Presence is checked apart from the value, because an unset flag would also read as false.
  EXPECT_TRUE(scene.doors(0).property(2).has_bool_value());
  EXPECT_FALSE(scene.doors(0).property(2).bool_value());
  EXPECT_TRUE(scene.lifts(0).property(0).bool_value());
  EXPECT_EQ(scene.terminals(0).name(), "box-1");
  EXPECT_EQ(scene.bin_monitors(0).property(0).key(), "ip");
}

// Does no work of its own: it creates the publishers, and the test calls publishTopic on it from
// outside.
class Publisher : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    createPublisher<StatusRecorder::Doors>();
    createPublisher<StatusRecorder::Lifts>();
    createPublisher<StatusRecorder::Terminals>();
  }
  void run() override {}
};

TEST(StatusRecorder, KeepsEveryStatusMessageInOrder) {
  core_test::LuaState lua;
  Publisher producer;
  StatusRecorder recorder;
  core_test::setUpPlugin(producer, "VyrProxy", lua.get());
  core_test::setUpPlugin(recorder, "StatusRecorder", lua.get());
  // Listening starts before the first message is published, so the recorder has the chance to see
  // them all.
  recorder.listenTo<StatusRecorder::Doors>(producer);
  recorder.listenTo<StatusRecorder::Lifts>(producer);
  recorder.listenTo<StatusRecorder::Terminals>(producer);

  // Two different names make the order visible, which a count alone would not show.
  for (const char* name : {"door-1", "door-2"}) {
    StatusRecorder::Doors doors;
    doors.add_doors()->set_name(name);
    producer.publishTopic(doors);
  }
  StatusRecorder::Lifts lifts;
  lifts.add_lifts()->set_connection_status(1);
  producer.publishTopic(lifts);
  StatusRecorder::Terminals terminals;
  terminals.add_terminals()->set_reachable(true);
  producer.publishTopic(terminals);

  // There is no wait before these checks, so they rely on each message having reached the recorder
  // when publishTopic returns.
  ASSERT_EQ(recorder.doors().size(), 2u);
  EXPECT_EQ(recorder.doors()[0].doors(0).name(), "door-1");
  EXPECT_EQ(recorder.doors()[1].doors(0).name(), "door-2");
  ASSERT_EQ(recorder.lifts().size(), 1u);
  EXPECT_EQ(recorder.lifts()[0].lifts(0).connection_status(), 1u);
  ASSERT_EQ(recorder.terminals().size(), 1u);
  EXPECT_TRUE(recorder.terminals()[0].terminals(0).reachable());
  recorder.clear();
  EXPECT_TRUE(recorder.doors().empty());
}

}  // namespace
