// A scripted TCP peer for tests of the device links: it listens on
// 127.0.0.1 (port chosen by the system), takes the next connection and
// carries out a script of steps on a thread of its own. A step reads one
// request frame (the 6-byte head, then the length it announces) and/or
// sends byte chunks exactly as given, and may then close the connection.
// Requests are recorded in order, so a test sees the bytes its client sent.
//
// Chunks of one step are sent one by one. A chunk gate (for example "the
// client has read everything sent so far") makes sure the client sees them
// in separate reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace device_test {

class RawPeer {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Step {
    bool readRequest = true;    // first read one request frame
    std::vector<Bytes> chunks;  // then send these, in order
    bool close = false;         // then close the connection
  };

  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t port() const { return port_; }

  // Serves the next connection with `steps`. After the last step an open
  // connection is kept until the client closes it or the peer stops.
  void serve(std::vector<Step> steps);
  // Ends the script and closes the connection and the thread.
  void stop();
  // Before every chunk but the first of a step the peer waits (with a
  // deadline) until `gate` holds.
  void setChunkGate(std::function<bool()> gate);

  std::vector<Bytes> requests() const;
  bool done() const { return done_.load(); }                   // every step carried out
  bool clientClosed() const { return clientClosed_.load(); }   // EOF seen after the steps

 private:
  void run(std::vector<Step> steps);
  bool readExact(int fd, uint8_t* data, size_t size);
  bool waitReadable(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // stop() writes to wake_[1]
  uint16_t port_ = 0;
  std::thread thread_;
  std::function<bool()> gate_;  // set before serve()
  std::atomic<bool> done_{false};
  std::atomic<bool> clientClosed_{false};

  mutable std::mutex mutex_;  // guards requests_
  std::vector<Bytes> requests_;
};

}  // namespace device_test
