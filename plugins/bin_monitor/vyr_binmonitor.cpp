// The bin monitor's life cycle, worker and inquiry service (see
// vyr_binmonitor.h); reading the scene and building the table are in
// bin_scene.cpp.
#include "vyr_binmonitor.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "modbus/modbustcp.h"
#include "scene/scene.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One worker thread copies bin values from Modbus slaves into an SQLite table, and inquiries are
// answered from that table without touching a slave. A scene change holds the worker off through
// pauseRequests_, waits for workerBusy_ to clear, swaps the records, rebuilds the table and lets
// polling resume. Both sides sleep on the one condition variable workerChanged_ with their flags
// guarded by workerMutex_. setSubscriberCallBack() registers the service and the scene slot, while
// run() loads the scene before it starts the worker.
constexpr std::chrono::milliseconds kMonitorPause(500);
const char* const kDbFile = "resources/db/bin-monitor.sqlite";
const char* const kJsonError = "binInquire json error";

const char* const kSelectAll = "select binname, binstatus, holder from binonmonitor";
const char* const kSelectArea = "select binname, binstatus, holder from binonmonitor where binarea = ?";
const char* const kSelectBin = "select binname, binstatus, holder from binonmonitor where binname = ?";
const char* const kUpdateStatus = "update binonmonitor set binstatus = ? where binname = ?";
const char* const kUpdateHolder = "update binonmonitor set holder = ? where binname = ?";

std::string databasePath() {
  std::string dir = qlm::utils::filesystem::FileSystem::instance()->qlmUserDataDir();
  // Both "/data" and "/data/" give "/data/resources/db/bin-monitor.sqlite"; an empty directory
  // leaves the path relative.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kDbFile;
}

// The answer object of one table row (binname, binstatus, holder).
json binObject(SQLite::Statement& row) {
  std::string id = row.getColumn(0).getString();
  id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
  return json{{"filled", row.getColumn(1).getInt() == 1}, {"holder", row.getColumn(2).getInt()}, {"id", id}};
}

// A flag of an inquiry: true or false only when the key holds that bool.
bool flagIs(const json& request, const char* key, bool value) {
  const auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>() == value;
}

// By default dump() throws on invalid UTF-8; the replace handler substitutes such bytes, so a
// badly encoded name still gets an answer.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

const char* const VyrBinmonitor::kService = "BinInquire";

// These members are defined here because the header only forward-declares modbustcp, and
// unique_ptr needs the complete type to delete it.
VyrBinmonitor::binMonitor::binMonitor() = default;
VyrBinmonitor::binMonitor::~binMonitor() = default;
VyrBinmonitor::binMonitor::binMonitor(binMonitor&&) noexcept = default;
VyrBinmonitor::binMonitor& VyrBinmonitor::binMonitor::operator=(binMonitor&&) noexcept = default;

// _dbpath is declared before _db, so it is complete when _db is constructed from it.
VyrBinmonitor::VyrBinmonitor() : _dbpath(databasePath()), _db(_dbpath) {
  QLM_LOG_RAW(info, "_dbpath = " + _dbpath);
  registerPropertyTemplate();
}

VyrBinmonitor::~VyrBinmonitor() {
  sceneConnection_.disconnect();
  {
    // Setting quit_ under the lock keeps the worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(workerMutex_);
    quit_ = true;
  }
  workerChanged_.notify_all();
  // The worker uses the members, so it must have ended before they are destroyed.
  if (worker_.joinable()) worker_.join();
}

void VyrBinmonitor::loadFromConfigFile() { QLM_LOG_RAW(info, "VyrBinmonitor::loadFromConfigFile()"); }

void VyrBinmonitor::setSubscriberCallBack() {
  QLM_LOG_RAW(info, "VyrBinmonitor::setSubscriberCallBack()");
  setServiceCallBack(kService, &VyrBinmonitor::BinInquire);
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](qlm::protocol::vyr::Message_Scene_Changes) { sceneChangeCallback(); });
  setInitialized(true);
}

