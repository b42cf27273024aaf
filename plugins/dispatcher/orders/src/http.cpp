// The post action's HTTP client on cpp-httplib and the utility thread pool.
#include "http.h"

#include <chrono>

#include <httplib.h>

#include "utils/thread_pool.h"

namespace actions {

namespace {

// One POST on the calling (pool) thread. The answer's body is read as it
// arrives and the read is given up past the bound, so a long answer costs
// at most kMaxResponseBytes.
Http::Result post(const std::string& host, uint16_t port, const std::string& path, const std::string& text) {
  try {
    httplib::Client client(host, port);
    client.set_connection_timeout(Http::kConnectTimeoutSeconds, 0);
    client.set_read_timeout(Http::kReadWriteTimeoutSeconds, 0);
    client.set_write_timeout(Http::kReadWriteTimeoutSeconds, 0);

    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.body = text;
    request.set_header("Content-Type", "application/json");
    std::string received;
    request.content_receiver = [&received](const char* data, size_t size, uint64_t, uint64_t) {
      if (received.size() + size > Http::kMaxResponseBytes) return false;
      received.append(data, size);
      return true;
    };
    const httplib::Result result = client.send(request);
    if (!result) return {Http::kNoResponse, std::string()};
    return {result->status, std::move(received)};
  } catch (...) {
    return {Http::kNoResponse, std::string()};
  }
}

}  // namespace

Http::Http(std::string h, uint16_t p) : host(std::move(h)), port(p) {}

bool Http::asyncPost(const std::string& path, const nlohmann::json& body) {
  if (pending.valid()) return true;
  // UTF-8 as it stands; a string that is not valid UTF-8 is sent with
  // replacement characters rather than not at all.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pending = qlm::utils::ThreadPool::Instance()->enqueue(
      [h = host, p = port, path, text = std::move(text)]() { return post(h, p, path, text); });
  return true;
}

void Http::reset() { pending = std::future<Result>(); }

Http::Result Http::getResult() {
  if (!pending.valid()) return {kNoRequest, std::string()};
  if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {kNotReady, std::string()};
  try {
    return pending.get();
  } catch (...) {
    // The pool was stopped before the request ran.
    return {kNoResponse, std::string()};
  }
}

}  // namespace actions
