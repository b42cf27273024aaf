// The HTTP client of a post action: one POST at a time, run on the utility
// thread pool and handed back through a future that the caller polls
// without waiting. A request still under way when the client is reset or
// dropped finishes on its own; its result is discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace actions {

class Http {
 public:
  using Result = std::pair<int32_t, std::string>;  // status, response body

  // The status of an attempt that got no response (no connection, a time-out,
  // a broken answer, or a body longer than kMaxResponseBytes).
  static constexpr int32_t kNoResponse = 10;
  // getResult: the result is not there yet / there is no request to poll.
  static constexpr int32_t kNotReady = 0;
  static constexpr int32_t kNoRequest = -1;

  static constexpr size_t kMaxResponseBytes = 1024 * 1024;
  static constexpr int kConnectTimeoutSeconds = 3;
  static constexpr int kReadWriteTimeoutSeconds = 5;

  Http(std::string host, uint16_t port);

  // Queues a POST of the compact JSON of `body` to `path` when no request is
  // pending (or its result was taken). Always true.
  bool asyncPost(const std::string& path, const nlohmann::json& body);
  // Forgets the pending request.
  void reset();
  // (kNoRequest, "") without a pending request or once its result was taken;
  // (kNotReady, "") while it runs; else its result, handed out once.
  Result getResult();

 private:
  std::string host;
  uint16_t port;
  std::future<Result> pending;
};

}  // namespace actions
