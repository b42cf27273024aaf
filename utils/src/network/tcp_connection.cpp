// One accepted connection of a framed TCP server.
#include "tcp_connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "server_state.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {
namespace detail {

namespace {
// A read takes at most one chunk: 4 KiB at first, doubled each time a read
// fills it, up to 64 KiB; back to 4 KiB between frames.
constexpr std::size_t kFirstReadChunk = 4 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Replies leave in pieces of at most this, each within the write time-out.
constexpr std::size_t kWritePiece = 1024 * 1024;
}  // namespace

TCPConnection::TCPConnection(ServerState& state, boost::asio::ip::tcp::socket socket, std::string address)
    : state_(state),
      socket_(std::move(socket)),
      frameTimer_(state.io),
      writeTimer_(state.io),
      address_(std::move(address)),
      chunk_(kFirstReadChunk) {}

void TCPConnection::start() {
  boost::system::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  const uint16_t port = ec ? 0 : remote.port();
  session_ = std::make_shared<TCPSession>(address_, port, weak_from_this());
  QLM_LOG(debug, "TCPServer", "accepted", state_.port.load(), session_->peer());
  readSome();
}

void TCPConnection::close(const char* reason) {
  if (closed_) return;
  closed_ = true;
  open_ = false;
  cancelFrameTimer();
  ++writeGeneration_;
  writeTimer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  dropReplies();
  pending_.clear();
  pending_.shrink_to_fit();
  pendingStart_ = 0;
  chunk_ = std::vector<uint8_t>();
  QLM_LOG(debug, "TCPServer", "closed", state_.port.load(), session_ ? session_->peer() : std::string(), reason);
  state_.forget(shared_from_this(), address_);
}

void TCPConnection::dropReplies() {
  state_.queuedReplyBytes -= queuedBytes_;
  queuedBytes_ = 0;
  writeQueue_.clear();
  frontWritten_ = 0;
}

// A peer that has not taken its replies yet is not served more requests.
bool TCPConnection::repliesHoldReading() const { return queuedBytes_ > TCPServer::kReadOnBelowBytes; }

void TCPConnection::readSome() {
  if (closed_ || reading_ || busy_ || repliesHoldReading()) return;
  if (peerClosed_) {
    finishIfDone();
    return;
  }
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(chunk_), [self](const boost::system::error_code& ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

void TCPConnection::onRead(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec == boost::asio::error::eof) {
    // The peer will send nothing more; a frame it left unfinished is dropped,
    // replies still owed are written first.
    peerClosed_ = true;
    cancelFrameTimer();
    finishIfDone();
    return;
  }
  if (ec) {
    close(ec.message().c_str());
    return;
  }
  // Frames already handed over are dropped once per read, not once per
  // frame, so a burst of small frames costs no repeated moves.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
  frameEnd_ -= std::min(frameEnd_, pendingStart_);
  pendingStart_ = 0;
  const std::size_t needed = pending_.size() + n;
  if (needed > pending_.capacity()) {
    // Grows by half with what arrives, and never past the end of the frame
    // being received: a large body is not held in a buffer twice its size.
    std::size_t grown = std::max(needed, pending_.capacity() + pending_.capacity() / 2);
    if (frameEnd_ >= needed) grown = std::min(grown, frameEnd_);
    pending_.reserve(grown);
  }
  pending_.insert(pending_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == chunk_.size() && chunk_.size() < kReadChunk) chunk_.resize(chunk_.size() * 2);
  takeFrame();
}

// Hands the next complete frame to the handler, or reads on.
void TCPConnection::takeFrame() {
  if (closed_ || busy_ || repliesHoldReading()) return;
  const std::size_t available = pending_.size() - pendingStart_;
  if (available >= ProtocolHeader::kSize) {
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_);
    const ProtocolHeader header = ProtocolHeader::decode(&*begin);
    const uint32_t limit = state_.maxBodyLength.load();
    if (header.length > limit) {
      QLM_LOG(warning, "TCPServer", "body length above limit, connection closed", state_.port.load(),
              session_->peer(), header.length, limit);
      close("body length above limit");
      return;
    }
    const std::size_t total = ProtocolHeader::kSize + header.length;
    frameEnd_ = pendingStart_ + total;
    if (available >= total) {
      std::vector<uint8_t> body;
      if (pendingStart_ == 0 && pending_.size() == total && total > kReadChunk) {
        // A large frame that is all the buffer holds is handed over without
        // a copy.
        body = std::move(pending_);
        body.erase(body.begin(), body.begin() + ProtocolHeader::kSize);
        pending_ = std::vector<uint8_t>();
      } else {
        body.assign(begin + ProtocolHeader::kSize, begin + static_cast<std::ptrdiff_t>(total));
        pendingStart_ += total;
      }
      frameEnd_ = 0;
      busy_ = true;
      cancelFrameTimer();
      state_.dispatch(shared_from_this(), header, std::move(body));
      return;
    }
  }
  if (pendingStart_ == pending_.size()) {
    cancelFrameTimer();
    // Between frames: a buffer grown by a large body is given back.
    pending_.clear();
    pendingStart_ = 0;
    if (pending_.capacity() > 4 * kReadChunk) pending_.shrink_to_fit();
    if (chunk_.size() > kFirstReadChunk) {
      chunk_.resize(kFirstReadChunk);
      chunk_.shrink_to_fit();
    }
  } else {
    armFrameTimer();
  }
  readSome();
}

void TCPConnection::armFrameTimer() {
  if (timerArmed_) return;
  timerArmed_ = true;
  const uint64_t generation = ++timerGeneration_;
  frameTimer_.expires_after(std::chrono::milliseconds(state_.frameTimeoutMs.load()));
  auto self = shared_from_this();
  frameTimer_.async_wait(
      [self, generation](const boost::system::error_code& ec) { self->onFrameTimeout(generation, ec); });
}

void TCPConnection::cancelFrameTimer() {
  if (!timerArmed_) return;
  timerArmed_ = false;
  ++timerGeneration_;
  frameTimer_.cancel();
}

void TCPConnection::onFrameTimeout(uint64_t generation, const boost::system::error_code& ec) {
  if (ec || closed_ || generation != timerGeneration_) return;
  timerArmed_ = false;
  QLM_LOG(warning, "TCPServer", "frame not completed in time, connection closed", state_.port.load(),
          session_->peer(), pending_.size() - pendingStart_, state_.frameTimeoutMs.load());
  close("frame not completed in time");
}

void TCPConnection::postReply(Frame frame, bool keepOpen) {
  auto self = shared_from_this();
  boost::asio::post(state_.io, [self, frame = std::move(frame), keepOpen]() mutable {
    self->queueReply(std::move(frame), keepOpen);
  });
}

void TCPConnection::postHandlerDone() {
  auto self = shared_from_this();
  boost::asio::post(state_.io, [self] {
    self->busy_ = false;
    self->takeFrame();
    self->finishIfDone();
  });
}

void TCPConnection::queueReply(Frame frame, bool keepOpen) {
  if (closed_ || closeAfterReplies_) {
    QLM_LOG(debug, "TCPServer", "reply dropped, connection closed", state_.port.load(),
            session_ ? session_->peer() : std::string());
    return;
  }
  if (!writeQueue_.empty() && (queuedBytes_ + frame->size() > TCPServer::kMaxQueuedReplyBytes ||
                               state_.queuedReplyBytes + frame->size() > TCPServer::kMaxServerQueuedBytes)) {
    QLM_LOG(warning, "TCPServer", "peer does not read its replies, connection closed", state_.port.load(),
            session_->peer(), queuedBytes_, frame->size(), state_.queuedReplyBytes);
    close("reply queue full");
    return;
  }
  queuedBytes_ += frame->size();
  state_.queuedReplyBytes += frame->size();
  writeQueue_.push_back(std::move(frame));
  if (!keepOpen) closeAfterReplies_ = true;
  writeNext();
}

void TCPConnection::writeNext() {
  if (closed_ || writing_ || writeQueue_.empty()) return;
  writing_ = true;
  auto self = shared_from_this();
  const Frame& front = writeQueue_.front();
  const std::size_t piece = std::min(kWritePiece, front->size() - frontWritten_);
  armWriteTimer();
  boost::asio::async_write(socket_, boost::asio::buffer(front->data() + frontWritten_, piece),
                           [self](const boost::system::error_code& ec, std::size_t n) { self->onWrite(ec, n); });
}

void TCPConnection::armWriteTimer() {
  const uint64_t generation = ++writeGeneration_;
  writeTimer_.expires_after(std::chrono::milliseconds(state_.writeTimeoutMs.load()));
  auto self = shared_from_this();
  writeTimer_.async_wait(
      [self, generation](const boost::system::error_code& ec) { self->onWriteTimeout(generation, ec); });
}

void TCPConnection::onWriteTimeout(uint64_t generation, const boost::system::error_code& ec) {
  if (ec || closed_ || !writing_ || generation != writeGeneration_) return;
  QLM_LOG(warning, "TCPServer", "peer does not take its reply, connection closed", state_.port.load(),
          session_->peer(), queuedBytes_, state_.writeTimeoutMs.load());
  close("reply not taken in time");
}

void TCPConnection::onWrite(const boost::system::error_code& ec, std::size_t n) {
  writing_ = false;
  ++writeGeneration_;
  writeTimer_.cancel();
  if (closed_) return;
  if (ec) {
    close(ec.message().c_str());
    return;
  }
  frontWritten_ += n;
  const std::size_t frontSize = writeQueue_.front()->size();
  if (frontWritten_ < frontSize) {
    writeNext();
    return;
  }
  frontWritten_ = 0;
  queuedBytes_ -= frontSize;
  state_.queuedReplyBytes -= frontSize;
  writeQueue_.pop_front();
  if (!writeQueue_.empty()) {
    writeNext();
    return;
  }
  if (closeAfterReplies_) {
    close("closed after reply");
    return;
  }
  // Requests held back while replies waited are taken now.
  takeFrame();
  finishIfDone();
}

// After the peer's end of stream: closes once nothing is owed any more.
void TCPConnection::finishIfDone() {
  if (closed_ || !peerClosed_ || busy_ || writing_ || !writeQueue_.empty()) return;
  close("peer closed");
}

}  // namespace detail
}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
