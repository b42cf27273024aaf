// What every route of the order interface's HTTP API shares: the reply
// envelope, strict JSON, the access and body lines, /ping, /version and
// /postest, the check that a service is there before work is handed on,
// and the server's answers to bodies that are too large, incomplete or
// stalled. Real cpp-httplib clients and raw sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "http/server.h"
#include "scene/scene.h"
#include "support/http_fixture.h"
#include "utils/json_reader.h"

namespace {

using nlohmann::json;
using order_test::FakePlugin;
using qlm_test::FrameClient;
using Severity = boost::log::trivial::severity_level;

const std::string kPingFunction = "VyrOrderAdapter::HTTP_API::GetPing::operator ()";
const std::string kPostestFunction = "VyrOrderAdapter::HTTP_API::PostPostest::operator ()";

TEST(ApiReplyTest, CreateOnIsLocalTimeWithMillisecondsAndZ) {
  using namespace std::chrono;
  const system_clock::time_point whole = system_clock::time_point(seconds(1700000000));
  struct Case {
    milliseconds past;
    std::string ending;
  };
  for (const Case& c : {Case{milliseconds(7), ".007Z"}, Case{milliseconds(0), ".000Z"},
                        Case{milliseconds(999), ".999Z"}, Case{milliseconds(1042), ".042Z"}}) {
    const std::string text = vyr::http::createOnText(whole + c.past);
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << text;
    EXPECT_EQ(text.substr(text.size() - 5), c.ending);
    // The date and time are those of the local calendar.
    const std::time_t t = system_clock::to_time_t(whole + c.past);
    std::tm local{};
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%F %T", &local);
    EXPECT_EQ(text.substr(0, 19), expected);
  }
  // A moment before 1970 counts down to its own millisecond.
  EXPECT_EQ(vyr::http::createOnText(system_clock::time_point(seconds(5)) + milliseconds(7)).substr(19), ".007Z");
}

TEST(ApiReplyTest, EnvelopeIsMergedOverTheDataWhichMustBeAnObject) {
  const auto envelopeOf = [](json data, std::string envelope, int status) {
    httplib::Response response;
    VyrOrderAdapter::setJsonResponse(response, std::move(data), std::move(envelope), status);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    return std::make_pair(response.status, response.body);
  };
  const std::string stamp = R"("create_on":"[^"]+")";
  struct Case {
    json data;
    std::string envelope;
    int status;
    std::string pattern;  // of the body
  };
  const std::vector<Case> cases = {
      {json::object(), "", 200, R"(\{"code":0,)" + stamp + R"(,"msg":"ok"\})"},
      // Members in byte order, the envelope's winning over the data's.
      {{{"msg", "mine"}, {"b", 1}, {"Z", 2}, {"code", 9}}, "", 200,
       R"(\{"Z":2,"b":1,"code":0,)" + stamp + R"(,"msg":"ok"\})"},
      {json::array({1, 2}), "", 200, R"(\{"code":0,)" + stamp + R"(,"msg":"ok"\})"},
      {json("text"), VyrOrderAdapter::makeCodeMessage(50001, "bad"), 400,
       R"(\{"code":50001,)" + stamp + R"(,"msg":"bad"\})"},
      // Text outside ASCII as UTF-8; bytes that are not UTF-8 as U+FFFD.
      {{{"name", "AMR-\xc3\xa9"}, {"raw", "a\xff"}}, "", 200,
       R"(\{"code":0,)" + stamp + R"(,"msg":"ok","name":"AMR-\xc3\xa9","raw":"a\xef\xbf\xbd"\})"},
  };
  for (const Case& c : cases) {
    const auto reply = envelopeOf(c.data, c.envelope, c.status);
    EXPECT_EQ(reply.first, c.status);
    EXPECT_TRUE(std::regex_match(reply.second, std::regex(c.pattern))) << reply.second;
  }
  EXPECT_TRUE(std::regex_match(VyrOrderAdapter::makeCodeMessage(-3, "x"),
                               std::regex(R"(\{"code":-3,"create_on":"[^"]+","msg":"x"\})")));
}

TEST(ApiReplyTest, ParsingIsStrict) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {" {\"a\":[1,{\"b\":null}]} \r\n\t", true},
      {"", false},
      {"   ", false},
      {"{} // comment", false},
      {"/* comment */ {}", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"id\":\"o\xff\"}", false},           // not UTF-8
      {"{\"id\":\"o\xc3\"}", false},           // cut in the middle of a character
      {std::string(512, '[') + std::string(512, ']'), true},
      {std::string(513, '[') + std::string(513, ']'), false},
      {"[\"" + std::string(2000, '[') + "\"]", true},  // brackets inside a text do not nest
      {"[\"\\\"" + std::string(2000, '[') + "\"]", true},
  };
  for (const Case& c : cases) {
    bool parsed = true;
    try {
      vyr::http::parseStrict(c.text);
    } catch (const std::exception&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.parses) << c.text.substr(0, 40);
  }
}

class HttpFrameTest : public order_test::HttpApiTest {};

TEST_F(HttpFrameTest, PingAnswersProductAndVersionInKeyOrder) {
  auto res = client().Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      res->body, std::regex(R"(\{"code":0,"create_on":"[^"]+","msg":"ok","product":"VyrCore","version":"0.1.5.220407"\})")))
      << res->body;
  EXPECT_EQ(client().Get("/ping/")->status, 404);
  EXPECT_EQ(client().Get("/Ping")->status, 404);
  EXPECT_EQ(client().Post("/ping", "{}", "application/json")->status, 404);
}

TEST_F(HttpFrameTest, VersionIsPlainTextAndLogsNothing) {
  log_.clear();
  auto res = client().Get("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0.1.5.220407");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_TRUE(linesOf("VyrOrderAdapter::HTTP_API::GetVersion::operator ()").empty());
}

TEST_F(HttpFrameTest, AccessLineNamesClientHeadersAndWorkers) {
  // A client that sends no Host, Connection or User-Agent.
  FrameClient raw(port());
  ASSERT_TRUE(raw.send(std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', 'p', 'i', 'n', 'g', ' ', 'H', 'T', 'T', 'P',
                                            '/', '1', '.', '1', '\r', '\n', '\r', '\n'}));
  ASSERT_TRUE(order_test::waitUntil([&] { return !linesOf(kPingFunction).empty(); }));
  const std::string bare = "[ping][127.0.0.1:" + std::to_string(raw.localPort()) + "||||8]";
  EXPECT_EQ(linesOf(kPingFunction), std::vector<std::string>{bare});
  for (const auto& line : log_.lines()) {
    if (line.function == kPingFunction) {
      EXPECT_EQ(line.plugin, "VyrOrderAdapter");
    }
  }

