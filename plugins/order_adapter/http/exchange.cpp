// The handler frame of the order interface's HTTP routes (see exchange.h).
#include "http/exchange.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "core/service_registry.h"
#include "utils/json_reader.h"
#include "http/server.h"
#include "vyr_order_adapter.h"

namespace vyr {
namespace http {

namespace {

// Nesting deeper than this is refused before parsing: copying or writing
// a deeper document recurses once per level and would exhaust the stack.
constexpr size_t kMaxNesting = 512;

}  // namespace

nlohmann::json parseStrict(const std::string& text) {
  nlohmann::json value;
  std::string error;
  if (!qlm::utils::json::read(text, value, error, {text.size(), kMaxNesting})) throw std::invalid_argument(error);
  return value;
}

Exchange::Exchange(const RouteInfo& route, const Settings& settings, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader* reader)
    : route_(route),
      settings_(settings),
      request_(request),
      response_(response),
      reader_(reader),
      start_(settings.monotonicNs()) {}

std::string Exchange::peer() const { return request_.remote_addr + ":" + std::to_string(request_.remote_port); }

std::string Exchange::header(const char* name) const {
  return request_.has_header(name) ? request_.get_header_value(name) : std::string();
}

void Exchange::accessLine() const {
  QLM_LOG_FN(debug, route_.function, route_.name, peer(), header("Host"), header("Connection"),
             header("User-Agent"), workers());
}

namespace {

// Bytes of request bodies held now by every exchange of the process, and
// the part of them held by bodies sent in chunks.
std::atomic<size_t> bodiesHeld{0};
std::atomic<size_t> chunkedBodiesHeld{0};
// Workers reading a body now. A few workers are kept from reading bodies,
// so that however many clients send bodies slowly, requests without one
// (/ping, the queries) are still served.
std::atomic<size_t> bodyReaders{0};
constexpr size_t kWorkersKeptFromBodies = 8;
// Bodies from this size on are given back to the system when they end, and
// a buffer of this size or more left behind by a body's growth at once:
// the allocator keeps freed blocks below its mapping threshold (up to 32 MiB)
// in the worker's arena, so bodies growing side by side would otherwise
// leave their old buffers resident.
constexpr size_t kBodyTrimBytes = size_t(1) << 20;

// One worker's turn at reading a body, while there is room for it.
class BodyTurn {
 public:
  explicit BodyTurn(size_t workers) {
    const size_t kept = std::min(kWorkersKeptFromBodies, workers / 4);
    const size_t room = std::max<size_t>(1, workers - kept);
    held_ = ++bodyReaders <= room;
    if (!held_) --bodyReaders;
  }
  ~BodyTurn() {
    if (held_) --bodyReaders;
  }
  BodyTurn(const BodyTurn&) = delete;
  BodyTurn& operator=(const BodyTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool reserveFrom(std::atomic<size_t>& counter, size_t budget, size_t bytes) {
  size_t held = counter.load();
  do {
    if (bytes > budget || held > budget - bytes) return false;
  } while (!counter.compare_exchange_weak(held, held + bytes));
  return true;
}

bool reserveBody(size_t bytes, bool chunked) {
  if (chunked && !reserveFrom(chunkedBodiesHeld, kChunkedBodyBudget, bytes)) return false;
  if (reserveFrom(bodiesHeld, kBodyBudget, bytes)) return true;
  if (chunked) chunkedBodiesHeld -= bytes;
  return false;
}

}  // namespace

Exchange::~Exchange() {
  bodiesHeld -= reserved_;
  if (chunked_) chunkedBodiesHeld -= reserved_;
  // A large body's memory goes back to the system, not only to the heap.
  if (reserved_ >= kBodyTrimBytes) malloc_trim(0);
}

bool Exchange::reserve(size_t bytes) {
  if (bytes <= reserved_) return true;
  if (!reserveBody(bytes - reserved_, chunked_)) return false;
  reserved_ = bytes;
  return true;
}

bool Exchange::readBody(std::string& body) { return readBodyInto(body); }

bool Exchange::readBody(std::vector<char>& body) { return readBodyInto(body); }

template <typename Buffer>
bool Exchange::readBodyInto(Buffer& body) {
  body.clear();
  if (!reader_) return true;
  const bool declared = request_.has_header("Content-Length");
  // A POST that announces neither a length nor chunks and sends nothing
  // has an empty body: waiting for the client to close would only stall.
  if (!declared && !request_.has_header("Transfer-Encoding")) return true;
  chunked_ = !declared;
  if (declared) {
    // A declared length beyond the limit is refused before anything is read.
    const std::string text = request_.get_header_value("Content-Length");
    const uint64_t length = std::strtoull(text.c_str(), nullptr, 10);
    if (length > route_.maxBody) {
      refuseBody("request body too large", length);
      return false;
    }
    if (!reserve(length)) return refuseBusy(length);
    // One allocation for the whole body, not a chain of doublings.
    body.reserve(length);
  }
  const BodyTurn turn(settings_.server.workers);
  if (!turn.held()) return refuseBusy(0);
  bool tooLarge = false;
  bool busy = false;
  const bool whole = (*reader_)([&](const char* data, size_t size) {
    if (size > route_.maxBody - body.size()) {
      tooLarge = true;
      return false;
    }
    const size_t needed = body.size() + size;
    if (needed > body.capacity()) {
      // The budget counts what is allocated: growth doubles, within the limit.
      const size_t grown = std::min(route_.maxBody, std::max(needed, 2 * body.capacity()));
      if (!reserve(grown)) {
        busy = true;
        return false;
      }
      const size_t left = body.capacity();
      body.reserve(grown);
      if (left >= kBodyTrimBytes) malloc_trim(0);
    }
    body.insert(body.end(), data, data + size);
    return true;
  });
  if (tooLarge || busy) {
    const size_t size = body.size();
    Buffer().swap(body);
    if (busy) return refuseBusy(size);
    refuseBody("request body too large", size);
    return false;
  }
  if (!whole) {
    // The client went away or stalled inside the body.
    QLM_LOG_FN(warning, route_.function, route_.name, "request body incomplete", peer(), body.size());
    Server::closeAfterReply(response_);
    Buffer().swap(body);
    return false;
  }
  return true;
}

bool Exchange::refuseBusy(uint64_t size) {
  QLM_LOG_FN(warning, route_.function, route_.name, "request bodies over their budget", peer(), size,
             bodiesHeld.load(), kBodyBudget, bodyReaders.load());
  response_.status = 503;
  response_.body.clear();
  Server::closeAfterReply(response_);
  return false;
}

void Exchange::refuseBody(const char* why, uint64_t size) {
  QLM_LOG_FN(warning, route_.function, route_.name, why, peer(), size, route_.maxBody);
  response_.status = 413;
  response_.body.clear();
  Server::closeAfterReply(response_);
}

void Exchange::bodyLine(const std::string& body) const {
  QLM_LOG_FN_RAW(info, route_.function, route_.name + ": " + qlm::utils::json::logPrefix(body));
}

void Exchange::replyParseError(const std::exception& e, bool plainText) {
  QLM_LOG_FN_RAW(error, route_.function, route_.name + ": " + e.what());
  if (plainText) return replyText(400, kParseErrorText);
  replyError(400, kParseError, kParseErrorText);
}

int64_t Exchange::elapsedMs() const { return (settings_.monotonicNs() - start_) / 1000000; }

void Exchange::timingLine() const { QLM_LOG_FN(debug, route_.function, route_.timingTag, elapsedMs()); }

void Exchange::reply(nlohmann::json data) {
  VyrOrderAdapter::setJsonResponse(response_, std::move(data), std::string(), 200);
}

void Exchange::replyError(int status, int32_t code, const std::string& msg) {
  VyrOrderAdapter::setJsonResponse(response_, nlohmann::json::object(), VyrOrderAdapter::makeCodeMessage(code, msg),
                                   status);
}

void Exchange::replyText(int status, const std::string& text) {
  response_.status = status;
  response_.set_content(text, "text/plain");
}

void Exchange::replyJsonText(const std::string& text, int status) {
  response_.status = status;
  response_.set_content(text, "application/json");
}

bool Exchange::serviceAvailable(const std::string& plugin, const std::string& service, bool plainText) {
  qlm::core::BaseService* found = nullptr;
  if (qlm::core::ServiceRegistry::instance().find(plugin, service, found) == qlm::core::ServiceLookup::Found) {
    return true;
  }
  const std::string text = plugin + "." + service + " not available";
  QLM_LOG_FN(warning, route_.function, route_.name, text, peer());
  if (plainText) {
    replyText(503, text);
  } else {
    replyError(503, kNotFound, text);
  }
  return false;
}

}  // namespace http
}  // namespace vyr
