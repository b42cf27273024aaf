// The heartbeat (see heartbeat.h) and the device manager's loop that runs it.
#include "heartbeat.h"

#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "chasis/info.h"
#include "crash/crash_report.h"
#include "device_manager.h"
#include "host_log.h"
#include "host_texts.h"
#include "utils/error_codes.h"
#include "utils/log_backup.h"
#include "utils/sys_monitor.h"

namespace qlm {
namespace host {

namespace {
// Runs an endless loop on the calling thread that waits, samples the processor load and writes one
// block of debug lines. runScript hands the sample to writeHeartbeat, which copies the error
// tables and reads the memory figures itself. codeListTextOf reduces each table to codes and
// times, and codeListText turns those into JSON.
const char kFn[] = "NDeviceManager::runScript";
constexpr auto kInterval = std::chrono::milliseconds(6000);
}  // namespace

std::string codeListText(const std::map<uint16_t, std::chrono::system_clock::time_point>& codes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : codes) {
    nlohmann::json item = nlohmann::json::object();
    // One object per code keeps the map's numeric order; as keys of a single object, 1000 would
    // sort before 200 as text. An empty map gives [].
    item[std::to_string(entry.first)] = formatTimePoint(entry.second);
    list.push_back(std::move(item));
  }
  return list.dump();
}

void writeHeartbeat(const utils::machine::CpuUsage& cpu) {
  auto* table = qlm::ErrorCodes::Instance();
  // The tables are copied before any line is written, so the count and the list logged for one
  // table agree even if codes are raised meanwhile.
  const auto fatals = table->fatals();
  const auto errors = table->errors();
  const auto warnings = table->warnings();
  const auto notices = table->notices();
  QLM_HOST_TEXT(debug, kFn, "~^~^~^~ Quelmar Heartbeat ~^~^~^~");
  QLM_HOST_TEXT(debug, kFn, "Quelmar version: " + versionText());
  const auto memory = qlm::utils::machine::readMemory();
  QLM_HOST_TEXT(debug, kFn, "Used system memory: " + megabytes(memory.usedKB()) + " MB");
  QLM_HOST_TEXT(debug, kFn, "Free system memory: " + megabytes(memory.availableKB) + " MB");
  for (const std::string& line : processMemoryLines(memory)) QLM_HOST_TEXT(debug, kFn, line);
  QLM_HOST_TEXT(debug, kFn, "Quelmar CPU usage: " + formatNumber(cpu.process) + "%");
  QLM_HOST_TEXT(debug, kFn, "System CPU usage: " + formatNumber(cpu.system) + "%");
  QLM_HOST_TEXT(debug, kFn, "FatalNum: " + std::to_string(fatals.size()));
  QLM_HOST_TEXT(debug, kFn, "Fatals: " + codeListTextOf(fatals));
  QLM_HOST_TEXT(debug, kFn, "ErrorNum: " + std::to_string(errors.size()));
  QLM_HOST_TEXT(debug, kFn, "Errors: " + codeListTextOf(errors));
  QLM_HOST_TEXT(debug, kFn, "WarningNum: " + std::to_string(warnings.size()));
  QLM_HOST_TEXT(debug, kFn, "Warnings: " + codeListTextOf(warnings));
  QLM_HOST_TEXT(debug, kFn, "NoticeNum: " + std::to_string(notices.size()));
  QLM_HOST_TEXT(debug, kFn, "Notices: " + codeListTextOf(notices));
  // Has its own try block so that a bad record costs one line and the closing line is still
  // written.
  try {
    const nlohmann::json info = qlm::chasis::Info::Instance()->getJson();
    // The strict handler makes dump throw on invalid UTF-8, which the catch below logs.
    QLM_HOST_TEXT(debug, kFn, "Chassis Info: " + info.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const std::exception& e) {
    QLM_HOST_TEXT(error, kFn, std::string("Log Chassis info error: ") + e.what());
  }
  QLM_HOST_TEXT(debug, kFn, "~^~^~^~ ----------------- ~^~^~^~");
}

void NDeviceManager::runScript() {
  crash::prepareThread();
  qlm::utils::log::backup::start_backup();
  qlm::utils::system::SysMonitor::start_monitor();
  for (;;) {
    // Waiting comes first, so the first block appears after 6 seconds. The period is 6 seconds
    // plus the time a pass takes.
    std::this_thread::sleep_for(kInterval);
    // Caught per pass: an exception loses the rest of that block, and the loop goes on.
    try {
      writeHeartbeat(qlm::utils::machine::sampleCpuUsage());
    } catch (const std::exception& e) {
      QLM_HOST_TEXT(error, kFn, std::string("heartbeat failed: ") + e.what());
    } catch (...) {
      QLM_HOST_TEXT(error, kFn, "heartbeat failed");
    }
  }
}

}  // namespace host
}  // namespace qlm
