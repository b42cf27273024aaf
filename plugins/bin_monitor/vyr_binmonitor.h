// VyrBinmonitor: watches storage bins through bin-monitor devices (Modbus
// TCP sensor concentrators configured as bin monitors in the scene). For
// every bin it reads two items, the bin's status and its holder, from the
// table the monitor's `funcode` selects (1 coils, 2 discrete inputs,
// 3 holding registers, 4 input registers), keeps the latest values in its
// own table binonmonitor of bin-monitor.sqlite, and answers the service
// "BinInquire" from that table. It publishes nothing and subscribes to
// nothing.
//
// The table is started afresh when the plug-in is built and rebuilt from
// the scene when run() starts and after every scene change. Bin and area
// names are stored as the JSON texts of the configured values (a name in
// double quotes keeps its quotes), so an inquiry's `id` written as a JSON
// string finds them.
//
// Threads: one worker polls the monitors (500 ms before each monitor's
// reads); the scene's change signal pauses it, rebuilds the records and the
// table and lets it go on; "BinInquire" runs on its caller's thread and
// only reads the table. With no monitor configured the worker sleeps until
// a scene change brings one.
//
// Lock order: workerMutex_, then the scene store's and the database's own
// locks. No lock is held while a Modbus exchange runs, and inquiries never
// wait for one.
#pragma once

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/nplugin.h"
#include "smart_db.h"

class modbustcp;

class VyrBinmonitor : public qlm::NPluginInterface {
 public:
  // One watched bin: names as JSON texts, the Modbus addresses of its
  // status item and of its holder item.
  struct bin {
    std::string binName;
    std::string areaName;
    uint16_t binAddress = 0;
    uint16_t binHolderAddress = 0;
  };
  // One bin monitor of the scene with its own Modbus connection.
  struct binMonitor {
    binMonitor();
    ~binMonitor();
    binMonitor(binMonitor&&) noexcept;
    binMonitor& operator=(binMonitor&&) noexcept;

    std::unique_ptr<modbustcp> client;
    std::string _Name;
    std::string _IP;
    int32_t _Port = 0;
    int32_t _slaveid = 0;
    int32_t _funcode = 0;  // 1 to 4: the Modbus table of the bins; others read nothing
    std::vector<bin> bins;
  };

  // The default of a bin monitor's "binjson" property.
  static const char* const kDefaultBinJson;
  static const char* const kService;  // "BinInquire"

  VyrBinmonitor();
  ~VyrBinmonitor() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  // Reads the scene, then starts the worker; returns once it runs.
  void run() override;

  // The service: answers an inquiry (JSON text) with compact JSON text.
  //   {"is_all":true}                               every bin, or null
  //   {"is_all":false,"is_group":true,"id":AREA}    {"bin":[...],"group":...}
  //   {"is_all":false,"is_group":false,"id":BIN}    the bin, or null
  // A bin is {"filled":binstatus==1,"holder":holder,"id":name without
  // quotes}. Anything else answers "" after "binInquire json error".
  std::string BinInquire(const std::string& request);

  // Rebuilds the records and the table from the scene (worker paused).
  void get_binmonitor_info();
  // Reads one bin's two items through its monitor and stores them.
  void updateBin(binMonitor& monitor, const bin& b);
  // The slot of the scene's change signal.
  void sceneChangeCallback();

  const std::string& dbPath() const { return _dbpath; }

 private:
  // Hands the bin monitor's scene-object template to the property store.
  static void registerPropertyTemplate();
  // Reads the scene's bin monitors into records (configuration errors are
  // logged and skip what they concern).
  static std::vector<binMonitor> readScene();
  // Drops and recreates the table and inserts one row per bin, as one
  // transaction.
  void rebuildTable(const std::vector<binMonitor>& records);

  void workerLoop();
  // One pass over every monitor; ends early when the worker is to pause.
  void pollPass();
  // Waits `period`, or less when the worker is to pause or end; false then.
  bool pause(std::chrono::milliseconds period);
  // True when the worker must leave its pass. workerMutex_ held.
  bool interrupted() const { return quit_ || pauseRequests_ > 0; }

  const std::string _dbpath;
  SmartDB _db;
  boost::signals2::connection sceneConnection_;

  std::mutex workerMutex_;  // guards the fields below; _binMonitors only while the worker is idle
  std::condition_variable workerChanged_;
  std::vector<binMonitor> _binMonitors;  // used by the worker alone while workerBusy_
  bool workerBusy_ = false;              // the worker is in a pass
  int pauseRequests_ = 0;                // scene changes waiting to rebuild
  bool quit_ = false;                    // set by the destructor
  std::thread worker_;                   // started by run()
};
