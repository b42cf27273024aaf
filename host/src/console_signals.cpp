// Termination signals handled on a waiting thread (see console_signals.h).
#include "console_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "crash/crash_report.h"
#include "exit_routine.h"
#include "host_log.h"

namespace qlm {
namespace host {

namespace {

// Turns termination signals into the work of one ordinary thread. The handler passes the signal
// number through gFirstSignal and a wake-up through gSignalPosted; the detached thread takes both
// and ends the process through exitQLM. installTerminationHandlers has to run before
// startSignalThread, because it initialises the semaphore the thread waits on.
constexpr int kTerminationSignals[] = {SIGINT, SIGHUP, SIGTERM};

static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal handler needs a lock-free int");
// Posted by the handler for every signal; waited on by the signal thread.
sem_t gSignalPosted;
// The first termination signal received (0: none yet); set by the handler.
std::atomic<int> gFirstSignal{0};

void onBrokenPipe(int) {}

void onTerminationSignal(int signal) {
  // sem_post may change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  int none = 0;
  // Stores only while the value is still 0: SIGINT followed by SIGTERM leaves SIGINT.
  gFirstSignal.compare_exchange_strong(none, signal);
  sem_post(&gSignalPosted);
  errno = savedErrno;
}

void waitForSignals() {
  crash::prepareThread();
  for (;;) {
    if (sem_wait(&gSignalPosted) != 0) continue;  // EINTR
    try {
      const char* line = terminationLine(gFirstSignal.load());
      if (*line) QLM_HOST_TEXT(info, "ConsoleHandler", std::string(line));
    } catch (...) {
    }
    // Outside the try block, so a failed log line cannot prevent the exit.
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

void installTerminationHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // Must precede the sigaction calls, since a signal can arrive as soon as the first handler is in
  // place.
  sem_init(&gSignalPosted, 0, 0);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminationSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int signal : kTerminationSignals) sigaction(signal, &action, nullptr);
}

void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = onBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void startSignalThread() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread(waitForSignals).detach();
}

}  // namespace host
}  // namespace qlm