  log_.clear();
  httplib::Headers headers = {{"user-agent", "robot|fleet"}, {"HOST", "h:1"}, {"Connection", "keep-alive"}};
  ASSERT_TRUE(client().Get("/ping", headers));
  const auto lines = linesOf(kPingFunction);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[ping\]\[127\.0\.0\.1:\d+\|h:1\|keep-alive\|robot\|fleet\|8\])")))
      << lines[0];
}

TEST_F(HttpFrameTest, PostestLogsWhatArrivedAndRefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string body;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {R"( {"b":1, "a":"x"} )", 200, 0},
      {"", 400, 50000},
      {"{\"a\":1} // comment", 400, 50000},
      {"{\"a\":1} trailing", 400, 50000},
      {"{\"a\":\"\xff\xfe\"}", 400, 50000},
      {std::string(100000, '[') + std::string(100000, ']'), 400, 50000},  // deeper than the stack allows
  };
  for (const Case& c : cases) {
    log_.clear();
    auto res = post("/postest", c.body);
    ASSERT_TRUE(res) << c.body.substr(0, 20);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 20);
    const json reply = order_test::json(res);
    EXPECT_EQ(reply["code"], c.code) << c.body.substr(0, 20);
    EXPECT_EQ(reply["msg"], c.code ? "parse json error" : "ok");
    // Access line, body line, then what was parsed (warning) or why not (error).
    const auto lines = log_.lines();
    std::vector<qlm_test::LogLine> mine;
    for (const auto& line : lines) {
      if (line.function == kPostestFunction) mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].severity, Severity::debug);
    EXPECT_EQ(mine[1].severity, Severity::info);
    EXPECT_EQ(mine[1].message, "postest: " + qlm::utils::json::logPrefix(c.body));
    if (c.code == 0) {
      EXPECT_EQ(mine[2].severity, Severity::warning);
      EXPECT_EQ(mine[2].message, R"({"a":"x","b":1})");
    } else {
      EXPECT_EQ(mine[2].severity, Severity::error);
      EXPECT_EQ(mine[2].message.rfind("postest: ", 0), 0u);
    }
  }
}

