// A scripted TCP peer for tests of the device links: it listens on
// 127.0.0.1 (port chosen by the system), takes the next connection and
// carries out a script of steps on a thread of its own. A step reads one
// request frame (its head, then the length the head announces) and/or
// sends byte chunks exactly as given, and may then close the connection.
// Requests are recorded in order, so a test sees the bytes its client sent.
//
// The framing chooses the request head: a Modbus TCP head (6 bytes, 16-bit
// length in bytes 4-5) or a lift-controller head (8 bytes, 32-bit length in
// bytes 4-7).
//
// Instead of a script, answerEach() answers every request of every
// connection, one connection after another, with what a responder returns:
// a fake controller that a client may reconnect to.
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

  enum class Framing { Modbus, LiftController };
  // Chooses the answer to one request (its `readRequest` is not used).
  using Responder = std::function<Step(const Bytes& request)>;

  explicit RawPeer(Framing framing = Framing::Modbus);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t port() const { return port_; }

  // Serves the next connection with `steps`. After the last step an open
  // connection is kept until the client closes it or the peer stops.
  void serve(std::vector<Step> steps);
  // Serves connection after connection until stop(), answering each request
  // with the responder's step; the responder runs on the peer's thread.
  void answerEach(Responder responder);
  // Ends the script and closes the connection and the thread.
  void stop();
  // Before every chunk but the first of a step the peer waits (with a
  // deadline) until `gate` holds.
  void setChunkGate(std::function<bool()> gate);

  std::vector<Bytes> requests() const;
  bool done() const { return done_.load(); }                   // every step carried out
  bool clientClosed() const { return clientClosed_.load(); }   // EOF seen after the steps
  size_t connections() const { return connections_.load(); }   // accepted so far

 private:
  void start(std::function<void()> body);
  void run(std::vector<Step> steps);
  void answer(const Responder& responder);
  // Accepts the next connection; -1 when stopped.
  int acceptNext();
  // Reads one request frame and records it; false when the peer is stopped
  // or the client closed.
  bool readRequest(int fd, Bytes& request);
  // Sends the step's chunks; true when it then closed `fd`.
  bool carryOut(int fd, const Step& step);
  bool readExact(int fd, uint8_t* data, size_t size);
  bool waitReadable(int fd);

  Framing framing_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // stop() writes to wake_[1]
  uint16_t port_ = 0;
  std::thread thread_;
  std::function<bool()> gate_;  // set before serve()
  std::atomic<bool> done_{false};
  std::atomic<bool> clientClosed_{false};
  std::atomic<size_t> connections_{0};

  mutable std::mutex mutex_;  // guards requests_
  std::vector<Bytes> requests_;
};

}  // namespace device_test
