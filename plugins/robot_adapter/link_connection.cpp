// The robot link's event-loop connection: deadlines over asynchronous
// operations on a shared loop.
#include "link_connection.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "link_texts.h"
#include "utils/logger/logger.h"

namespace vyr {
namespace network {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

// Completion handlers take the body by reference, so failures and messages of zero length hand out
// this object instead of body_, which may still hold an earlier message.
const std::string kNoBody;
}  // namespace

link_connection::link_connection(boost::asio::io_context& loop) : loop_(loop), socket_(loop), deadline_(loop) {}

// Both handlers of a step hold a shared pointer to the connection, so this runs only after the
// last of them is gone; the socket closes without a log line.
link_connection::~link_connection() {
  error_code ignored;
  socket_.close(ignored);
}

// The timer and the operation start together; whichever ends first decides.
// A step's timer that fires after its operation is done does nothing, so a
// late expiry never cancels the next step.
template <typename Start, typename Finish>
void link_connection::withDeadline(Timeout timeout, Start start, Finish finish) {
  // Keeps the connection alive until both handlers are gone, which is what lets the callers'
  // lambdas capture a bare this. The connection must therefore already be owned by a shared_ptr.
  auto self = shared_from_this();
  auto step = std::make_shared<Step>();
  deadline_.expires_after(timeout);
  deadline_.async_wait([self, step](const error_code& code) {
    // Cancelling cannot recall an expiry that is already queued: it still arrives without an error
    // code, and only the done flag of its own step stops it from cancelling a later operation.
    if (code || step->done) return;
    // Set before the cancel, because the operation then ends with operation_aborted just as after
    // abort(), and this flag alone tells a time-out from that.
    step->expired = true;
    error_code ignored;
    if (self->socket_.is_open()) self->socket_.cancel(ignored);
  });
  start([self, step, finish = std::move(finish)](const error_code& code, std::size_t = 0) {
    step->done = true;
    // The timer is released before finish runs, since finish may start the next step on the same
    // timer, as readFrame does with readBody; cancelling afterwards would remove the new step's
    // deadline.
    self->deadline_.cancel();
    finish(code, step->expired);
  });
}

void link_connection::connect(const std::string& address, uint16_t port, Timeout timeout, Done done) {
  if (socket_.is_open()) close();
  error_code bad;
  const auto ip = boost::asio::ip::make_address_v4(address, bad);
  // Here done runs inside connect itself, before it returns and with no timer started.
  if (bad) {
    const system_error failure(bad, "make_address_v4");
    done(&failure);
    return;
  }
  const tcp::endpoint target(ip, port);
  withDeadline(
      timeout, [this, target](auto handler) { socket_.async_connect(target, [handler](const error_code& c) { handler(c); }); },
      [this, address, port, done = std::move(done)](const error_code& code, bool expired) {
        if (!code) {
          done(nullptr);
          return;
        }
        // The handle and local endpoint are taken while the socket is still open, as closing loses
        // both. An endpoint error is reported first, then a close error, and only then the
        // connect's own failure.
        const auto handle = socket_.native_handle();
        error_code endpointError;
        const tcp::endpoint local = socket_.local_endpoint(endpointError);
        error_code closeError;
        socket_.close(closeError);
        if (endpointError) {
          const system_error failure(endpointError, kConnectEndpointError);
          done(&failure);
          return;
        }
        if (closeError) {
          const system_error failure(closeError, kConnectCloseError);
          done(&failure);
          return;
        }
        QLM_LOG_TEXT(info, notConnectedLine(handle, local, address, port));
        const system_error failure(code, expired ? kConnectTimeout : kConnectInternalError);
        done(&failure);
      });
}

system_error link_connection::transferFailure(const error_code& code, bool expired, const char* timeoutText,
                                              const char* errorText) {
  // Closing comes before the caller's handler hears of the failure, so that handler finds a closed
  // connection and can connect again.
  close();
  return system_error(code, expired ? timeoutText : errorText);
}

void link_connection::write(std::string bytes, Timeout timeout, Done done) {
  // The asynchronous write only refers to the bytes, so shared ownership keeps them in place until
  // its handler has run.
  auto buffer = std::make_shared<std::string>(std::move(bytes));
  withDeadline(
      timeout,
      [this, buffer](auto handler) { boost::asio::async_write(socket_, boost::asio::buffer(*buffer), handler); },
      [this, buffer, done = std::move(done)](const error_code& code, bool expired) {
        if (!code) {
          done(nullptr);
          return;
        }
        const system_error failure = transferFailure(code, expired, kWriteTimeout, kWriteError);
        done(&failure);
      });
}

void link_connection::readFrame(uint32_t maxBody, Timeout timeout, FrameDone done) {
  withDeadline(
      timeout, [this](auto handler) { boost::asio::async_read(socket_, boost::asio::buffer(head_), handler); },
      [this, maxBody, timeout, done = std::move(done)](const error_code& code, bool expired) {
        if (code) {
          const system_error failure = transferFailure(code, expired, kReadTimeout, kReadError);
          done(&failure, kNoBody);
          return;
        }
        const ProtocolHeader header = ProtocolHeader::decode(head_.data());
        // A length equal to the limit passes: with maxBody 1024, a header announcing 1024 is read
        // and one announcing 1025 is refused.
        if (header.length > maxBody) {
          // The stream cannot be kept in step without reading what was announced.
          close();
          const system_error failure(boost::asio::error::message_size, kFrameTooLong);
          done(&failure, kNoBody);
          return;
        }
        // The body gets the full timeout afresh, so with 500 ms a whole message may take almost
        // 1000 ms.
        readBody(header.length, timeout, std::move(done));
      });
}

void link_connection::readBody(uint32_t length, Timeout timeout, FrameDone done) {
  // Finishes within the header's handler, without a second timer or read.
  if (length == 0) {
    done(nullptr, kNoBody);
    return;
  }
  // The length is bounded by the caller's limit before this allocation.
  body_.assign(length, '\0');
  withDeadline(
      timeout,
      [this, length](auto handler) { boost::asio::async_read(socket_, boost::asio::buffer(&body_[0], length), handler); },
      [this, done = std::move(done)](const error_code& code, bool expired) {
        if (code) {
          const system_error failure = transferFailure(code, expired, kReadTimeout, kReadError);
          done(&failure, kNoBody);
          return;
        }
        done(nullptr, body_);
      });
}

void link_connection::close() {
  if (!socket_.is_open()) return;
  try {
    const auto handle = socket_.native_handle();
    error_code endpointError;
    const tcp::endpoint remote = socket_.remote_endpoint(endpointError);
    const tcp::endpoint local = socket_.local_endpoint(endpointError);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (endpointError) return;
    QLM_LOG_TEXT(info, closedLine(handle, local, remote));
  } catch (...) {
    // Only the line can fail; the socket is closed.
  }
}

void link_connection::abort() {
  error_code ignored;
  // The cancelled wait returns without marking the step expired, so an interrupted read or write
  // reports its error text, not the time-out text.
  deadline_.cancel();
  socket_.close(ignored);
}

}  // namespace network
}  // namespace vyr