void VyrBinmonitor::run() {
  get_binmonitor_info();
  std::lock_guard<std::mutex> lock(workerMutex_);
  // A repeated run() reloads the scene but keeps the existing thread, since assigning to a
  // joinable std::thread would terminate the process.
  if (worker_.joinable() || quit_) return;
  try {
    worker_ = std::thread([this] {
      try {
        workerLoop();
      } catch (...) {
        QLM_LOG_RAW(error, "bin worker ended by an unexpected exception");
      }
    });
  } catch (const std::exception& e) {
    QLM_LOG_RAW(error, std::string("cannot start the bin worker: ") + e.what());
  }
}

void VyrBinmonitor::sceneChangeCallback() {
  QLM_LOG_RAW(info, "VyrBinmonitor::sceneChangeCallback");
  get_binmonitor_info();
}

void VyrBinmonitor::get_binmonitor_info() {
  std::unique_lock<std::mutex> lock(workerMutex_);
  // This is a count, not a flag: with two overlapping changes, the first to finish must not
  // release the worker while the second still waits.
  ++pauseRequests_;
  workerChanged_.notify_all();
  // Waiting releases workerMutex_, which the worker needs to clear workerBusy_. Before the worker
  // exists the flag is false and this returns at once.
  workerChanged_.wait(lock, [this] { return !workerBusy_; });
  // The worker is idle until pauseRequests_ drops: the records are ours.
  // The scene is read here, under the lock, so that of two changes in
  // quick succession the later scene is the one that stays.
  for (binMonitor& old : _binMonitors) old.client->closeSocket();
  _binMonitors = readScene();
  rebuildTable(_binMonitors);
  --pauseRequests_;
  workerChanged_.notify_all();
}

void VyrBinmonitor::workerLoop() {
  std::unique_lock<std::mutex> lock(workerMutex_);
  while (!quit_) {
    // With nothing to poll the worker sleeps until a scene change.
    workerChanged_.wait(lock, [this] { return quit_ || (pauseRequests_ == 0 && !_binMonitors.empty()); });
    if (quit_) break;
    // Set before unlocking, so a scene change that gets the lock next sees the pass and waits for
    // it.
    workerBusy_ = true;
    // The pass must run unlocked, because pause() takes this same non-recursive mutex.
    lock.unlock();
    try {
      pollPass();
    } catch (const std::exception& e) {
      QLM_LOG_RAW(error, std::string("bin worker pass failed: ") + e.what());
    } catch (...) {
      QLM_LOG_RAW(error, "bin worker pass failed");
    }
    lock.lock();
    workerBusy_ = false;
    // Wakes a scene change waiting for the pass to end.
    workerChanged_.notify_all();
  }
}

bool VyrBinmonitor::pause(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(workerMutex_);
  // wait_for returns the condition's final value, so true means interrupted and is negated. An
  // interruption already pending returns without waiting.
  return !workerChanged_.wait_for(lock, period, [this] { return interrupted(); });
}

void VyrBinmonitor::pollPass() {
  for (binMonitor& monitor : _binMonitors) {
    if (!monitor.client->connected) {
      // A disconnected monitor waits 500 ms before connecting and, if that succeeds, another 500
      // ms before its reads. If it fails, the pass moves on to the next monitor.
      if (!pause(kMonitorPause)) return;
      QLM_LOG_RAW(info, "connecting");
      monitor.client->modbus_connect();
    }
    if (monitor.client->connected) {
      if (!pause(kMonitorPause)) return;
      // Interruption is checked only in pause(), so once begun, this loop reads all of the
      // monitor's bins before a scene change can proceed.
      for (const bin& b : monitor.bins) updateBin(monitor, b);
    }
  }
}

