// The robot protocol's TCP client: blocking operations with deadlines over
// the asynchronous socket layer, each driving the client's own I/O context.
#include "asyn_client.h"

#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "link_texts.h"
#include "utils/logger/logger.h"
#include "utils/network/socket.h"

namespace vyr {
namespace network {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

bool timedOut(const error_code& code) { return code == boost::asio::error::operation_aborted; }

// What the handlers of one operation report to the loop that drives it.
// Shared with the handlers: a handler left queued by a raised error or a
// close runs later, on the next operation's loop, and must find it alive.
struct Progress {
  bool done = false;     // the operation's handler has run
  bool expired = false;  // the deadline's handler has run
  error_code result;     // the operation's outcome
};
}  // namespace

asyn_client::asyn_client() : io_(), socket_(io_), deadline_(io_) {}

asyn_client::~asyn_client() {
  try {
    close();
  } catch (const std::exception& e) {
    try {
      QLM_LOG_RAW(error, std::string(e.what()));
    } catch (...) {
    }
  }
  try {
    deadline_.cancel();
  } catch (...) {
  }
}

// Deadline pattern: the timer and the operation both start, then the context
// runs one handler at a time until no work is left. Once the operation is
// done the timer is cancelled; once the timer has fired first the socket's
// operations are cancelled, which completes the operation with
// operation_aborted (a socket that could not even be opened has nothing to
// cancel: its connect's failure is already on its way). A failure to arm the
// timer raises "expires_after", a failure of either cancel raises "cancel"
// (both from the socket layer).
template <typename Start>
error_code asyn_client::runWithDeadline(Timeout timeout, Start start) {
  auto progress = std::make_shared<Progress>();
  deadline_.expires_after(timeout);
  deadline_.async_wait([progress](const error_code&) { progress->expired = true; });
  start([progress](const error_code& code, auto&&...) {
    progress->done = true;
    progress->result = code;
  });
  io_.restart();
  while (io_.run_one() != 0) {
    if (progress->done) {
      deadline_.cancel();
    } else if (progress->expired && socket_.is_open()) {
      socket_.cancel();
    }
  }
  return progress->result;
}

void asyn_client::connect(const char* address, uint16_t port, Timeout timeout) {
  if (socket_.is_open()) close();
  // A bad address is refused before anything is opened or armed.
  const tcp::endpoint target(boost::asio::ip::make_address_v4(address ? address : ""), port);
  const error_code result =
      runWithDeadline(timeout, [&](auto handler) { socket_.async_connect(target, std::move(handler)); });
  if (!result) return;

  const auto handle = socket_.native_handle();
  error_code endpointError;
  const tcp::endpoint local = socket_.local_endpoint(endpointError);
  error_code closeError;
  socket_.close(closeError);
  if (endpointError) throw system_error(endpointError, kConnectEndpointError);
  if (closeError) throw system_error(closeError, kConnectCloseError);
  QLM_LOG_TEXT(info, notConnectedLine(handle, local, address, port));
  throw system_error(result, timedOut(result) ? kConnectTimeout : kConnectInternalError);
}

// A failed read or write closes the client before it raises, so the rest of
// a half-transferred message is never taken for the next one.
template <typename Start>
void asyn_client::transfer(Timeout timeout, Start start, const char* timeoutText, const char* errorText) {
  const error_code result = runWithDeadline(timeout, std::move(start));
  if (!result) return;
  close();
  throw system_error(result, timedOut(result) ? timeoutText : errorText);
}

void asyn_client::read(void* buffer, uint64_t size, Timeout timeout) {
  if (size == 0) return;
  transfer(timeout, [&](auto handler) {
    boost::asio::async_read(socket_, boost::asio::buffer(buffer, size), std::move(handler));
  }, kReadTimeout, kReadError);
}

void asyn_client::write(const void* buffer, uint64_t size, Timeout timeout) {
  if (size == 0) return;
  transfer(timeout, [&](auto handler) {
    boost::asio::async_write(socket_, boost::asio::buffer(buffer, size), std::move(handler));
  }, kWriteTimeout, kWriteError);
}

void asyn_client::close() {
  if (!socket_.is_open()) return;
  const auto handle = socket_.native_handle();
  // The endpoint queries share one error slot: the last one decides.
  error_code endpointError;
  const tcp::endpoint remote = socket_.remote_endpoint(endpointError);
  const tcp::endpoint local = socket_.local_endpoint(endpointError);
  error_code shutdownError;
  socket_.shutdown(tcp::socket::shutdown_both, shutdownError);
  error_code closeError;
  socket_.close(closeError);
  io_.restart();
  if (endpointError) throw system_error(endpointError, kCloseEndpointError);
  if (shutdownError) throw system_error(shutdownError, kCloseShutdownError);
  if (closeError) throw system_error(closeError, kCloseCloseError);
  QLM_LOG_TEXT(info, closedLine(handle, local, remote));
}

void asyn_client::setKeepAliveParam(bool on, uint32_t idleSeconds, uint32_t intervalSeconds, uint32_t probes) {
  error_code code;
  socket_.set_option(boost::asio::socket_base::keep_alive(on), code);
  if (code) {
    QLM_LOG_RAW(error, "setKeepAliveParam error: " + code.message());
    return;
  }
  qlm::utils::network::socket::setKeepAliveParam(socket_.native_handle(), on, idleSeconds, intervalSeconds, probes);
}

}  // namespace network
}  // namespace vyr
