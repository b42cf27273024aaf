// One master's connection to the Modbus slave (see slave_connection.h).
#include "slave_connection.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <utility>

#include "utils/logger/logger.h"

namespace asio = boost::asio;

namespace {

// Runs one step of the handler; what it throws is logged and the
// connection goes on.
template <typename Step>
void guarded(const char* what, const Step& step) {
  // An exception that left this function would unwind through the io_context's run, and the caller
  // would not get to queue the next read, so the connection would stall.
  try {
    step();
  } catch (const std::exception& e) {
    QLM_LOG(error, "ModbusSlave", what, e.what());
  } catch (...) {
    QLM_LOG(error, "ModbusSlave", what, "unknown exception");
  }
}

}  // namespace

SlaveConnection::SlaveConnection(asio::ip::tcp::socket socket, size_t slot, Handler& handler)
    : socket_(std::move(socket)), slot_(slot), handler_(handler) {
  // The peer may already be gone by now, so the error-code overload is used and the name falls
  // back to "?" instead of throwing.
  boost::system::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

void SlaveConnection::start() { readHead(); }

void SlaveConnection::readHead() {
  // The handler holds a shared pointer to the connection, which keeps it alive while the read is
  // pending. The object must therefore already be owned by a shared_ptr when start() is called.
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(frame_.data(), kHeadBytes),
                   [this, self](const boost::system::error_code& ec, size_t) {
                     if (ec) return close(ec == asio::error::eof ? "closed by the peer" : ec.message());
                     // High byte first: 0x01 0x2C gives 300, which is refused below before
                     // anything is read into the frame buffer.
                     const size_t length = (size_t{frame_[4]} << 8) | frame_[5];
                     if (length < kMinLength || length > kMaxLength) {
                       return close("a request length of " + std::to_string(length) + " is outside 2-254");
                     }
                     readBody(length);
                   });
}

void SlaveConnection::readBody(size_t length) {
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(frame_.data() + kHeadBytes, length),
                   [this, self, length](const boost::system::error_code& ec, size_t) {
                     if (ec) return close(ec == asio::error::eof ? "closed by the peer" : ec.message());
                     const unsigned protocol = (unsigned{frame_[2]} << 8) | frame_[3];
                     // Checked only after the body has been read, so the stream stands at the next
                     // head when the request is dropped.
                     if (protocol != 0) {
                       QLM_LOG(warning, "ModbusSlave", "ProtocolId", peer_, protocol, "request dropped");
                       return readHead();
                     }
                     // Stays empty if the handler throws; sendReply then goes straight to the next
                     // read.
                     Reply reply;
                     guarded("request", [&] { reply = handler_.handleRequest(frame_.data(), kHeadBytes + length); });
                     sendReply(std::move(reply));
                   });
}

void SlaveConnection::sendReply(Reply reply) {
  if (reply.bytes.empty()) return readHead();
  // The bytes must outlive the asynchronous write, so they move into a member. One buffer is
  // enough because the next request is read only after this write.
  reply_ = std::move(reply.bytes);
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(reply_),
                    [this, self, after = std::move(reply.afterSend)](const boost::system::error_code& ec, size_t) {
                      if (ec) return close(ec.message());
                      if (after) guarded("after reply", after);
                      readHead();
                    });
}

void SlaveConnection::close(const std::string& why) {
  // Later calls return here, so the slot is released once per connection.
  if (!socket_.is_open()) return;
  QLM_LOG(info, "ModbusSlave", "ClientClosed", peer_, why);
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  handler_.connectionClosed(slot_);
}
