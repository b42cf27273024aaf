// The device proxy's field devices: the device type "proxy" it declares to
// the robot model, the devices read from the model and bound to the scene
// records, and the two workers that keep them busy: the device thread
// (connection pass and status pass every 250 ms) and the bin thread (bin
// pass every 200 ms).
#include <chrono>
#include <exception>

#include "chasis/model.h"
#include "proxy_log.h"
#include "storekeep/bin_monitor_storage.h"
#include "time_logger.h"
#include "utils/error_codes.h"
#include "utils/sleep.h"
#include "vyr_proxy.h"

namespace {

constexpr const char* kDeviceType = "proxy";
constexpr uint64_t kDevicePeriodMs = 250;
constexpr uint64_t kBinPeriodMs = 200;

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Binds every record of a kind whose proxy name is the device's name; a
// record bound already keeps its first device.
template <typename Record>
void bindRecords(std::vector<Record>& records, std::map<Record*, device*>& bindings, device& dev,
                 const char* line) {
  for (Record& record : records) {
    if (record.loadFailed || record.proxyName != dev.deviceName) continue;
    bindings.emplace(&record, &dev);
    PROXY_LOG(info, "VyrProxy::deviceBind", std::string(line));
  }
}

// Polls the bound records of one kind, each step with the kind's lock and
// its device's mutex held and timed as one scope of `label`; what a step
// publishes and raises goes out once both are released. Only a reload
// changes the binding map, and it joins this thread first.
template <typename Record>
void pollRecords(VyrProxy& proxy, std::mutex& kindMutex, std::map<Record*, device*>& bindings,
                 proxy::TimeLogger& logger, const char* label, void (Record::*poll)(VyrProxy&, device&)) {
  for (auto& binding : bindings) {
    {
      proxy::TimeLogger::Scope scope(logger, label);
      std::lock_guard<std::mutex> kind(kindMutex);
      std::lock_guard<std::mutex> link(binding.second->mutex);
      (binding.first->*poll)(proxy, *binding.second);
    }
    proxy.statusOutbox().deliver(proxy);
  }
}

}  // namespace

void VyrProxy::declareDeviceModel() {
  Message_DeviceType type = createModelDeviceType(kDeviceType, kDeviceType, 0, 0, {});
  type.add_devices()->CopyFrom(createModelDevice(kDeviceType, kDeviceType, true, true, {}));
  const Message_ChildParam modbusTcp = createModelChildParam(
      "modbusTcp", "modbusTcp",
      {createModelParam("ip", "string", "127.0.0.1", "modbusTcp ip", "", false),
       createModelParam<int>("port", "uint32", 503, "modbusTcp port", "", 1, 65535, false),
       createModelParam<int>("slaveId", "uint32", 1, "modbusTcp slaveId", "", 1, 65535, false),
       createModelParam<int>("timeout", "uint32", 120, "timeout time", "", 1, 65535, false)});
  // Declared only: the devices are reached with the "modbusTcp" values
  // whichever group an operator chooses.
  const Message_ChildParam tcp =
      createModelChildParam("Tcp", "Tcp",
                            {createModelParam("ip", "string", "127.0.0.1", "Tcp ip", "", false),
                             createModelParam<int>("port", "uint32", 504, "Tcp port", "", 1, 65535, false),
                             createModelParam<int>("timeout", "uint32", 120, "timeout time", "", 1, 65535, false)});
  const Message_ComboParam choice = createModelComboParam("modbusTcp", {modbusTcp, tcp});
  type.mutable_devices(0)->add_device_params()->CopyFrom(createModelDeviceParam("type", "type", choice, false));
  loadModelDeviceType(type);
}

