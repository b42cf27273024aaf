// "CallBin": writes a bin's status and holder items back to its monitor
// (for example to release the bins a terminated order held). The service
// only queues the write; one writer thread works the queue in call order,
// so two calls for one bin reach the device in the order they were made.
// At most kMaxBinWrites writes wait: a call that finds the queue full is
// dropped with a warning (a device that does not answer must not make the
// queue grow without end).
// Nothing is stored here: the bin thread reads the new values back on its
// next pass.
#include <exception>

#include "proxy_log.h"
#include "vyr_proxy.h"

namespace {

constexpr const char* kWriterFn = "VyrProxy::CallBin::task";

void writerLog(const std::string& text) { PROXY_LOG(info, kWriterFn, text); }
void writerError(const std::string& text) { PROXY_LOG(error, kWriterFn, text); }

}  // namespace

void VyrProxy::CallBin(std::string binName, int binStatus, int binHolder) {
  std::lock_guard<std::mutex> lock(binWritesMutex_);
  if (binWriterStop_) return;
  if (!binWriter_.joinable()) binWriter_ = std::thread(&VyrProxy::binWriter, this);
  if (binWrites_.size() >= kMaxBinWrites) {
    PROXY_LOG(warning, kWriterFn, "CallBin: too many writes wait, this one is dropped: " + binName);
    return;
  }
  binWrites_.push_back(BinWrite{std::move(binName), binStatus, binHolder});
  binWritesReady_.notify_one();
}

void VyrProxy::binWriter() {
  for (;;) {
    BinWrite next;
    {
      std::unique_lock<std::mutex> lock(binWritesMutex_);
      binWritesReady_.wait(lock, [this] { return binWriterStop_ || !binWrites_.empty(); });
      if (binWriterStop_) return;
      next = std::move(binWrites_.front());
      binWrites_.pop_front();
    }
    try {
      writeBin(next);
    } catch (const std::exception& e) {
      writerError(std::string("CallBin failed: ") + e.what());
    } catch (...) {
      writerError("CallBin failed");
    }
  }
}

void VyrProxy::writeBin(const BinWrite& write) {
  // The door lock, not the bin lock: the bin thread may go on reading.
  std::lock_guard<std::mutex> global(_globalMutex);
  std::lock_guard<std::mutex> kind(_doorMutex);
  for (auto& binding : _binMonitorBindings) {
    const binMonitor& monitor = *binding.first;
    device& dev = *binding.second;
    if (!dev.connected.load()) {
      writerError("CallBin error ,connected status = " + std::to_string(dev.connected.load() ? 1 : 0) +
                  " ip = " + dev.ip + " port = " + std::to_string(dev.port));
      continue;
    }
    // A bin listed on several monitors is written on each.
    for (const bin& b : monitor.bins) {
      if (b.binName != write.binName) continue;
      if (monitor.funCode == binMonitor::kHoldingRegisters) {
        std::lock_guard<std::mutex> link(dev.mutex);
        if (dev.modbus_write_register(b.binHolderAddress, static_cast<uint16_t>(write.binHolder)) == modbustcp::kOk) {
          writerLog("write register set binHolder success");
        }
        if (dev.modbus_write_register(b.binAddress, static_cast<uint16_t>(write.binStatus)) == modbustcp::kOk) {
          writerLog("write register set binStatus success");
        }
      } else if (monitor.funCode == binMonitor::kCoils) {
        std::lock_guard<std::mutex> link(dev.mutex);
        if (dev.modbus_write_coil(b.binHolderAddress, write.binHolder != 0) == modbustcp::kOk) {
          writerLog("write coil set binHolder success");
        }
        if (dev.modbus_write_coil(b.binAddress, write.binStatus != 0) == modbustcp::kOk) {
          writerLog("write coil set binStatus success");
        }
      } else {
        // Discrete inputs and input registers cannot be written.
        writerError("CallBin error funCode load error");
      }
    }
  }
}

void VyrProxy::stopBinWriter() {
  {
    std::lock_guard<std::mutex> lock(binWritesMutex_);
    binWriterStop_ = true;
    binWritesReady_.notify_all();
  }
  if (binWriter_.joinable()) binWriter_.join();
}
