// One connection of the robot link to one port of one robot, carried by an
// event loop of LinkIo: connect, write and read one framed message, each
// under its own deadline, with completion handlers instead of a blocked
// thread. Failures come as the system errors the blocking client raises
// (link_texts.h): a time-out carries operation_aborted, and a failed
// connect, write or read leaves the connection closed, so a half-read
// message is never continued.
//
// Every operation and the handler it calls run on the connection's loop;
// callers on other threads post to it. One operation at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "robot_protocol.h"

namespace vyr {
namespace network {

class link_connection : public std::enable_shared_from_this<link_connection> {
 public:
  using Timeout = std::chrono::milliseconds;
  // `failure` is null when the operation succeeded.
  using Done = std::function<void(const boost::system::system_error* failure)>;
  // The body is the connection's own buffer, good until the handler
  // returns (its capacity is kept for the next message).
  using FrameDone = std::function<void(const boost::system::system_error* failure, const std::string& body)>;

  explicit link_connection(boost::asio::io_context& loop);
  ~link_connection();
  link_connection(const link_connection&) = delete;
  link_connection& operator=(const link_connection&) = delete;

  boost::asio::io_context& loop() { return loop_; }

  // Connects to a dotted IPv4 address; a bad address fails at once.
  void connect(const std::string& address, uint16_t port, Timeout timeout, Done done);
  // Sends all of `bytes`.
  void write(std::string bytes, Timeout timeout, Done done);
  // Reads one message: the header, then a body of at most `maxBody` bytes,
  // each under its own deadline. A longer announced body closes the
  // connection and fails with kFrameTooLong (message_size) before anything
  // is allocated for it.
  void readFrame(uint32_t maxBody, Timeout timeout, FrameDone done);
  // Shuts down and closes the socket with the line the blocking client
  // writes; nothing when it is not open. Never raises.
  void close();
  // Ends the operation in progress (its handler sees operation_aborted)
  // and closes the socket without a line.
  void abort();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // What the deadline and the operation of one step tell each other.
  struct Step {
    bool done = false;
    bool expired = false;
  };
  template <typename Start, typename Finish>
  void withDeadline(Timeout timeout, Start start, Finish finish);
  void readBody(uint32_t length, Timeout timeout, FrameDone done);
  // Closes after a failed transfer and hands the error to `done`.
  boost::system::system_error transferFailure(const boost::system::error_code& code, bool expired,
                                              const char* timeoutText, const char* errorText);

  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::array<uint8_t, ProtocolHeader::kSize> head_{};
  std::string body_;
};

}  // namespace network
}  // namespace vyr
