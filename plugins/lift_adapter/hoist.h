// Hoist: the lift adapter's driver of a hoist controlled through Modbus TCP
// holding registers 10001 to 10019 (unit 1). The polling worker connects it
// and reads its status (GLOBAL::Hoist_GetInfo); "CallLift" queues a run to
// a target layer (Hoist::prepare, then GLOBAL::Hoist_Starts_Run) on the
// hoist's own call queue, so runs on one hoist follow each other.
//
// Every register exchange and every use of `Info` happens under `mutex`,
// which is never held across a wait nor while a status is published. A run
// ends early, with a warning, when the hoist's link drops (or is opened
// anew), when it has waited runLimit, or when the hoist is retired.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "area_floor_table.h"
#include "call_queue.h"
#include "lift_timing.h"
#include "modbus/modbustcp.h"
#include "vyr/device_status.pb.h"

// The status bits of registers 10008 to 10010, as last read.
struct HoistInfo {
  uint16_t word10008 = 0;
  uint16_t word10009 = 0;  // kept, not used further
  uint16_t word10010 = 0;  // bits 0 to 6 kept, not used further
  bool Hoist_control_mode = false;    // 10008 bit 0: 1 = not in manual mode
  bool Hoist_car = false;             // 10008 bit 2
  bool standingReady = false;         // 10008 bit 3
  bool runEnded = false;              // 10008 bit 4
  bool Hoist_Emergency_stop = false;  // 10008 bit 5
  bool Hoist_remote = false;          // 10008 bit 10

  void setStatusWord(uint16_t word);
};

class Hoist {
 public:
  using Publish = std::function<void(const qlm::protocol::vyr::Message_LiftsStatus&)>;

  static constexpr uint16_t kRunState = 10001;
  static constexpr uint16_t kCurrentLayer = 10002;
  static constexpr uint16_t kStatusBits = 10008;
  static constexpr uint16_t kStatusBits2 = 10009;
  static constexpr uint16_t kStatusBits3 = 10010;
  static constexpr uint16_t kTargetLow = 10013;  // 10014 holds the high word
  static constexpr uint16_t kCommand = 10015;
  static constexpr uint16_t kCarRequest = 10016;
  static constexpr uint16_t kReady1 = 10018;
  static constexpr uint16_t kReady2 = 10019;

  // `floors` translates the dispatcher's areas to layers and back.
  Hoist(std::string name, std::string ip, uint16_t port, Publish publish, const LiftTiming& timing,
        AreaFloorTable floors = AreaFloorTable());
  ~Hoist();  // retire()
  Hoist(const Hoist&) = delete;
  Hoist& operator=(const Hoist&) = delete;

  const std::string& name() const { return name_; }
  bool connected() const { return client_.connected.load(); }

  // One connect attempt; after it succeeds writes 10018 := 1 and
  // 10019 := 1. False (nothing tried) once retired.
  bool connect();
  // Closes the link.
  void close();
  // The preparation writes: 10001 := 0, 10015 := 0, 10018 := 1, 10019 := 1.
  void prepare();
  // Queues a run (preparation writes, then the run sequence); false when
  // the queue is full or the hoist is retired.
  bool postRun(const std::string& target, int runMode);
  // Ends the waiting run, drops queued ones, closes the link for good. The
  // hoist is no longer in the scene.
  void retire();

  // Waits `step` unless the run must end: false (with a warning) when the
  // hoist was retired, its link was dropped or opened anew since the run
  // began (`link`), or the run has passed `deadline`.
  bool runStep(std::chrono::milliseconds step, std::chrono::steady_clock::time_point deadline, uint64_t link);
  uint64_t linkGeneration() const { return linkGeneration_.load(); }

  // Read under `mutex`; the result of a register read: its value, or 0
  // when the link failed; an exception reply leaves `previous`.
  uint16_t readRegister(uint16_t address, uint16_t previous);
  void prepareLocked();
  void publish(const qlm::protocol::vyr::Message_LiftsStatus& status) const { publish_(status); }

  const LiftTiming timing;
  const AreaFloorTable floors;
  std::mutex mutex;  // guards client_, Info, available and currentLayer
  HoistInfo Info;
  bool available = false;
  uint16_t currentLayer = 0;  // register 10002 as last read by the status
  modbustcp& client() { return client_; }

 private:
  const std::string name_;
  const Publish publish_;
  modbustcp client_;
  std::atomic<uint64_t> linkGeneration_{0};  // counts the successful connects

  std::mutex retireMutex_;  // guards retired_
  std::condition_variable retiredChanged_;
  bool retired_ = false;

  device_calls::CallQueue calls_;  // last member: its thread stops first
};

namespace GLOBAL {

// Reads the status registers, keeps the bits in hoist.Info and publishes
// the lift's state (one lift in the message).
void Hoist_GetInfo(Hoist& hoist);

// Drives a run to layer `target` in run mode 0 or 1 and returns when the
// hoist reports the end of the run, or the run was not started or ended
// early.
void Hoist_Starts_Run(Hoist& hoist, const std::string& target, int runMode);

// The target code of layer `layer` in run mode 0 or 1; false when `target`
// is not a decimal layer, is -1, or gives a code outside 32 bits.
bool hoistTargetCode(const std::string& target, int runMode, int32_t& layer, uint32_t& code);

}  // namespace GLOBAL
