// VyrProxy: the device proxy plug-in. It drives the field devices the scene
// describes (doors, lifts, call terminals and bin monitors) over Modbus TCP
// devices declared in the robot model as devices of type "proxy", keeps the
// bin table (binStorage()) in step with the bin monitors, publishes door,
// lift and terminal status and offers the services "CallDoor", "CallBin",
// "CallLift" and "CallTerminal".
//
// Life: the run loop checks every 1500 ms whether the scene or the robot
// model changed (the first check always loads the scene and model in
// force; after that every scene change and every model change but the
// first of the process). A reload joins the two worker threads, reads the
// configuration under _globalMutex and starts the workers again:
//  - the device thread: every 250 ms a connection pass over all devices,
//    then a status pass over the bound doors, lifts and terminals;
//  - the bin thread: every 200 ms a read of every bound bin monitor.
// "CallBin" queues its write for one writer thread and returns; the writer
// works the queue in call order. "CallDoor" queues the door's command for
// the status pass; "CallLift" writes a Modbus lift's target at once and
// queues a controller lift's target for the status pass; "CallTerminal"
// reads or writes one item of a terminal at once.
//
// Lock order: _globalMutex, then at most one lock of a kind (_doorMutex,
// _liftMutex, _terminalMutex, _binMutex), then one device's mutex; never
// two devices' mutexes at once. Every service that reads records takes
// _globalMutex first, so a reload never replaces records under it. binWritesMutex_ and runMutex_ are taken
// alone. The change call-backs take no lock of the proxy: they only set
// the shared flags.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin_monitor.h"
#include "core/nplugin.h"
#include "device.h"
#include "door.h"
#include "lift.h"
#include "status_outbox.h"
#include "terminals.h"
#include "vyr/scene.pb.h"

class VyrProxy : public qlm::NPluginInterface {
 public:
  static constexpr uint16_t kDeviceTimeoutError = 54000;  // a device stayed unconnected past its time-out
  static constexpr uint16_t kBinReadError = 54004;        // a read of a bin failed; cleared once reads work
  // Raised by the door and lift services and the door step; cleared by a
  // reload.
  static constexpr uint16_t kNotConnectedError = 59000;         // a call named no bound door or lift
  static constexpr uint16_t kInvalidFunctionCodeError = 59001;  // a door's status, open or close code is invalid
  static constexpr uint16_t kForbiddenError = 59002;            // a call named a forbidden door or lift

  // The change flags, shared with the change call-backs, which stay
  // connected to the scene and model stores for the life of the process.
  struct ChangeFlags {
    // Starts set, so that the first check loads the scene and the model in
    // force: the host sets both before any plug-in exists.
    std::atomic<bool> sceneChanged{true};
    std::atomic<bool> modelChanged{false};
    std::atomic<bool> modelNoticeSeen{false};  // the first model change of the process was seen
  };

  VyrProxy();
  // Ends the run loop (if it runs) and every thread of the proxy. The
  // plug-in object of a process is never destroyed; tests make their own.
  ~VyrProxy() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  // The run loop; returns only when the object is being destroyed.
  void run() override;

  // One check of the run loop: when the scene or the model changed, joins
  // the workers, reloads the configuration and starts the workers again.
  // True when it reloaded. Called by one thread at a time (the run loop).
  bool reloadIfChanged();

  // Services. None reports the outcome of a command: the published status
  // does. "CallTerminal" returns the value read, 1 for a write done, or -1.
  void CallDoor(std::string doorName, int cmd);
  void CallBin(std::string binName, int binStatus, int binHolder);
  void CallLift(std::string liftName, std::string areaName);
  int CallTerminal(std::string terminalName, int runMode, int value, int address, int addressType);

  // Where the door, lift and terminal steps of the status pass put what
  // they publish and raise; the device thread's only.
  proxy::StatusOutbox& statusOutbox() { return outbox_; }

  // Change call-backs (static: they reach the proxy only through its flags).
  static void modelChangedSubscriber(ChangeFlags& flags, const std::vector<std::string>& changed);
  static void sceneChangeCallback(ChangeFlags& flags, const qlm::protocol::vyr::Message_Scene_Changes& changes);