TEST_F(HttpFrameTest, CommandRoutesAnswer503WhenTheDispatcherIsNotThere) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/setOrder", R"({"id":"o1"})"}, {"/addBlocks", "{}"},    {"/markComplete", "{}"},
      {"/terminate", "{}"},            {"/manualFinished", R"({"vehicles":[]})"}, {"/redoFailedOrder", R"({"vehicles":[]})"}};
  for (const auto& request : requests) {
    auto res = post(request.first, request.second);
    ASSERT_TRUE(res) << request.first;
    EXPECT_EQ(res->status, 503) << request.first;
    EXPECT_EQ(order_test::json(res)["code"], 50002) << request.first;
    EXPECT_EQ(order_test::json(res)["msg"], "VyrDispatcher.setOrderList not available") << request.first;
  }
  for (const std::string path : {"/orderDetails/o1", "/orderDetailsByExternalId/e1"}) {
    auto res = client().Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(order_test::json(res)["code"], 50002) << path;
  }
  // A dispatcher without the service is not there either.
  FakePlugin partial("VyrDispatcher");
  partial.addService("selectOrder", 1, FakePlugin::Returns::Text);
  order_test::setUpLikeTheHost(partial, "VyrDispatcher", lua_.get());
  auto res = post("/setOrder", R"({"id":"o1"})");
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(partial.calls().empty());
}

