// SlaveConnection: one master's TCP connection to the Modbus slave, on the
// slave's io_context (its run thread). It frames the byte stream by the
// Modbus TCP header: six bytes (transaction, protocol identifier, length),
// then `length` bytes (unit identifier and request). A request may arrive
// in pieces or several to a segment; each is handed over whole, one after
// the other, and the next is read only when the reply has been sent.
//
//  - a length outside 2 to 254 closes the connection (nothing is allocated
//    for it: the frame buffer has the 260 bytes of the largest frame);
//  - a request whose protocol identifier is not 0 is dropped unanswered and
//    the connection goes on;
//  - a read or write error or the peer's close ends the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

class SlaveConnection : public std::enable_shared_from_this<SlaveConnection> {
 public:
  static constexpr size_t kHeadBytes = 6;
  static constexpr size_t kMinLength = 2;    // unit identifier and function code
  static constexpr size_t kMaxLength = 254;  // a frame of 260 bytes
  static constexpr size_t kMaxFrameBytes = kHeadBytes + kMaxLength;

  // The answer to one request: the reply frame (empty: none) and what runs
  // once it has been sent.
  struct Reply {
    std::vector<uint8_t> bytes;
    std::function<void()> afterSend;
  };
  // What the connection hands its requests to. Both run on the run thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // Answers one whole request frame (head included).
    virtual Reply handleRequest(const uint8_t* frame, size_t size) = 0;
    // The connection in `slot` has ended.
    virtual void connectionClosed(size_t slot) = 0;
  };

  SlaveConnection(boost::asio::ip::tcp::socket socket, size_t slot, Handler& handler);
  // Starts reading requests.
  void start();

 private:
  void readHead();
  void readBody(size_t length);
  void sendReply(Reply reply);
  void close(const std::string& why);

  boost::asio::ip::tcp::socket socket_;
  const size_t slot_;
  Handler& handler_;
  std::string peer_;  // "ip:port", for log lines
  std::array<uint8_t, kMaxFrameBytes> frame_{};
  std::vector<uint8_t> reply_;
};