  // "CallBin" writes that may wait for the writer; later ones are dropped.
  static constexpr size_t kMaxBinWrites = 256;

 protected:
  // A queued "CallBin" write.
  struct BinWrite {
    std::string binName;
    int binStatus = 0;
    int binHolder = 0;
  };

  // ---- configuration (vyr_proxy_config.cpp) ----
  void loadConfig();
  void readBinMonitor(const qlm::protocol::vyr::Message_BinMonitor& object, binMonitor& record);
  void storeBins();
  void readDoor(const qlm::protocol::vyr::Message_Door& object, door& record);
  // The terminal's "isConfigParameter", when it has one, goes to
  // `configParameter` (kept only when the whole terminal reads).
  void readTerminal(const qlm::protocol::vyr::Message_Terminal& object, terminals& record,
                    std::optional<bool>& configParameter);
  void readLift(const qlm::protocol::vyr::Message_Lift& object, lift& record);

  // ---- devices and workers (vyr_proxy_devices.cpp) ----
  void declareDeviceModel();
  void readDeviceConfig();
  void deviceBind();
  void dataClear();
  void deviceClear();
  void connectDevice();
  void deviceThread();
  void statsUpdateLoop();
  void binThread();
  // One bin pass over the bound monitors.
  void binPass();
  void startWorkers();
  void joinWorkers();
  bool nothingBound() const;

  // ---- bin writes (vyr_proxy_bins.cpp) ----
  void binWriter();
  void writeBin(const BinWrite& write);
  void stopBinWriter();

  std::map<door*, device*> _doorBindings;              // guarded by _doorMutex
  std::map<lift*, device*> _liftBindings;              // guarded by _liftMutex
  std::map<binMonitor*, device*> _binMonitorBindings;  // guarded by _binMutex (read by bin writes under _doorMutex)
  std::map<terminals*, device*> _terminalBindings;     // guarded by _terminalMutex
  // The binding maps are keyed by the record's address; records of a kind
  // sit in one vector, so a map walks them in scene order.

  std::mutex _binMutex;       // the bin monitor bindings
  std::mutex _doorMutex;      // the door bindings; also held by bin writes
  std::mutex _liftMutex;      // the lift bindings
  std::mutex _globalMutex;    // held for a whole reload; taken first by the door, lift and bin services
  std::mutex _terminalMutex;  // the terminal bindings

  // Records and devices: replaced only by a reload (under _globalMutex,
  // with both workers joined); read by the workers and the services.
  std::vector<door> doors;
  std::vector<lift> lifts;
  std::vector<std::unique_ptr<device>> _devices;
  std::vector<terminals> terminalList;
  std::vector<binMonitor> binMonitors;
  uint32_t doorSize = 0;
  uint32_t liftSize = 0;
  uint32_t _devicesize = 0;
  uint32_t terminalSize = 0;
  uint32_t binMonitorSize = 0;
  bool _isConfigParameter = false;  // the last terminal "isConfigParameter" read; kept across loads

  proxy::StatusOutbox outbox_;  // filled and delivered by the device thread's status pass

  const std::shared_ptr<ChangeFlags> flags_ = std::make_shared<ChangeFlags>();
  std::atomic<bool> _binThreadrRun{false};  // true while the bin thread runs
  std::atomic<bool> stopping_{false};       // the object is being destroyed

  // Worker threads: started and joined only by the thread running
  // reloadIfChanged (and by the destructor once the run loop ended).
  std::thread binThread_;
  std::thread deviceThread_;

  std::mutex runMutex_;  // guards runActive_; the run loop waits on runWake_
  std::condition_variable runWake_;
  bool runActive_ = false;

  std::mutex binWritesMutex_;  // guards binWrites_, binWriter_ and binWriterStop_
  std::condition_variable binWritesReady_;
  std::deque<BinWrite> binWrites_;
  std::thread binWriter_;  // started by the first "CallBin"
  bool binWriterStop_ = false;
};