void VyrProxy::readDeviceConfig() {
  QLM_LOG_RAW(info, "VyrProxy::readDeviceConfig");
  qlm::chasis::Model* model = qlm::chasis::Model::Instance();
  const std::vector<std::string> names = model->getModelDevices(kDeviceType);
  _devicesize = static_cast<uint32_t>(names.size());
  QLM_LOG_RAW(info, "_devicesize = " + std::to_string(_devicesize));
  _devices.clear();
  for (const std::string& name : names) {
    auto dev = std::make_unique<device>();
    const std::string prefix = std::string(kDeviceType) + "." + name + ".";
    dev->deviceName = model->getModelParam<std::string>(prefix + "name");
    dev->slave_id = static_cast<int>(model->getModelParam<unsigned int>(prefix + "type.modbusTcp.slaveId"));
    dev->ip = model->getModelParam<std::string>(prefix + "type.modbusTcp.ip");
    dev->port = static_cast<int>(model->getModelParam<unsigned int>(prefix + "type.modbusTcp.port"));
    dev->deviceTimeout = model->getModelParam<unsigned int>(prefix + "type.modbusTcp.timeout");
    _devices.push_back(std::move(dev));
  }
  for (const auto& dev : _devices) {
    QLM_LOG(info, "Device", "ip", dev->ip, "port", dev->port, "slaveId", dev->slave_id, "deviceName",
            dev->deviceName, "deviceTimeout", dev->deviceTimeout);
  }
}

void VyrProxy::deviceBind() {
  QLM_LOG_RAW(info, "VyrProxy::deviceBind");
  if (_devicesize == 0) return;
  for (const auto& dev : _devices) {
    bindRecords(doors, _doorBindings, *dev, "device bind door success");
    bindRecords(lifts, _liftBindings, *dev, "device bind lift success");
    bindRecords(binMonitors, _binMonitorBindings, *dev, "device bind bin success");
    bindRecords(terminalList, _terminalBindings, *dev, "device bind terminal success");
  }
}

void VyrProxy::dataClear() {
  QLM_LOG_RAW(info, "VyrProxy::dataClear");
  // Bindings first: they point into the records and the devices.
  _binMonitorBindings.clear();
  binMonitors.clear();
  _terminalBindings.clear();
  terminalList.clear();
  _doorBindings.clear();
  doors.clear();
  _liftBindings.clear();
  lifts.clear();
  qlm::utils::db::binStorage().clear();
}

void VyrProxy::deviceClear() {
  QLM_LOG_RAW(info, "VyrProxy::deviceClear");
  for (const auto& dev : _devices) {
    if (dev->connected.load()) dev->closeSocket();
  }
  _devices.clear();
}

bool VyrProxy::nothingBound() const {
  return _doorBindings.empty() && _liftBindings.empty() && _binMonitorBindings.empty() && _terminalBindings.empty();
}

void VyrProxy::connectDevice() {
  QLM_LOG_RAW(info, "VyrProxy::connectDevice in");
  // 54000 is one code for all devices: it stands while any device is past
  // its time-out, judged over the whole pass.
  bool anyTimedOut = false;
  for (const auto& owned : _devices) {
    device& dev = *owned;
    std::lock_guard<std::mutex> link(dev.mutex);
    if (dev.connected.load()) {
      dev.firstConnectionTime = 0;
      dev.lastConnectionTime = 0;
      dev.hasFirstConnectionTime.store(false);
      continue;
    }
    if (dev.hasFirstConnectionTime.load()) {
      QLM_LOG_RAW(info, "VyrProxy::connectDevice update last connection time");
      dev.lastConnectionTime = wallClockMs();
      if (dev.lastConnectionTime - dev.firstConnectionTime >= static_cast<int64_t>(dev.deviceTimeout) * 1000) {
        QLM_LOG_RAW(error, "device connection timeout");
        anyTimedOut = true;
      }
    } else {
      QLM_LOG_RAW(info, "VyrProxy::connectDevice get first connection time");
      dev.firstConnectionTime = wallClockMs();
      dev.lastConnectionTime = dev.firstConnectionTime;
      dev.hasFirstConnectionTime.store(true);
    }
    if (dev.modbus_connect()) {
      QLM_LOG_RAW(info, "connected device success");
    } else {
      QLM_LOG_RAW(error, "connection device fail connection device ip = " + dev.ip +
                             " connection device port = " + std::to_string(dev.port));
    }
  }
  if (anyTimedOut) {
    qlm::ErrorCodes::Instance()->setError(kDeviceTimeoutError, "");
  } else {
    qlm::ErrorCodes::Instance()->clearError(kDeviceTimeoutError);
  }
  QLM_LOG_RAW(info, "VyrProxy::connectDevice out");
}

