// Crash report writer (see crash_report.h). Everything from crashHandler
// down runs inside a signal handler: no allocation, no stdio, no locks, no
// logging; only open/read/write/close/mkdir, clock_gettime, backtrace on a
// library loaded in advance, the prepared static texts, the signal-safe
// writer, the register dump and the machine's memory figures.
#include "crash/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "crash/register_dump.h"
#include "crash/signal_safe_writer.h"
#include "utils/machine.h"
#include "utils/version.h"

namespace qlm {
namespace host {
namespace crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kPathMax = 1024;
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr int kMaxFrames = 128;

// Prepared before any crash; read by the handler.
char gReportDir[2][kPathMax];          // double buffer, see setReportDir
std::atomic<int> gReportDirIndex{-1};  // the buffer in force, -1: none
char gExeName[256] = "qlm";
char gProcessor[256] = "<unknown>";
char gOsText[512] = "<unknown>";
char gVersion[64] = "";
long gCpuCount = 0;
std::atomic<long> gGmtOffset{0};  // seconds east of UTC at install time

// Handler state: 0 no crash yet, 1 a report is being written.
std::atomic<int> gCrashState{0};
std::atomic<long> gCrashThread{0};

// Static buffers of the handler (a stack overflow leaves little stack).
char gPathBuffer[kPathMax + 300];
void* gFrames[kMaxFrames];
alignas(16) char gMainAltStack[kAltStackBytes];

// Local calendar time of a UTC second count with a fixed offset (no tz
// database access, which is not safe in a handler).
struct LocalTime {
  unsigned year, month, day, hour, minute, second;
};
LocalTime localTimeOf(int64_t utcSeconds) {
  const int64_t t = utcSeconds + gGmtOffset.load();
  int64_t days = t / 86400;
  int64_t rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return LocalTime{static_cast<unsigned>(y), static_cast<unsigned>(m), static_cast<unsigned>(d),
                   static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                   static_cast<unsigned>(rest % 60)};
}

const char* codeText(int signal, int code) {
  if (code == SI_USER) return "sent by kill";
  if (code == SI_TKILL) return "sent by tkill/raise";
  if (code == SI_QUEUE) return "sent by sigqueue";
  switch (signal) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "address not mapped";
      if (code == SEGV_ACCERR) return "invalid permissions for mapped object";
      break;
    case SIGBUS:
      if (code == BUS_ADRALN) return "invalid address alignment";
      if (code == BUS_ADRERR) return "non-existent physical address";
      if (code == BUS_OBJERR) return "object-specific hardware error";
      break;
    case SIGFPE:
      if (code == FPE_INTDIV) return "integer divide by zero";
      if (code == FPE_INTOVF) return "integer overflow";
      if (code == FPE_FLTDIV) return "floating-point divide by zero";
      if (code == FPE_FLTOVF) return "floating-point overflow";
      if (code == FPE_FLTUND) return "floating-point underflow";
      if (code == FPE_FLTRES) return "floating-point inexact result";
      if (code == FPE_FLTINV) return "floating-point invalid operation";
      break;
    case SIGILL:
      if (code == ILL_ILLOPC) return "illegal opcode";
      if (code == ILL_ILLOPN) return "illegal operand";
      if (code == ILL_PRVOPC) return "privileged opcode";
      break;
    default:
      break;
  }
  return "";
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

void writeReport(Writer& w, int signal, const siginfo_t* info, const void* context, int frames) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const LocalTime lt = localTimeOf(now.tv_sec);
  w.text("Date ").dec(lt.day).text(":").dec(lt.month).text(":").dec(lt.year).text(". Time ").dec(lt.hour).text(":")
      .dec(lt.minute).text(" \n");

  const utils::machine::MemoryFigures memory = utils::machine::readMemory();
  w.text("//=====================================================\n");
  w.text("*** Hardware ***\nProcessor: ").text(gProcessor).text("\nNumber Of Processors: ")
      .sdec(gCpuCount).text("\nPhysical Memory: ").dec(memory.totalKB).text(" KB (Available: ")
      .dec(memory.availableKB).text(" KB)\nCommit Charge Limit: ").dec(memory.commitLimitKB).text(" KB\n");
  w.text("\n*** Operation System ***\n").text(gOsText).text("\n");

  w.text("//=====================================================\n*** Quelmar ***\n");
  w.text("Quelmar version: ").text(gVersion).text("\n");
  w.text("Used system memory : ").mb(memory.usedKB() / 1024).text(" GB\n");
  w.text("Free system memory : ").mb(memory.availableKB / 1024).text(" GB\n");
  w.text("Quelmar physical memory usage : ").mb(memory.residentKB).text(" MB\n");
  w.text("Quelmar virtual memory usage  : ").mb(memory.virtualKB).text(" MB\n");
  w.text("Quelmar Max physical memory usage : ").mb(memory.peakResidentKB).text(" MB\n");
  w.text("Quelmar Max virtual memory usage  : ").mb(memory.peakVirtualKB).text(" MB");
  w.text("\n//=====================================================\n");

  w.text("Signal: ").dec(static_cast<uint64_t>(signal)).text(" ").text(signalName(signal)).text(" ")
      .text(signalText(signal));
  if (info) {
    const char* detail = codeText(signal, info->si_code);
    if (*detail) w.text(" (").text(detail).text(")");
  }
  w.text("\n");
  w.text("Thread: ").sdec(static_cast<int64_t>(syscall(SYS_gettid))).text("\n");
  if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)) {
    w.text("Fault address:  ").hex(reinterpret_cast<uint64_t>(info->si_addr), 16).text("\n");
  }
  writeRegisters(w, context);
  w.text("\nCall stack:\n");
  w.flush();
  if (frames > 0) backtrace_symbols_fd(gFrames, frames, w.fd());
  w.text("\n");
  w.flush();
}

