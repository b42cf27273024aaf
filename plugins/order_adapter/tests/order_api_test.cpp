// The JSON order port with a real socket and a stand-in dispatcher: requests
// that name a command reach the dispatcher's "setOrderList" compact and
// unanswered; without the dispatcher they are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_plugin.h"
#include "support/json_ports.h"

namespace {

using nlohmann::json;
using order_test::errorReply;
using order_test::FakePlugin;
using order_test::JsonClient;

class OrderApiTest : public order_test::JsonPortsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JsonPortsTest::SetUp());
    dispatcher_->addService("setOrderList", 1, FakePlugin::Returns::Text);
    order_test::setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua_.get());
  }
  // Sends `body`, then a frame without a command: the 404 that answers the
  // second is the first reply, so the first went unanswered.
  void expectNoReply(JsonClient& client, const std::string& body) {
    ASSERT_TRUE(client.send(body));
    const order_test::Answer next = client.ask("");
    ASSERT_TRUE(next.received);
    EXPECT_EQ(next.json(), errorReply(404, "no command")) << body;
  }
  std::vector<std::string> handedOn() {
    std::vector<std::string> texts;
    for (const auto& call : dispatcher_->calls("setOrderList")) texts.push_back(call.args.at(0));
    return texts;
  }

  std::unique_ptr<FakePlugin> dispatcher_ = std::make_unique<FakePlugin>("VyrDispatcher");
};

TEST_F(OrderApiTest, CommandsReachTheDispatcherCompactAndUnanswered) {
  JsonClient client(ports_.apiOrder);
  const std::string order = R"({ "command" : "setOrder",
      "body" : {"id":"t1", "blocks":[{"blockId":"b1","location":"AP1"}], "note":"Förderband"} })";
  expectNoReply(client, order);
  expectNoReply(client, R"({"command":"ttttt","body":{"id":"x"}})");
  expectNoReply(client, R"({"command":"foo","z":1,"a":[1.5,null]})");
  EXPECT_EQ(handedOn(), (std::vector<std::string>{
                            R"({"body":{"blocks":[{"blockId":"b1","location":"AP1"}],"id":"t1","note":"Förderband"},)"
                            R"("command":"setOrder"})",
                            R"({"a":[1.5,null],"command":"foo","z":1})"}));
}

TEST_F(OrderApiTest, WithoutTheDispatcherOrdersAreRefused) {
  JsonClient client(ports_.apiOrder);
  const std::string order = R"({"command":"setOrder","body":{"id":"t1"}})";
  const json refused = errorReply(503, "VyrDispatcher.setOrderList not available");
  dispatcher_.reset();  // withdrawn, as when the plug-in is not loaded
  EXPECT_EQ(client.ask(order).json(), refused);
  // A dispatcher that does not offer the service.
  dispatcher_ = std::make_unique<FakePlugin>("VyrDispatcher");
  dispatcher_->addService("selectOrder", 1, FakePlugin::Returns::Text);
  order_test::setUpLikeTheHost(*dispatcher_, "VyrDispatcher", lua_.get());
  EXPECT_EQ(client.ask(order).json(), refused);
  expectNoReply(client, R"({"command":"ttttt"})");
  EXPECT_TRUE(dispatcher_->calls().empty());
}

}  // namespace
