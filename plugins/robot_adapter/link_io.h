// The robot link's I/O threads: a small fixed set of event loops that carry
// every connection to every robot (push streams and request ports) and the
// command queues' timers. Each robot is given one loop for all its
// connections, so its handlers never run at the same time as each other; a
// robot that stalls or floods costs only the handlers of its own sockets.
//
// The set is process-wide, started on first use and never stopped: records
// of robots come and go, the loops stay. Nothing may block on a loop thread
// (no wait for another loop's work, no sleep), and every handler catches
// what it raises.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vyr {

class LinkIo {
 public:
  // The process's loops (started on the first call).
  static LinkIo& instance();

  // The loop for the next robot or queue, in turn.
  boost::asio::io_context& next();
  // True on one of the loop threads.
  bool onLoopThread() const;
  // The number of loops (threads).
  size_t size() const { return loops_.size(); }

 private:
  explicit LinkIo(size_t loops);
  void run(boost::asio::io_context& loop);

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Loop {
    boost::asio::io_context context{1};
    std::unique_ptr<Guard> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> turn_{0};
};

}  // namespace vyr
