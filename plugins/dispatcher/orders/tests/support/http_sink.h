// An HTTP server on 127.0.0.1 (ephemeral port) that takes notifications:
// it records every POST (path, content type, body) and answers each with
// the status and body set for it, after an optional delay that stop()
// cuts short. Also a TCP port on which nothing listens, and the robot
// model's "HttpPost" devices as the dispatcher declares them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "support/wait_until.h"
#include "utils/code.h"

namespace orders_test {

struct ReceivedPost {
  std::string path;
  std::string contentType;
  std::string body;
};

class HttpSink {
 public:
  HttpSink() {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex_);
      posts_.push_back({request.path, request.get_header_value("Content-Type"), request.body});
      released_.wait_for(lock, delay_, [this] { return stopping_; });
      response.status = status_;
      response.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the notification sink");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that runs already.
    if (!qlm_test::waitUntil([this] { return server_.is_running(); }))
      throw std::runtime_error("notification sink did not start");
  }
  ~HttpSink() { stop(); }
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // The answer to every later request.
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
  }
  void delayAnswers(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
  }

  std::vector<ReceivedPost> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  bool waitForPosts(size_t count) {
    return qlm_test::waitUntil([&] { return posts().size() >= count; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.clear();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable released_;
  std::vector<ReceivedPost> posts_;
  int status_ = 200;
  std::string answer_ = R"({"code":1000,"msg":"success"})";
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
};

// A TCP port of 127.0.0.1 that is bound but never listens: connecting to it
// is refused at once, and no other socket can take it while this one lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a refusing port");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One "HttpPost" device of the robot model; the defaults are the device
// template's, but for the address, the path and the texts noted.
struct HttpPostDevice {
  std::string name;
  uint16_t port = 0;
  std::string path = "/notify";
  std::string includedFields = "[]";
  std::string additionalJSON;  // none
  uint32_t statusCode = 0;
  std::string responseBody;    // any answer passes
  bool retry = false;
  uint32_t interval = 1;
  uint32_t maxTimes = 0;
  bool failBlock = false;
  bool enabled = true;
};

// The condition body of the device template.
inline const char* defaultResponseBody() { return "{\"msg\":\"success\", \"code\":1000}"; }

// Sets a robot model holding only these "HttpPost" devices (not saved).
inline bool setHttpPostModel(const std::vector<HttpPostDevice>& devices, std::string& error) {
  using nlohmann::json;
  static int generation = 0;
  auto text = [](const char* key, const std::string& value, const char* type = "string") {
    return json{{"key", key}, {"type", type}, {"stringValue", value}};
  };
  auto number = [](const char* key, uint32_t value) {
    return json{{"key", key}, {"type", "uint32"}, {"uint32Value", value}};
  };
  auto flag = [](const char* key, bool value) { return json{{"key", key}, {"type", "bool"}, {"boolValue", value}}; };
  auto group = [](const char* key, json params) {
    return json{{"key", key}, {"arrayParam", {{"params", std::move(params)}}}};
  };
  json list = json::array();
  for (const HttpPostDevice& d : devices) {
    list.push_back(
        {{"name", d.name},
         {"isEnable", d.enabled},
         {"deviceParams",
          json::array({group("request", json::array({text("ip", "127.0.0.1"), number("port", d.port),
                                                     text("path", d.path), text("includedFields", d.includedFields),
                                                     text("additionalJSON", d.additionalJSON, "json")})),
                       group("condition", json::array({number("statusCode", d.statusCode),
                                                       text("responseBody", d.responseBody)})),
                       group("retry", json::array({flag("enabled", d.retry), number("interval", d.interval),
                                                   number("maxTimes", d.maxTimes)})),
                       group("failure", json::array({flag("failBlock", d.failBlock)}))})}});
  }
  const json model = {{"model", "http-post-test-" + std::to_string(++generation)},
                      {"deviceTypes", json::array({{{"name", "HttpPost"}, {"devices", list}}})}};
  const std::string raw = model.dump();
  return qlm::chasis::Model::Instance()->set(model, qlm::utils::code::md5(raw),
                                              std::vector<char>(raw.begin(), raw.end()), error, false);
}

}  // namespace orders_test