TEST_F(HttpFrameTest, BodyAboveTheLimitIs413AndClosesTheConnection) {
  publishDispatcher();
  const size_t limit = size_t(16) << 20;

  // A real client sending 17 MiB gets the refusal; nothing is handed on.
  auto res = post("/setOrder", R"({"id":"o1","pad":")" + std::string(limit + (1 << 20), 'x') + "\"}");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  const auto warnings = log_.containing("request body too large");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[setOrder][request body too large|127.0.0.1:", 0), 0u) << warnings[0];

  // Exactly the limit is read and parsed (here: not JSON).
  res = post("/setOrder", std::string(limit, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["code"], 50000);

  // A declared length is refused before anything of the body is read, a
  // chunked body once it passes the limit.
  for (const std::string head : {"POST /setOrder HTTP/1.1\r\nContent-Length: 17825792\r\n\r\n{\"id\":",
                                 "POST /setOrder HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    FrameClient raw(port());
    ASSERT_TRUE(raw.send(std::vector<uint8_t>(head.begin(), head.end())));
    if (head.find("chunked") != std::string::npos) {
      const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
      for (int i = 0; i < 17; ++i) raw.send(std::vector<uint8_t>(chunk.begin(), chunk.end()));
    }
    bool closed = false;
    const std::string reply = order_test::readUntilClosed(raw, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 40);
  }
  EXPECT_TRUE(queued().empty());
  // Paths without a route are bounded by the library.
  FrameClient raw(port());
  const std::string unrouted = "POST /nowhere HTTP/1.1\r\nContent-Length: 17825792\r\n\r\n";
  ASSERT_TRUE(raw.send(std::vector<uint8_t>(unrouted.begin(), unrouted.end())));
  raw.close();
  EXPECT_EQ(post("/setOrder", R"({"id":"o2"})")->status, 200);
  EXPECT_EQ(queued().size(), 1u);
}

// A scene sent in chunks holds at most the chunked bodies' share of the
// budget (256 MiB): past it the upload is refused with 503 and closed, the
// scene is left alone, and the share is free again for the next request.
TEST_F(HttpFrameTest, ChunkedUploadPastTheChunkedBudgetIs503) {
  const std::string md5 = qlm::scene::Scene::Instance()->md5();
  FrameClient raw(port());
  const std::string head = "POST /uploadScene HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(raw.send(std::vector<uint8_t>(head.begin(), head.end())));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n";
  const std::vector<uint8_t> bytes(chunk.begin(), chunk.end());
  for (int i = 0; i < 257 && raw.send(bytes); ++i) {
  }
  bool closed = false;
  const std::string reply = order_test::readUntilClosed(raw, closed, std::chrono::seconds(60));
  EXPECT_TRUE(closed);
  // The reply can be lost to the reset of a connection closed with unread
  // bytes; the refusal line cannot.
  if (!reply.empty()) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply.substr(0, 40);
  }
  EXPECT_EQ(log_.containing("[uploadScene][request bodies over their budget|127.0.0.1:").size(), 1u);
  EXPECT_EQ(qlm::scene::Scene::Instance()->md5(), md5);
  publishDispatcher();
  const auto res = post("/setOrder", R"({"id":"o1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpFrameTest, IncompleteOrStalledBodiesHandNothingOn) {
  publishDispatcher();
  const std::string head = "POST /setOrder HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"id\":\"o1\"";
  {
    // Half a body, then the client goes.
    FrameClient raw(port());
    ASSERT_TRUE(raw.send(std::vector<uint8_t>(head.begin(), head.end())));
    ::shutdown(raw.fd(), SHUT_WR);
    bool closed = false;
    order_test::readUntilClosed(raw, closed);
    EXPECT_TRUE(closed);
  }
  {
    // Half a body, then nothing: dropped at the read time-out (500 ms here).
    FrameClient raw(port());
    ASSERT_TRUE(raw.send(std::vector<uint8_t>(head.begin(), head.end())));
    bool closed = false;
    order_test::readUntilClosed(raw, closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(log_.containing("[setOrder][request body incomplete|127.0.0.1:").size(), 2u);
  EXPECT_TRUE(log_.containing("setOrder: ").empty());  // no body line: nothing parsed
  EXPECT_TRUE(queued().empty());
  auto res = post("/setOrder", R"({"id":"o1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(queued(), std::vector<std::string>{R"({"body":{"id":"o1"},"command":"setOrder"})"});
}

TEST_F(HttpFrameTest, HeadersAreReadWithinTheirLimit) {
  const auto requestWithHeaders = [](size_t lines) {
    std::string text = "GET /ping HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; i < lines; ++i) text += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    return text + "\r\n";
  };
  struct Case {
    size_t lines;  // of about 100 bytes
    bool answered;
  };
  for (const Case& c : {Case{300, true}, Case{2000, false}}) {
    FrameClient raw(port());
    const std::string request = requestWithHeaders(c.lines);
    raw.send(std::vector<uint8_t>(request.begin(), request.end()));
    bool closed = false;
    const std::string reply = order_test::readUntilClosed(raw, closed, std::chrono::seconds(c.answered ? 1 : 10));
    const std::string status = c.answered ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 ";
    EXPECT_EQ(reply.rfind(status, 0), 0u) << c.lines << ": " << reply.substr(0, 30);
    EXPECT_EQ(closed, !c.answered) << c.lines;
  }
  EXPECT_EQ(client().Get("/ping")->status, 200);
}

TEST_F(HttpFrameTest, KeptAliveConnectionsHoldNoWorkerBetweenRequests) {
  // Twice as many open connections as workers (8), each kept alive after
  // its request: every one is served, and so is a newcomer, long before
  // the idle ones time out (5 s).
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port()));
    clients.back()->set_keep_alive(true);
    clients.back()->set_read_timeout(3, 0);
    auto res = clients.back()->Get("/version");
    ASSERT_TRUE(res) << "client " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // The first ones again, on the connections they kept.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(clients[i]->Get("/version")) << i;
}

// Makes `sock` listen on a free loopback port and returns the port.
uint16_t listenOnLoopback(int sock) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(sock, 1);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The HTTP port taken by someone else.
class HttpBindTest : public order_test::OrderAdapterTest {
 protected:
  HttpBindTest() : occupant_(::socket(AF_INET, SOCK_STREAM, 0)) { httpSettings_.port = listenOnLoopback(occupant_); }
  ~HttpBindTest() override { ::close(occupant_); }
  int occupant_;
};

TEST_F(HttpBindTest, FailedBindIsLoggedAndThePluginGoesOn) {
  adapter_->run();
  const std::string expected =
      "[http server][cannot listen|127.0.0.1:" + std::to_string(httpSettings_.port) + "|Address already in use]";
  ASSERT_TRUE(order_test::waitUntil([&] { return !log_.containing(expected).empty(); })) << log_.text();
  EXPECT_EQ(adapter_->httpPort(), 0);
  // The change monitor still runs.
  feeder_.publish(order_test::robots({order_test::robot("AMR-01")}));
  EXPECT_TRUE(order_test::waitUntil([&] { return adapter_->changeRecords().count("AMR-01") == 1; }));
}

// A port that is already listened on is refused, whoever listens there: a
// second server of this kind (a second qlm) must not share it silently,
// nor may a stranger that offers the port for sharing take half of the
// connections.
TEST(HttpServerBindTest, PortAlreadyListenedOnIsRefused) {
  vyr::http::ServerSettings loopback;
  loopback.address = "127.0.0.1";
  loopback.workers = 1;
  const auto sharingStranger = [](int& port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    port = listenOnLoopback(sock);
    return sock;
  };
  struct Case {
    const char* occupant;
    bool stranger;
  };
  for (const Case& c : {Case{"another order interface server", false}, Case{"a socket offering the port", true}}) {
    SCOPED_TRACE(c.occupant);
    vyr::http::Server first(loopback);
    int port = 0;
    int stranger = -1;
    std::string error;
    if (c.stranger) {
      stranger = sharingStranger(port);
    } else {
      ASSERT_TRUE(first.bind(0, error)) << error;
      port = first.port();
    }
    ASSERT_GT(port, 0);
    vyr::http::Server second(loopback);
    EXPECT_FALSE(second.bind(port, error));
    EXPECT_EQ(error, "Address already in use");
    EXPECT_EQ(second.port(), 0);
    if (stranger >= 0) ::close(stranger);
  }
}

}  // namespace
