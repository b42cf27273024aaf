// One accepted connection of a TCPServer: cuts the byte stream into frames,
// keeps at most one frame in the handler, and writes queued replies (private
// to the utils library). Every member function but the post* ones runs on
// the server's I/O thread, so the connection's state needs no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/network/tcp_session.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {
namespace detail {

struct ServerState;

class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
 public:
  using Frame = std::shared_ptr<const std::vector<uint8_t>>;

  // `address`: the peer's address, as the server counts its connections.
  TCPConnection(ServerState& state, boost::asio::ip::tcp::socket socket, std::string address);

  // I/O thread.
  void start();
  void close(const char* reason);

  // Any thread: hand work to the I/O thread.
  void postReply(Frame frame, bool keepOpen);
  void postHandlerDone();

  // Any thread: false once the connection has been closed.
  bool isOpen() const { return open_.load(); }
  const ServerState& state() const { return state_; }
  std::shared_ptr<TCPSession> session() const { return session_; }

 private:
  void readSome();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void takeFrame();
  void armFrameTimer();
  void cancelFrameTimer();
  void onFrameTimeout(uint64_t generation, const boost::system::error_code& ec);
  void queueReply(Frame frame, bool keepOpen);
  void dropReplies();
  bool repliesHoldReading() const;
  void writeNext();
  void onWrite(const boost::system::error_code& ec, std::size_t n);
  void armWriteTimer();
  void onWriteTimeout(uint64_t generation, const boost::system::error_code& ec);
  void finishIfDone();

  ServerState& state_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer frameTimer_;
  boost::asio::steady_timer writeTimer_;
  const std::string address_;
  std::shared_ptr<TCPSession> session_;  // set in start(), read-only after

  std::vector<uint8_t> chunk_;    // one read's bytes
  std::vector<uint8_t> pending_;  // received bytes; those from pendingStart_ on are not yet handed over
  std::size_t pendingStart_ = 0;
  std::size_t frameEnd_ = 0;  // end in pending_ of the frame being received, 0 when none
  bool reading_ = false;
  bool busy_ = false;        // a frame is in the handler
  bool peerClosed_ = false;  // the peer sent its end of stream
  bool closed_ = false;
  std::atomic<bool> open_{true};  // closed_ for other threads
  bool timerArmed_ = false;
  uint64_t timerGeneration_ = 0;

  std::deque<Frame> writeQueue_;  // front is being written while writing_
  std::size_t frontWritten_ = 0;  // bytes of the front frame already written
  std::size_t queuedBytes_ = 0;   // this connection's share of the server's queuedReplyBytes
  uint64_t writeGeneration_ = 0;
  bool writing_ = false;
  bool closeAfterReplies_ = false;  // a reply asked to close once written
};

}  // namespace detail
}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
