// The host's exit routine (see exit_routine.h).
#include "exit_routine.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "core/params_server.h"
#include "host_texts.h"
#include "system_figures.h"
#include "host_log.h"

namespace qlm {
namespace host {

namespace {
std::atomic<bool> gExiting{false};
}  // namespace

void exitQLM(int code) {
  if (gExiting.exchange(true)) {
    // The first caller ends the process; nothing else may run the steps.
    for (;;) pause();
  }
  try {
    qlm::ParamsServer::Instance()->close();
  } catch (...) {
  }
  // The protocol-buffer library is not shut down here: plug-in threads may
  // still hold messages, and the process ends right after.
  try {
    const char* kFn = "exitQLM";
    QLM_HOST_TEXT(info, kFn, "Quelmar version: " + versionText());
    QLM_HOST_TEXT(info, kFn, "Used system memory: " + formatNumber(usedSystemMemoryKB() / 1024 / 1024) + " GB");
    QLM_HOST_TEXT(info, kFn, "Free system memory: " + formatNumber(freeSystemMemoryKB() / 1024 / 1024) + " GB");
    QLM_HOST_TEXT(info, kFn, "Quelmar physical memory usage: " + formatNumber(processPhysicalMemoryKB() / 1024) + " MB");
    QLM_HOST_TEXT(info, kFn, "Quelmar virtual memory usage: " + formatNumber(processVirtualMemoryKB() / 1024) + " MB");
    QLM_HOST_TEXT(info, kFn,
                  "Quelmar Max physical memory usage: " + formatNumber(processMaxPhysicalMemoryKB() / 1024) + " MB");
    QLM_HOST_TEXT(info, kFn,
                  "Quelmar Max virtual memory usage: " + formatNumber(processMaxVirtualMemoryKB() / 1024) + " MB");
    qlm::Logger::destroy();
  } catch (...) {
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace host
}  // namespace qlm
