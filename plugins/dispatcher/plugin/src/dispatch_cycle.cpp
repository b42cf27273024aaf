// The dispatch cycle: the start phase, the pass with its fixed order of
// steps under the dispatcher lock, and the time-cost probe. The pass's
// storage changes are held and committed together before its output step.
#include <exception>
#include <string>
#include <vector>

#include "orders/poster.h"
#include "stopwatch.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"
#include "utils/sleep.h"
#include "vyr_dispatcher.h"

namespace {

// A pass that took this long or longer logs its time costs.
constexpr int64_t kTimeCostLogNs = 151000000;

// Runs `body`; an exception that leaves it is logged, never passed on.
template <typename Body>
void guarded(const char* what, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    QLM_LOG(error, "Text", std::string(what) + " failed: " + e.what());
  } catch (...) {
    QLM_LOG(error, "Text", std::string(what) + " failed: unknown exception");
  }
}

// "[TCost][<label>|<ms>|...|Total|<ms>]": each record's milliseconds since
// the record before it, then the whole pass.
std::string timeCostText(const std::vector<VyrDispatcher::TimeCostRecord>& records, int64_t elapsedNs) {
  std::string text = "[TCost][";
  int64_t previous = 0;
  for (const auto& record : records) {
    text += record.label + "|" + std::to_string(record.ms - previous) + "|";
    previous = record.ms;
  }
  return text + "Total|" + std::to_string(elapsedNs / 1000000) + "]";
}

}  // namespace

void VyrDispatcher::run() {
  startPhase();
  for (;;) pass();
}

void VyrDispatcher::startPhase() {
  guarded("dispatcher start", [this] { runStartPhase(); });
}

void VyrDispatcher::pass() {
  guarded("dispatch pass", [this] { runPass(); });
  // A pass cut short by an exception still stores what it changed, and
  // leaves no writes held.
  guarded("dispatch pass", [this] { commitPassWrites(); });
}

void VyrDispatcher::runStartPhase() {
  m_scene_changed.exchange(false);
  initTimeCostProbe();
  std::lock_guard<std::mutex> lock(m_mutex);
  initScene();
  addTimeCostProbe("initScene");
  if (ClearDBOnStart.get()) {
    qlm::utils::db::dispatcherStorage().clear();
  } else {
    rebuildState();
  }
  // Commands stored but not carried out before the last run ended.
  m_schedule.replayJournal();
  addTimeCostProbe("db");
}

void VyrDispatcher::runPass() {
  initTimeCostProbe();
  if (m_scene_changed.exchange(false)) {
    // Services that take the lock never see the site model half built.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapf_init_pending = true;
    initScene();
    addTimeCostProbe("initScene");
  }
  if (m_model_changed.exchange(false)) {
    updateModel();
    addTimeCostProbe("updateModel");
  }
  const int32_t sleepMs = SleepTime.get();
  qlm::utils::sleep(sleepMs > 0 ? static_cast<uint64_t>(sleepMs) : 0);
  addTimeCostProbe("Sleep");

  std::lock_guard<std::mutex> lock(m_mutex);
  // The time of the locked steps goes out as one trace line per pass, in
  // microseconds, for load measurements; the shipped log.cfg drops trace,
  // and a dropped record is never formatted.
  const int64_t lockedFrom = steadyNowNs();
  auto& storage = qlm::utils::db::dispatcherStorage();
  // While the orders database refuses writes and the changes waiting for it
  // reach their bound, the pass changes nothing it could not store: it only
  // tries the commit again (in pass()), and the alarm stays.
  if (storage.writesBacklogged()) return;
  storage.holdWrites();
  updateRobotStatus();
  addTimeCostProbe("updateRobotStatus");
  m_schedule.run();
  addTimeCostProbe("schedule.run");
  updateRobotOrder();
  addTimeCostProbe("updateRobotOrder");
  runOrder();
  addTimeCostProbe("runOrder");
  // Nothing reaches a robot or a status before it is stored.
  if (!commitPassWrites()) return;
  storage.holdWrites();
  postProcess();
  addTimeCostProbe("postProcess");
  updateSharePointStatus();
  addTimeCostProbe("updateSharePointStatus");
  updateAutoOrder();
  addTimeCostProbe("updateAutoOrder");
  runLift();
  addTimeCostProbe("runLift");
  runDoor();
  addTimeCostProbe("runDoor");
  const bool stored = commitPassWrites();
  publishBlockGroupStatusList();
  addTimeCostProbe("publishBlockGroupStatusList");
  Poster::instance().run();
  addTimeCostProbe("posterInstance");
  // An ended order leaves memory only once its final state is stored.
  if (stored && !storage.writesFailing()) evictEndedOrders();
  QLM_LOG(trace, "PassTime", (steadyNowNs() - lockedFrom) / 1000);
}

void VyrDispatcher::initTimeCostProbe() {
  const int64_t now = steadyNowNs();
  if (m_time_cost_records.empty()) {
    m_time_cost_start = now;
    return;
  }
  const int64_t elapsed = now - m_time_cost_start;
  m_time_cost_start = now;
  if (elapsed >= kTimeCostLogNs) QLM_LOG_RAW(debug, timeCostText(m_time_cost_records, elapsed));
  // The same line for every pass at trace level, for load measurements;
  // like the pass time, it is only built when a sink takes trace.
  QLM_LOG_RAW(trace, timeCostText(m_time_cost_records, elapsed));
  m_time_cost_records.clear();
}

void VyrDispatcher::addTimeCostProbe(const std::string& label) {
  m_time_cost_records.push_back({label, wholeMilliseconds(m_time_cost_start, steadyNowNs())});
}

void VyrDispatcher::runLift() {
  for (auto& lift : m_lifts) lift.second.run();
}

void VyrDispatcher::runDoor() {
  for (auto& door : m_doors) door.second.run();
}
