// A program that crashes on purpose with the host's crash report installed:
//   crash_child <segv|abort|overflow|fpe|thread> <report dir> [log.cfg]
// "thread" crashes on a second thread while a third one logs without pause.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "crash/crash_report.h"
#include "utils/logger/logger.h"

void crashBySegv();

namespace {

volatile int gDepthLimit = 1 << 30;
volatile int* gNull = nullptr;
volatile int gZero = 0;

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[2048];
  frame[0] = static_cast<char>(depth);
  if (depth > gDepthLimit) return frame[0];
  return recurse(depth + 1) + frame[depth % 2048 == 0 ? 0 : 0];
}

}  // namespace

// Not static: with -rdynamic its name appears in the report's stack.
__attribute__((noinline)) void crashBySegv() { *gNull = 42; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // No core files from the tests.
  struct rlimit none {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  const std::string mode = argv[1];
  qlm::host::crash::install();
  qlm::host::crash::setReportDir(argv[2]);

  if (mode == "segv") crashBySegv();
  if (mode == "abort") std::abort();
  if (mode == "overflow") return recurse(0);
  if (mode == "fpe") return 10 / gZero;
  if (mode == "thread") {
    if (argc > 3) qlm::Logger::initFromConfig(argv[3]);
    std::atomic<bool> logging{false};
    std::thread logger([&logging] {
      for (long i = 0;; ++i) {
        QLM_LOG_TEXT(info, "tick " + std::to_string(i));
        logging = true;
      }
    });
    while (!logging) std::this_thread::yield();
    std::thread plugin([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      crashBySegv();
    });
    plugin.join();
    logger.join();
  }
  return 3;
}