void VyrBinmonitor::updateBin(binMonitor& monitor, const bin& b) {
  // Reads one item at `address` from the monitor's table; false when the
  // read failed or the function code reads nothing.
  auto readItem = [&monitor](uint16_t address, int32_t& value) {
    modbustcp& client = *monitor.client;
    uint8_t bit = 0;
    uint16_t word = 0;
    int result = modbustcp::kBadInput;
    switch (monitor._funcode) {
      case 1: result = client.modbus_read_coils(address, 1, &bit); break;
      case 2: result = client.modbus_read_input_bits(address, 1, &bit); break;
      case 3: result = client.modbus_read_holding_registers(address, 1, &word); break;
      case 4: result = client.modbus_read_input_registers(address, 1, &word); break;
      default: return false;
    }
    if (result != modbustcp::kOk) return false;
    // Codes 1 and 2 fill bit, 3 and 4 fill word; int32_t holds the full register range up to
    // 65535.
    value = monitor._funcode <= 2 ? bit : word;
    return true;
  };
  int32_t value = 0;
  // The two items are stored independently: a failed read leaves its column at the last value and
  // does not stop the other.
  if (readItem(b.binAddress, value)) _db.excecute(kUpdateStatus, {value, b.binName});
  if (readItem(b.binHolderAddress, value)) _db.excecute(kUpdateHolder, {value, b.binName});
}

std::string VyrBinmonitor::BinInquire(const std::string& request) {
  const json inquiry = json::parse(request, nullptr, false);
  if (inquiry.is_discarded() || !inquiry.is_object()) {
    QLM_LOG_RAW(error, std::string(kJsonError) + ": not a JSON object");
    return std::string();
  }
  json answer;  // null
  const auto collect = [&answer](json& into) {
    // push_back turns a null value into an array, so without rows a null target stays null and an
    // empty array stays empty.
    return [&into](SQLite::Statement& row) { into.push_back(binObject(row)); };
  };

  if (flagIs(inquiry, "is_all", true)) {
    // A failed query drops rows already collected, so no partial list is returned.
    if (!_db.excecute(kSelectAll, {}, collect(answer))) answer = nullptr;
    QLM_LOG_RAW(info, "inquireresult all = " + compact(answer));
    return compact(answer);
  }

  const auto id = inquiry.find("id");
  // The id goes back to JSON text to match the stored names: the string A is looked up as "A" with
  // its quotes.
  const std::string idText = id == inquiry.end() ? std::string("null") : compact(*id);
  if (flagIs(inquiry, "is_group", true) && flagIs(inquiry, "is_all", false)) {
    std::string group = idText;
    group.erase(std::remove(group.begin(), group.end(), '"'), group.end());
    json bins = json::array();
    if (!_db.excecute(kSelectArea, {idText}, collect(bins))) return compact(nullptr);
    if (!bins.empty()) {
      answer = json{{"bin", std::move(bins)}, {"group", group}};
      QLM_LOG_RAW(info, "inquireresult area = " + compact(answer));
      return compact(answer);
    }
    // An area without bins answers with every bin.
    if (!_db.excecute(kSelectAll, {}, collect(bins))) return compact(nullptr);
    answer = json{{"bin", std::move(bins)}, {"group", group}};
    QLM_LOG_RAW(info, "inquireresult all = " + compact(answer));
    return compact(answer);
  }

  if (flagIs(inquiry, "is_group", false) && flagIs(inquiry, "is_all", false)) {
    // Without a matching row the callback is not called and the answer stays null.
    _db.excecute(kSelectBin, {idText}, [&answer](SQLite::Statement& row) { answer = binObject(row); });
    QLM_LOG_RAW(info, "inquireresult bin = " + compact(answer));
    return compact(answer);
  }

  // Reached when is_all is not a bool, or is false while is_group is not a bool; {"is_all":1} ends
  // here.
  QLM_LOG_RAW(error, kJsonError);
  return std::string();
}
