// Termination signals handled on a waiting thread (see console_signals.h).
#include "console_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "crash/crash_report.h"
#include "exit_routine.h"
#include "host_log.h"

namespace qlm {
namespace host {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

void waitForSignals() {
  crash::prepareThread();
  const sigset_t set = terminationSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    try {
      const char* line = terminationLine(signal);
      if (*line) QLM_HOST_TEXT(info, "ConsoleHandler", std::string(line));
    } catch (...) {
    }
    exitQLM();
  }
}

}  // namespace

const char* terminationLine(int signal) {
  switch (signal) {
    case SIGINT: return "ctrl+c received, exit process...";
    case SIGHUP: return "close received, exit process...";
    case SIGTERM: return "shutdown! exit process...";
    default: return "";
  }
}

void blockTerminationSignals() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalThread() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread(waitForSignals).detach();
}

}  // namespace host
}  // namespace qlm