void VyrProxy::statsUpdateLoop() {
  proxy::TimeLogger logger("loop");
  pollRecords(*this, _doorMutex, _doorBindings, logger, "door", &door::DoorInfo);
  logger.step("door");
  pollRecords(*this, _liftMutex, _liftBindings, logger, "lift", &lift::LiftInfo);
  logger.step("lift");
  pollRecords(*this, _terminalMutex, _terminalBindings, logger, "terminal", &terminals::terminalsInfo);
  logger.step("terminal");
  logger.log();
}

void VyrProxy::deviceThread() {
  try {
    QLM_LOG_RAW(info, "VyrProxy, StatusUpdate, ThreadStart");
    if (!flags_->sceneChanged.load()) {
      while (!stopping_.load() && !flags_->modelChanged.load()) {
        qlm::utils::sleep(kDevicePeriodMs);
        proxy::TimeLogger logger("statsUpdateLoop");
        if (nothingBound()) {
          QLM_LOG_RAW(info, "No device");
          break;
        }
        connectDevice();
        logger.step("connect");
        statsUpdateLoop();
        logger.step("loop");
        logger.log();
        if (flags_->sceneChanged.load()) break;
      }
    }
  } catch (const std::exception& e) {
    QLM_LOG_RAW(error, std::string("device thread failed: ") + e.what());
  } catch (...) {
    QLM_LOG_RAW(error, "device thread failed");
  }
  QLM_LOG_RAW(info, "VyrProxy, StatusUpdate, ThreadEnd");
}

void VyrProxy::binPass() {
  // 54004 stands from a read of a bin that failed (no connection, no
  // reply) until the reads of that monitor work again, also while its
  // device is down meanwhile. An exception reply is an answer, a device
  // never reached raises nothing, and neither does a monitor whose
  // function code names no table.
  bool anyFailing = false;
  {
    std::lock_guard<std::mutex> kind(_binMutex);
    for (auto& binding : _binMonitorBindings) {
      binMonitor& monitor = *binding.first;
      device& dev = *binding.second;
      if (dev.connected.load()) {
        std::lock_guard<std::mutex> link(dev.mutex);
        bool failed = false;
        bool done = false;
        for (const bin& b : monitor.bins) {
          const auto reads =
              monitor.updateBinInfo(dev, monitor.funCode, b.binAddress, b.binHolderAddress, b.binName, 0);
          failed = failed || reads == binMonitor::Reads::Failed;
          done = done || reads == binMonitor::Reads::Done;
        }
        if (failed) {
          monitor.readFailing = true;
        } else if (done) {
          monitor.readFailing = false;
        }
      } else {
        for (const bin& b : monitor.bins) monitor.updateConnectionStatus(b.binName, 1);
      }
      anyFailing = anyFailing || monitor.readFailing;
    }
  }
  if (anyFailing) {
    qlm::ErrorCodes::Instance()->setError(kBinReadError, "");
  } else {
    qlm::ErrorCodes::Instance()->clearError(kBinReadError);
  }
}

void VyrProxy::binThread() {
  try {
    _binThreadrRun.exchange(true);
    QLM_LOG_RAW(info, "VyrProxy::binThread in, _binThreadrRun = 1");
    if (!flags_->sceneChanged.load()) {
      while (!stopping_.load() && !flags_->modelChanged.load()) {
        if (_binMonitorBindings.empty()) {
          QLM_LOG_RAW(info, "No bins.");
          break;
        }
        qlm::utils::sleep(kBinPeriodMs);
        binPass();
        if (flags_->sceneChanged.load()) break;
      }
    }
  } catch (const std::exception& e) {
    QLM_LOG_RAW(error, std::string("bin thread failed: ") + e.what());
  } catch (...) {
    QLM_LOG_RAW(error, "bin thread failed");
  }
  _binThreadrRun.exchange(false);
  QLM_LOG_RAW(info, "VyrProxy::binThread out, _binThreadrRun = 0");
}

void VyrProxy::startWorkers() {
  binThread_ = std::thread(&VyrProxy::binThread, this);
  deviceThread_ = std::thread(&VyrProxy::deviceThread, this);
}

void VyrProxy::joinWorkers() {
  if (binThread_.joinable()) binThread_.join();
  if (deviceThread_.joinable()) deviceThread_.join();
}
