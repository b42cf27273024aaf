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
    const auto memory = qlm::utils::machine::readMemory();
    QLM_HOST_TEXT(info, kFn, "Used system memory: " + gigabytes(memory.usedKB()) + " GB");
    QLM_HOST_TEXT(info, kFn, "Free system memory: " + gigabytes(memory.availableKB) + " GB");
    for (const std::string& line : processMemoryLines(memory)) QLM_HOST_TEXT(info, kFn, line);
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
