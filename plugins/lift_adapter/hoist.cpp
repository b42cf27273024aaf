// The hoist driver, its status reading and its run sequence (see hoist.h).
#include "hoist.h"

#include <charconv>
#include <utility>

#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_LiftsStatus;

namespace {

// Reads a hoist's status registers into Info and carries out queued runs that write a target and
// wait for the hoist's answer. A run takes the car and run-end bits from Info, which Hoist_GetInfo
// refreshes, so it advances only while the status is being read alongside. Both sides lock
// hoist.mutex for their exchanges and release it for the waits, which all go through runStep.
// Retirement has its own mutex and condition, so it can wake a waiting run.
constexpr const char* kLayerError = "hoist_layer error!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
constexpr const char* kManualMode = "The hoist is in manual mode!  ";
constexpr const char* kEmergencyStop = "The hoist is currently in emergency stop!  ";
constexpr uint32_t kEmergencyStopCode = 5;
constexpr uint32_t kManualModeCode = 1;

modbustcp::Options clientOptions() {
  modbustcp::Options options;
  options.plugin = "VyrLiftAdapter";
  options.logLines = false;
  return options;
}

bool bitOf(uint16_t word, int bit) { return ((word >> bit) & 1u) != 0; }


}  // namespace

// For example, 0x0019 has bits 0, 3 and 4 set: not in manual mode, standing ready and run ended,
// with no car and no emergency stop.
void HoistInfo::setStatusWord(uint16_t word) {
  word10008 = word;
  Hoist_control_mode = bitOf(word, 0);
  Hoist_car = bitOf(word, 2);
  standingReady = bitOf(word, 3);
  runEnded = bitOf(word, 4);
  Hoist_Emergency_stop = bitOf(word, 5);
  Hoist_remote = bitOf(word, 10);
}

Hoist::Hoist(std::string name, std::string ip, uint16_t port, Publish publish, const LiftTiming& timing,
             AreaFloorTable floors)
    : timing(timing),
      floors(std::move(floors)),
      name_(std::move(name)),
      publish_(std::move(publish)),
      client_(clientOptions()),
      calls_(timing.maxWaitingCalls,
             [](const std::string& why) { QLM_LOG_RAW(error, "hoist call failed: " + why); }) {
  client_.ip = std::move(ip);
  client_.port = port;
  client_.slave_id = 1;
}

Hoist::~Hoist() { retire(); }

