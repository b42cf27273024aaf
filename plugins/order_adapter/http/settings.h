// Settings of the order interface's HTTP API, in one place so that tests
// can shorten them: the server's address, time-outs, worker count and body
// limit, the port, and the monotonic clock of the timing lines and of the
// order-query throttle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vyr {
namespace http {

// The larger of 100 and the number of hardware threads less one.
size_t defaultWorkerCount();

// Nanoseconds of the steady clock.
int64_t steadyNowNs();

// Largest request body of every route but the scene upload.
constexpr size_t kMaxBody = size_t(16) << 20;
// Request bodies held at once by all requests together: one scene upload
// of the largest size and room beside it for the other routes.
constexpr size_t kBodyBudget = size_t(640) << 20;
// Of that budget, what bodies sent in chunks (no length announced) may hold
// together: such a body is known to be too large only once read, so four
// oversized ones would otherwise fill the whole budget. A larger upload
// announces its length.
constexpr size_t kChunkedBodyBudget = size_t(256) << 20;

struct ServerSettings {
  std::string address = "0.0.0.0";
  std::chrono::microseconds readTimeout = std::chrono::seconds(60);
  std::chrono::microseconds writeTimeout = std::chrono::seconds(60);
  size_t workers = defaultWorkerCount();
  // Largest request body any route accepts; the library refuses larger
  // bodies on paths that no route serves.
  size_t maxBody = kMaxBody;
  // Connections served at once, in all and from one peer address.
  size_t maxConnections = 512;
  size_t maxConnectionsPerPeer = 64;
};

struct Settings {
  ServerSettings server;
  // The port to listen on: -1 for the parameter VyrHTTPServerPort, 0 for
  // any free port.
  int port = -1;
  // The status push's WebSocket port, likewise: -1 for the parameter
  // VyrWebSocketServerPort, 0 for any free port (see wsPort()).
  int webSocketPort = -1;
  // Nanoseconds of a monotonic clock.
  std::function<int64_t()> monotonicNs = steadyNowNs;
};

}  // namespace http
}  // namespace vyr