// Builds "<dir>/<exe>_[d-m_h-m-s].RPT" in gPathBuffer; false without a dir.
bool reportPath() {
  const int index = gReportDirIndex.load();
  if (index < 0) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const LocalTime lt = localTimeOf(now.tv_sec);
  char* out = gPathBuffer;
  const char* end = gPathBuffer + sizeof(gPathBuffer) - 1;
  auto append = [&out, end](const char* s) {
    while (*s && out < end) *out++ = *s++;
  };
  auto appendNumber = [&append](unsigned value) {
    char digits[24];
    formatUnsigned(value, digits, sizeof digits);
    append(digits);
  };
  append(gReportDir[index]);
  append("/");
  append(gExeName);
  append("_[");
  appendNumber(lt.day);
  append("-");
  appendNumber(lt.month);
  append("_");
  appendNumber(lt.hour);
  append("-");
  appendNumber(lt.minute);
  append("-");
  appendNumber(lt.second);
  append("].RPT");
  *out = '\0';
  // Only the last level is created; an existing folder is fine.
  if (::mkdir(gReportDir[index], 0755) != 0 && errno != EEXIST) return false;
  return true;
}

// Writes the report into the file named by gPathBuffer; false when it
// cannot be opened.
bool writeReportFile(int signal, const siginfo_t* info, const void* context, int frames) {
  const int fd = ::open(gPathBuffer, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  {
    Writer w(fd);
    writeReport(w, signal, info, context, frames);
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

[[noreturn]] void reraise(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Still alive (the signal was ignored by someone else): end all the same.
  _exit(128 + signal);
}

void crashHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const long self = static_cast<long>(syscall(SYS_gettid));
  int expected = 0;
  if (!gCrashState.compare_exchange_strong(expected, 1)) {
    // The same thread faulting again while it writes: give up the report.
    if (gCrashThread.load() == self) {
      const char kText[] = "Error writing the crash log\n";
      (void)!::write(STDERR_FILENO, kText, sizeof(kText) - 1);
      reraise(signal);
    }
    // Another thread is writing the report and will end the process.
    for (;;) pause();
  }
  gCrashThread.store(self);

  const int frames = backtrace(gFrames, kMaxFrames);
  // The report first: standard error may be a pipe nobody reads any more,
  // and a write to it must neither end the process (SIGPIPE is blocked for
  // this thread) nor come before the report.
  const bool written = reportPath() && writeReportFile(signal, info, context, frames);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  {
    Writer err(STDERR_FILENO);
    err.text("coredump: ").text(signalText(signal)).text("\n");
  }
  if (frames > 0) backtrace_symbols_fd(gFrames, frames, STDERR_FILENO);
  if (written) {
    Writer err(STDERR_FILENO);
    err.text("crash report: ").text(gPathBuffer).text("\n");
  }
  errno = savedErrno;
  reraise(signal);
}

void prepareTexts() {
  const std::string path = utils::machine::programPath();
  if (!path.empty()) copyText(gExeName, sizeof(gExeName), path.substr(path.find_last_of('/') + 1).c_str());
  const std::string processor = utils::machine::processorName();
  if (!processor.empty()) copyText(gProcessor, sizeof(gProcessor), processor.c_str());
  std::string os = utils::machine::osRelease();
  const std::string kernel = utils::machine::kernelText();
  if (!kernel.empty()) os += (os.empty() ? "(" : " (") + kernel + ")";
  if (!os.empty()) copyText(gOsText, sizeof(gOsText), os.c_str());
  gCpuCount = sysconf(_SC_NPROCESSORS_ONLN);
  if (!qlm::getFullVersion(gVersion, sizeof(gVersion))) gVersion[0] = '\0';
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) gGmtOffset.store(local.tm_gmtoff);
}

void installAltStack(void* memory, size_t size) {
  stack_t stack {};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
}

}  // namespace

const char* signalText(int signal) {
  switch (signal) {
    case SIGINT: return "Interactive attention signal.";
    case SIGILL: return "Illegal instruction.";
    case SIGFPE: return "Erroneous arithmetic operation.";
    case SIGSEGV: return "Invalid access to storage.";
    case SIGTERM: return "Termination request.";
    case SIGABRT: return "Abnormal termination.";
    case SIGBUS: return "Access to an undefined portion of a memory object.";
    default: return "";
  }
}

void install() {
  static std::atomic<bool> installed{false};
  prepareTexts();
  if (installed.exchange(true)) return;
  // Load the unwinder now: its first use may allocate, which a handler
  // must not do.
  void* warmUp[4];
  backtrace(warmUp, 4);
  installAltStack(gMainAltStack, sizeof(gMainAltStack));
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

bool setReportDir(const std::string& dir) {
  if (dir.empty() || dir.size() >= kPathMax) return false;
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Write the buffer not in force, then switch: a crash during the switch
  // reads a complete text either way.
  const int next = gReportDirIndex.load() == 0 ? 1 : 0;
  copyText(gReportDir[next], kPathMax, trimmed.c_str());
  gReportDirIndex.store(next);
  return true;
}

void prepareThread() {
  stack_t current {};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  // Kept for the life of the process: the thread may crash at any time.
  installAltStack(memory, kAltStackBytes);
}

}  // namespace crash
}  // namespace host
}  // namespace qlm