bool Hoist::connect() {
  {
    std::lock_guard<std::mutex> lock(retireMutex_);
    if (retired_) return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (!client_.modbus_connect()) return false;
  // Counted for successful connects only. A run that remembers the number notices a new link even
  // if the drop fell between two of its checks.
  ++linkGeneration_;
  client_.modbus_write_register(kReady1, 1);
  client_.modbus_write_register(kReady2, 1);
  return true;
}

void Hoist::close() {
  std::lock_guard<std::mutex> lock(mutex);
  client_.closeSocket();
}

void Hoist::prepare() {
  std::lock_guard<std::mutex> lock(mutex);
  prepareLocked();
}

// The caller holds mutex. This is separate from prepare because std::mutex can't be locked twice
// by one thread, and endedAndPrepared already has it.
void Hoist::prepareLocked() {
  client_.modbus_write_register(kRunState, 0);
  client_.modbus_write_register(kCommand, 0);
  client_.modbus_write_register(kReady1, 1);
  client_.modbus_write_register(kReady2, 1);
}

bool Hoist::postRun(const std::string& target, int runMode) {
  return calls_.post([this, target, runMode] {
    QLM_LOG_RAW(info, "Hoist_Starts_Run in");
    // Done inside the queued call rather than in postRun, so these writes can't reset registers
    // under a run still in progress.
    prepare();
    GLOBAL::Hoist_Starts_Run(*this, target, runMode);
  });
}

void Hoist::retire() {
  {
    std::lock_guard<std::mutex> lock(retireMutex_);
    retired_ = true;
  }
  // Waking the run comes first, because calls_.stop waits for the running call. The link closes
  // last, when no run uses it any more.
  retiredChanged_.notify_all();
  calls_.stop();
  close();
}

bool Hoist::runStep(std::chrono::milliseconds step, std::chrono::steady_clock::time_point deadline, uint64_t link) {
  {
    std::unique_lock<std::mutex> lock(retireMutex_);
    // wait_for returns the predicate's value: true as soon as the hoist is retired, false after
    // the full step, which is the normal case.
    if (retiredChanged_.wait_for(lock, step, [this] { return retired_; })) {
      QLM_LOG_RAW(warning, "Hoist_Starts_Run: the hoist " + name_ + " left the scene, the run ends");
      return false;
    }
  }
  if (!connected() || linkGeneration_.load() != link) {
    QLM_LOG_RAW(warning, "Hoist_Starts_Run: the link to the hoist " + name_ + " dropped, the run ends");
    return false;
  }
  // Tested after the step, so a run can pass its limit by about one step.
  if (std::chrono::steady_clock::now() >= deadline) {
    QLM_LOG_RAW(warning, "Hoist_Starts_Run: the hoist " + name_ + " did not finish its run within " +
         std::to_string(std::chrono::duration_cast<std::chrono::minutes>(timing.runLimit).count()) +
         " minutes, the run ends");
    return false;
  }
  return true;
}

uint16_t Hoist::readRegister(uint16_t address, uint16_t previous) {
  uint16_t value = 0;
  const int rc = client_.modbus_read_holding_registers(address, 1, &value);
  if (rc == modbustcp::kOk) return value;
  // An exception answers the request but carries no value: keep what was.
  if (rc == modbustcp::kExceptionReply) return previous;
  // For the status word, 0 clears the control mode bit, so a failed link also makes the hoist
  // unavailable.
  return 0;
}

namespace GLOBAL {

void Hoist_GetInfo(Hoist& hoist) {
  Message_LiftsStatus message;
  HoistInfo info;
  {
    std::lock_guard<std::mutex> lock(hoist.mutex);
    HoistInfo& kept = hoist.Info;
    kept.setStatusWord(hoist.readRegister(Hoist::kStatusBits, kept.word10008));
    kept.word10009 = hoist.readRegister(Hoist::kStatusBits2, kept.word10009);
    kept.word10010 = hoist.readRegister(Hoist::kStatusBits3, kept.word10010) & 0x7Fu;
    hoist.available = kept.Hoist_control_mode && !kept.Hoist_Emergency_stop;
    hoist.currentLayer = hoist.readRegister(Hoist::kCurrentLayer, hoist.currentLayer);
    info = kept;

    auto* lift = message.add_lifts();
    lift->set_name(hoist.name());
    lift->set_connection_status(hoist.connected() ? 1 : 0);
    lift->set_available(hoist.available);
    if (!hoist.available) {
      std::string reason;
      if (!info.Hoist_control_mode) reason += kManualMode;
      if (info.Hoist_Emergency_stop) reason += kEmergencyStop;
      auto* unavailable = lift->add_unavailable_reason();
      unavailable->set_error_reason(reason);
      // The text can name both reasons but there is one code, and emergency stop wins: with both
      // present it is 5.
      unavailable->set_error_code(info.Hoist_Emergency_stop ? kEmergencyStopCode : kManualModeCode);
    }
    lift->set_lift_state(info.standingReady ? 0 : 2);
    // With the table {"Floor2":"2"}, layer 2 is reported as "Floor2"; without such an entry it is
    // "2".
    lift->set_lift_current_area(hoist.floors.areaOrFloor(std::to_string(hoist.currentLayer)));
  }
  QLM_LOG_RAW(warning, "Info.Hoist_control_mode =  " + std::to_string(info.Hoist_control_mode));
  QLM_LOG_RAW(warning, "Info.Hoist_remote =  " + std::to_string(info.Hoist_remote));
  QLM_LOG_RAW(warning, "Info.Hoist_Emergency_stop =  " + std::to_string(info.Hoist_Emergency_stop));
  hoist.publish(message);
}

bool hoistTargetCode(const std::string& target, int runMode, int32_t& layer, uint32_t& code) {
  const char* begin = target.data();
  const char* end = begin + target.size();
  const auto parsed = std::from_chars(begin, end, layer);
  // The whole text must be a number: "3" passes, while "3a", "+3" and " 3" fail.
  if (target.empty() || parsed.ec != std::errc() || parsed.ptr != end || layer == -1) return false;
  const int64_t offset = runMode == 1 ? 200000 : 300000;
  // Target "3" gives 2000030 in mode 1 and 3000030 in mode 0. The sum is made in 64 bits so that a
  // huge layer such as 2147483647 reaches the range check instead of overflowing.
  const int64_t wide = (static_cast<int64_t>(layer) + offset) * 10;
  if (wide < 0 || wide > 0xFFFFFFFFLL) return false;
  code = static_cast<uint32_t>(wide);
  return true;
}

namespace {

// Writes 10015 := 2 and then the target code, low word into 10013.
void writeTarget(Hoist& hoist, uint32_t code) {
  // Code 2000030 is 0x1E849E, so the low word is 0x849E and the high word 0x1E.
  const uint16_t words[2] = {static_cast<uint16_t>(code & 0xFFFFu), static_cast<uint16_t>(code >> 16)};
  std::lock_guard<std::mutex> lock(hoist.mutex);
  hoist.client().modbus_write_register(Hoist::kCommand, 2);
  hoist.client().modbus_write_registers(Hoist::kTargetLow, 2, words);
}

bool atLayer(Hoist& hoist, int32_t layer) {
  std::lock_guard<std::mutex> lock(hoist.mutex);
  return hoist.readRegister(Hoist::kCurrentLayer, hoist.currentLayer) == layer;
}

bool carIs(Hoist& hoist, bool wanted) {
  std::lock_guard<std::mutex> lock(hoist.mutex);
  // Looks at the last status reading and makes no exchange of its own.
  return hoist.Info.Hoist_car == wanted;
}

// Whether the run has ended (10001 = 2 and bit 4 of 10008); if so, makes
// the preparation writes under the same lock.
bool endedAndPrepared(Hoist& hoist) {
  std::lock_guard<std::mutex> lock(hoist.mutex);
  // The run state is read afresh, with 0 as the fallback, so a failed read or an exception reply
  // never counts as the end.
  if (hoist.readRegister(Hoist::kRunState, 0) != 2 || !hoist.Info.runEnded) return false;
  hoist.prepareLocked();
  return true;
}

}  // namespace

void Hoist_Starts_Run(Hoist& hoist, const std::string& target, int runMode) {
  QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run!!!!!!!!!!!!!!!!!!!!!");
  int32_t layer = 0;
  uint32_t code = 0;
  if (!hoistTargetCode(target, runMode, layer, code)) {
    QLM_LOG_RAW(warning, kLayerError);
    return;
  }
  QLM_LOG_RAW(warning, "Hoist_Starts_Run layer " + std::to_string(layer));
  {
    std::lock_guard<std::mutex> lock(hoist.mutex);
    if (!hoist.available || !hoist.connected()) return;
  }
  // hoistTargetCode treats every mode but 1 like mode 0, so other modes are stopped here before a
  // target is written.
  if (runMode != 0 && runMode != 1) return;
  // Taken before the first wait, so that every later step compares with the link the run began on.
  const uint64_t link = hoist.linkGeneration();
  const auto deadline = std::chrono::steady_clock::now() + hoist.timing.runLimit;
  const LiftTiming& t = hoist.timing;

  if (runMode == 0) {
    QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 0!!!!!!!!!!!!!");
    if (atLayer(hoist, layer)) {
      QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run HoistCurLayer == Target_layer!!!!!!!!!!!!!");
      return;
    }
    writeTarget(hoist, code);
    if (!hoist.runStep(t.runStartWait, deadline, link)) return;
    do {
      // Waits before the first check too, since the cached run-end bit may predate the target
      // write.
      if (!hoist.runStep(t.endWaitMode0, deadline, link)) return;
    } while (!endedAndPrepared(hoist));
    QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 0 ok!!!!!!!!!!!!!");
    return;
  }

  // Mode 1 adds a handshake: the car bit must be set before the request and the target are
  // written, and clear again before the end is looked for.
  QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 1!!!!!!!!!!!!!");
  if (atLayer(hoist, layer)) return;
  do {
    if (!hoist.runStep(t.carWait, deadline, link)) return;
  } while (!carIs(hoist, true));
  QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 1 Info.Hoist_car == true !!!!!!!!!!!!!");
  {
    std::lock_guard<std::mutex> lock(hoist.mutex);
    hoist.client().modbus_write_register(Hoist::kCarRequest, 1);
  }
  if (!hoist.runStep(t.runStartWait, deadline, link)) return;
  writeTarget(hoist, code);
  do {
    if (!hoist.runStep(t.carBackWait, deadline, link)) return;
  } while (!carIs(hoist, false));
  QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 1 Info.Hoist_car == false !!!!!!!!!!!!!");
  do {
    if (!hoist.runStep(t.endWaitMode1, deadline, link)) return;
  } while (!endedAndPrepared(hoist));
  QLM_LOG_RAW(warning, "VyrLiftAdapter::Hoist_Starts_Run runMode = 1 ok !!!!!!!!!!!!!");
}

}  // namespace GLOBAL
