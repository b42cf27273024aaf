// The robot link's I/O threads.
#include "link_io.h"

#include <algorithm>
#include <exception>
#include <string>

#include "utils/logger/logger.h"

namespace vyr {

namespace {
// Enough loops for a thousand robots pushing ten times a second, few
// enough that a large fleet does not bring a thread per robot.
constexpr size_t kMaxLoops = 4;

thread_local bool onLoop = false;
}  // namespace

LinkIo& LinkIo::instance() {
  // Never destroyed: handlers of the last records may still run while the
  // process ends.
  static LinkIo* io = new LinkIo(std::max<size_t>(2, std::min<size_t>(kMaxLoops, std::thread::hardware_concurrency() / 2)));
  return *io;
}

LinkIo::LinkIo(size_t loops) {
  for (size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard = std::make_unique<Guard>(loop->context.get_executor());
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([this, l] { run(l->context); });
    l->thread.detach();
  }
}

boost::asio::io_context& LinkIo::next() { return loops_[turn_++ % loops_.size()]->context; }

bool LinkIo::onLoopThread() const { return onLoop; }

void LinkIo::run(boost::asio::io_context& loop) {
  onLoop = true;
  // A handler that lets something escape is logged and the loop goes on.
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      try {
        QLM_LOG(error, "link loop", std::string(e.what()));
      } catch (...) {
      }
    } catch (...) {
      try {
        QLM_LOG(error, "link loop", std::string("unknown exception"));
      } catch (...) {
      }
    }
  }
}

}  // namespace vyr
