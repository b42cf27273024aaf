// VyrRobotAdapter: parameters, services, the robot set from the scene and
// scene changes, and the workers' life. The command queues are in
// vyr_robot_adapter_commands.cpp, the fleet status in
// vyr_robot_adapter_status.cpp.
#include "vyr_robot_adapter.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "log_failure.h"
#include "scene/scene.h"
#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_RobotsStatus;
using qlm::protocol::vyr::Message_Scene_Changes;
using qlm::protocol::vyr::Message_VyrCMD;
using vyr::logFailure;

namespace {

// The poll step of waitForRobotChange, and so also the rate at which a waiting caller repeats its
// warning line.
constexpr std::chrono::milliseconds kWaitStep(100);
// The scene watch polls at this period, so a recomputed robot set can wait up to a second before
// applyRobotChanges acts on it. Callers of waitForRobotChange wait that long too.
constexpr std::chrono::milliseconds kWatchPeriod(1000);
// Robots synchronised with a new scene at the same time.
constexpr size_t kSyncThreads = 16;

// How a scene robot is served.
enum class RobotKind { Simulated, Real, Ignored };

// Sorts a robot by its properties and fills `ip` only for a Real one. With neither a true
// is_simulation nor an ip property the robot is Ignored and gets no record.
RobotKind kindOf(const qlm::protocol::vyr::Message_Robot& robot, std::string& ip) {
  for (const auto& p : robot.property()) {
    // This pass runs to its end before any ip is looked at, so a true is_simulation wins whatever
    // the property order: {ip, is_simulation=true} gives Simulated. A false value decides nothing
    // and leaves the choice to the ip.
    if (p.key() == "is_simulation" && p.has_bool_value() && p.bool_value()) return RobotKind::Simulated;
  }
  for (const auto& p : robot.property()) {
    if (p.key() == "ip") {
      ip = p.string_value();
      // The presence of the key makes the robot Real, not its content. With several ip properties
      // the first one counts.
      return RobotKind::Real;
    }
  }
  return RobotKind::Ignored;
}

}  // namespace

// One service's workers: at most kServiceThreads, started as calls come
// and find every worker busy, kept until shutdown. Calls start in the order
// they came; a call whose key (the service's arguments) is waiting or
// running already joins it instead of repeating the work, so repeated calls
// cost nothing and a robot that does not answer holds one worker at most
// per call in progress.
class VyrRobotAdapter::ServiceWorker {
 public:
  // A limit per service, not for the plug-in: each service named in startTask has its own
  // ServiceWorker.
  static constexpr size_t kServiceThreads = 4;

  explicit ServiceWorker(std::string name) : name_(std::move(name)) {}
  // A second stop() after an explicit one finds threads_ already swapped out and joins nothing.
  ~ServiceWorker() { stop(); }

  // False when the same work is waiting or running (the call joins it) or
  // the worker is stopping.
  bool submit(const std::string& key, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || keys_.count(key)) return false;
    // The key goes in together with the call and leaves only when the work has ended, so a repeat
    // is refused during the waiting time and during the run.
    keys_.insert(key);
    calls_.push_back({key, std::move(work)});
    // The new call is already in calls_ here. First call: 0 idle < 1 waiting, so a thread starts.
    // A second call before that thread has taken the first: 1 idle < 2 waiting, so another starts.
    // With an idle worker for every waiting call none is added.
    if (idle_ < calls_.size() && threads_.size() < kServiceThreads) {
      try {
        threads_.emplace_back([this] { run(); });
        // A new thread counts as idle from its creation, because run() subtracts one when it takes
        // a call. When emplace_back throws, this line is skipped and the count still matches the
        // threads that exist.
        ++idle_;
      } catch (const std::exception& e) {
        // The workers there are take the call.
        QLM_LOG(error, name_, std::string(e.what()));
      }
    }
    wake_.notify_one();
    return true;
  }
  // Ends the workers after the calls in progress; waiting calls are dropped.
  void stop() {
    // The threads are moved out under the lock but joined after it is released: a worker needs
    // mutex_ to finish its call and to see stopping_, so joining with the lock held would
    // deadlock. For the same reason a call must not stop its own worker.
    std::vector<std::thread> joined;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      calls_.clear();
      joined.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : joined) t.join();
  }

 private:
  struct Call {
    std::string key;
    std::function<void()> work;
  };
  void run() {
    for (;;) {
      Call call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
        // Stopping is tested before the queue, so a woken worker leaves without taking another
        // call.
        if (stopping_) return;
        call = std::move(calls_.front());
        calls_.pop_front();
        --idle_;
      }
      // Runs without mutex_, so submit() and the other workers go on during a call that may take
      // minutes.
      logFailure(name_, call.work);
      // Declared after `call`, this lock is released before `call` is destroyed, so whatever the
      // work captured is freed outside the mutex. The key goes and the worker turns idle in one
      // step, so submit() sees both or neither.
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.erase(call.key);
      ++idle_;
    }
  }

  const std::string name_;
  std::mutex mutex_;  // guards the five below
  std::condition_variable wake_;
  bool stopping_ = false;
  size_t idle_ = 0;  // workers waiting for a call
  std::deque<Call> calls_;
  std::set<std::string> keys_;  // of the calls waiting and those running
  std::vector<std::thread> threads_;
};

// Constructor and destructor are defined here because the services map holds unique_ptr to
// ServiceWorker, which the header only declares. Destroying such a pointer needs the complete
// type.
VyrRobotAdapter::VyrRobotAdapter() = default;

// The workers, tasks and call-backs use `this`, so they have to end before the members are
// destroyed.
VyrRobotAdapter::~VyrRobotAdapter() { shutdown(); }

void VyrRobotAdapter::loadFromConfigFile() {
  // Read anew at each scene change, so a new value counts from the next change on.
  loadParam(autoUpdateScene, "AutoUpdateScene", true, qlm::param_group::SAFETY, "是否自动同步场景", true);
  loadParam(robotPushDataInterval, "RobotPushDataInterval", 100u, 100u, 15000u, qlm::param_group::NETWORK, "机器人推送数据频率",
            true);
}

void VyrRobotAdapter::setSubscriberCallBack() {
  setTopicCallBack<Message_RobotsStatus>(&VyrRobotAdapter::messageRobotsStatusCallback, this);
  setTopicCallBack<Message_VyrCMD>(&VyrRobotAdapter::messageVyrCMDCallback, this);
  createPublisher<Message_RobotsStatus>();
  // The handler captures `this`, which is why shutdown() disconnects it first. The scene store
  // calls it on the thread that changes the scene, so a slow handler holds that thread.
  sceneConnection = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](Message_Scene_Changes changes) { sceneChangeCallback(std::move(changes)); });
  setServiceCallBack("setParams", &VyrRobotAdapter::setParams);
  setServiceCallBack("saveParams", &VyrRobotAdapter::saveParams);
  setServiceCallBack("reloadParams", &VyrRobotAdapter::reloadParams);
  setServiceCallBack("switchMap", &VyrRobotAdapter::switchMap);
  setServiceCallBack("syncScene", &VyrRobotAdapter::syncScene);
  setServiceCallBack("unsynchronisedRobots", &VyrRobotAdapter::unsynchronisedRobotList);
  setInitialized(true);
}

void VyrRobotAdapter::run() {
  // A repeated call does nothing, so there is one watch and one publisher. The watch matters to
  // the others: it alone clears robotsChanging, and robot tasks wait for that.
  if (started.exchange(true)) return;
  startWorker("watchScene", &VyrRobotAdapter::watchScene);
  startWorker("watchRobotErrors", &VyrRobotAdapter::watchRobotErrors);
  startWorker("logRobotsStatus", &VyrRobotAdapter::logRobotsStatus);
  startWorker("publishRobotsStatus", &VyrRobotAdapter::publishRobotsStatus);
}

void VyrRobotAdapter::startWorker(const char* name, void (VyrRobotAdapter::*body)()) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  // shutdown() sets stopping and takes the workers under this same mutex. A thread is therefore
  // either in the list and gets joined, or is not started at all.
  if (stopping) return;
  try {
    // `name` is kept as a bare pointer for the thread's whole life, so it must have static
    // storage, as the literals in run() have.
    workers.emplace_back([this, name, body] { logFailure(name, [this, body] { (this->*body)(); }); });
  } catch (const std::exception& e) {
    QLM_LOG(error, name, std::string(e.what()));
  }
}

// ---- services ----

void VyrRobotAdapter::setParams(std::string vehicleId, std::string json) {
  // The json serves twice: as part of the key that recognises a repeated call, and as the captured
  // value handed to the robot later on the worker's thread.
  robotTask("setParams", "setPramas wait for robot change complete", "setPramas error: cannot find car with vehicle_id: ",
            std::move(vehicleId), json, [json](vyr::real_robot& robot) { robot.setParams(json); });
}

void VyrRobotAdapter::saveParams(std::string vehicleId, std::string json) {
  robotTask("saveParams", "savePramas wait for robot change complete", "savePramas error: cannot find car with vehicle_id: ",
            std::move(vehicleId), json, [json](vyr::real_robot& robot) { robot.saveParams(json); });
}

void VyrRobotAdapter::reloadParams(std::string vehicleId, std::string json) {
  robotTask("reloadParams", "reloadPramas wait for robot change complete", "reloadPramas error: cannot find car with vehicle_id: ",
            std::move(vehicleId), json, [json](vyr::real_robot& robot) { robot.reloadParams(json); });
}

void VyrRobotAdapter::switchMap(std::string vehicleId, std::string mapName) {
  robotTask("switchMap", "switchMap wait for robot change complete", "switchMap error: cannot find car with vehicle_id: ",
            std::move(vehicleId), mapName, [mapName](vyr::real_robot& robot) { robot.switchMap(mapName); });
}

void VyrRobotAdapter::syncScene(std::string vehicleId) {
  // With no argument beside the vehicle, repeated calls for one robot share a key and join. The
  // archive is fetched when the work runs, after the wait for the robot set, so it holds the scene
  // of that moment and not of the call.
  robotTask("syncScene", "sync scene wait for robot change complete", "syncScene error: cannot find car with vehicle_id: ",
            std::move(vehicleId), std::string(),
            [](vyr::real_robot& robot) { robot.updateScene(qlm::scene::Scene::Instance()->archive()); });
}

void VyrRobotAdapter::robotTask(const char* service, const char* waiting, const char* missing, std::string vehicleId,
                                std::string key, std::function<void(vyr::real_robot&)> operation) {
  // The newline keeps the two parts of the key apart: vehicle "A1" with map "m2" gives "A1\nm2",
  // which differs from "A" with "1m2". The same vehicle with another map is separate work and may
  // run beside the first. `waiting` and `missing` are captured as pointers and must be literals.
  startTask(service, vehicleId + '\n' + key, [this, waiting, missing, vehicleId, operation] {
    if (!waitForRobotChange(waiting)) return;
    // Looked up only after the wait, so a robot whose ip has just changed is found by its new
    // record. The shared pointer keeps the record alive during the operation, even if the watch
    // removes it from the map meanwhile.
    const RobotPtr robot = findRobot(vehicleId);
    if (!robot) {
      QLM_LOG_RAW(error, std::string(missing) + vehicleId);
      return;
    }
    operation(*robot);
  });
}

// ---- robot set ----

bool VyrRobotAdapter::updateRobots() {
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  bool hadSimulated = false;
  bool hasSimulated = false;
  bool any = false;
  std::vector<std::string> simulatedNow;
  {
    std::unique_lock<std::shared_mutex> lock(robotsMutex);
    for (const auto& entry : realRobotIps) QLM_LOG(info, "before scene changed", "real robot", entry.first, entry.second);
    for (const auto& id : simRobotIds) QLM_LOG(info, "before scene changed", "simulation robot", id);
    hadSimulated = !simRobotIds.empty();
    realRobotIps.clear();
    simRobotIds.clear();
    for (const auto& group : scene.robot_group()) {
      for (const auto& robot : group.robot()) {
        std::string ip;
        switch (kindOf(robot, ip)) {
          case RobotKind::Simulated:
            simRobotIds.push_back(robot.id());
            QLM_LOG(error, "add simulation robot", robot.id(), group.name());
            break;
          case RobotKind::Real:
            // Keyed by id, so when an id occurs twice among the real robots the later ip wins.
            realRobotIps[robot.id()] = ip;
            QLM_LOG(info, "add real robot", robot.id(), ip, group.name());
            break;
          case RobotKind::Ignored:
            break;
        }
      }
    }
    for (const auto& entry : realRobotIps) QLM_LOG(info, "after scene changed", "real robot", entry.first, entry.second);
    for (const auto& id : simRobotIds) QLM_LOG(info, "after scene changed", "simulation robot", id);
    hasSimulated = !simRobotIds.empty();
    any = hasSimulated || !realRobotIps.empty();
    // Set under the lock so the watch, which clears it under the same lock,
    // never loses a recomputation made after its apply.
    robotsChanging.store(true);
  }
  // VyrSimRobot only queues these requests; called without our lock.
  if (hadSimulated) callService<void>(kSimRobotPlugin, "deleteAllSimRobots");
  if (hasSimulated) callService<void>(kSimRobotPlugin, "addManySimRobots");
  return any;
}

void VyrRobotAdapter::watchScene() {
  // Until the scene holds a robot that can be served, the watch recomputes the set itself each
  // second and does not rely on a change signal.
  while (!updateRobots()) {
    {
      std::unique_lock<std::shared_mutex> lock(robotsMutex);
      // updateRobots() has set the flag although there is nothing to apply. Left set, it would
      // keep every robot task waiting for as long as the scene stays empty.
      robotsChanging.store(false);
    }
    if (!pause(kWatchPeriod)) return;
    QLM_LOG_TEXT(warning, "didn't configure any real robot with ip or simulation robot in this scene");
  }
  // This loop is not left for the first one when a later scene has no robots: the pass then just
  // removes every record.
  for (;;) {
    if (robotsChanging.load()) logFailure("watchScene", [this] { applyRobotChanges(); });
    if (!pause(kWatchPeriod)) return;
  }
}

void VyrRobotAdapter::applyRobotChanges() {
  QLM_LOG_RAW(info, "RobotAdapter scene changed, add/remove robots");
  std::vector<RobotPtr> removed;
  {
    std::unique_lock<std::shared_mutex> lock(robotsMutex);
    for (auto it = realRobots.begin(); it != realRobots.end();) {
      const std::string& v = it->first;
      const std::string ip = it->second->getIP();
      const auto wanted = realRobotIps.find(v);
      // An unchanged id and ip keeps the record and so its running link. A changed ip takes the
      // record out here, and the loop below builds a new one for the same id, since it no longer
      // finds it.
      if (wanted != realRobotIps.end() && wanted->second == ip) {
        QLM_LOG_TEXT(warning, "real robot " + v + ":" + ip + " already exist, so remain");
        ++it;
        continue;
      }
      if (wanted != realRobotIps.end()) {
        QLM_LOG_TEXT(warning, "real robot " + v + ":" + ip + " ip changed to " + wanted->second + ", so remove");
      }
      QLM_LOG(info, "real robot remove", v + ":" + ip);
      // `v` refers to the key inside the map's node, so the log line has to come before the erase.
      // Moving the pointer out keeps the record from being destroyed while robotsMutex is held.
      removed.push_back(std::move(it->second));
      it = realRobots.erase(it);
    }
    for (const auto& entry : realRobotIps) {
      if (realRobots.count(entry.first)) continue;
      realRobots[entry.first] =
          vyr::real_robot::makeShared(entry.first, entry.second, robotPushDataInterval.get(), linkTimings);
      QLM_LOG(info, "real robot add", entry.first, entry.second);
    }
    // Cleared only when the map matches the wanted set, so a task released by waitForRobotChange
    // finds the new records. An exception earlier in the pass leaves the flag set, so the change
    // still counts as pending.
    robotsChanging.store(false);
  }
  // Stopped all first so their teardowns overlap; joined outside the lock.
  for (const auto& robot : removed) robot->requestStop();
  removed.clear();
}

// ---- scene changes ----

void VyrRobotAdapter::sceneChangeCallback(Message_Scene_Changes) {
  const auto begin = std::chrono::steady_clock::now();
  // A counter and not a flag: when two scene changes overlap, the end of the first must not let
  // the command senders go on during the second.
  ++sceneUpdating;
  QLM_LOG_RAW(warning, "scene changed: RobotAdapter callback");
  {
    std::lock_guard<std::mutex> lock(unsyncedMutex);
    // Emptied at the start, so the robots named for the former scene are not reported for this
    // one. With AutoUpdateScene off the list stays empty.
    unsynced.clear();
  }
  logFailure("sceneChangeCallback", [this] {
    updateRobots();
    if (!autoUpdateScene.get()) return;
    // updateRobots() has just set robotsChanging, so this waits for the watch's next pass. Without
    // it, the sync would go to records about to be removed and miss those about to be added.
    if (!waitForRobotChange("update scene wait for robot change complete")) return;
    syncConnectedRobots();
  });
  --sceneUpdating;
  const auto cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  QLM_LOG_RAW(warning, "RobotAdapter update scene cost: " + std::to_string(cost) + "ms");
}

void VyrRobotAdapter::syncConnectedRobots() {
  const auto archive = qlm::scene::Scene::Instance()->archive();
  // The robots to synchronise, taken by a few threads in turn; each one
  // that synchronised is marked, so the wait can name the others.
  struct Sync {
    std::mutex mutex;  // guards the three below
    std::condition_variable finished;
    size_t next = 0;
    size_t left = 0;
    std::vector<bool> synced;
    std::vector<RobotPtr> robots;
    std::vector<std::string> ids;
  };
  // Shared with the threads because they may outlive this function: after the time-out it returns
  // while slow robots are still being synchronised.
  auto sync = std::make_shared<Sync>();
  std::vector<std::string> behind;  // named in the order met: skipped, then late
  for (const auto& entry : robots()) {
    const RobotPtr robot = entry.second;
    const auto status = robot->getRobotStatus();
    const std::string v = status.uuid();
    if (status.connection_status() == 0) {
      QLM_LOG_TEXT(warning, "sceneChangeCallback: " + v + " disconnected, skip updateScene!!!");
      behind.push_back(v);
      continue;
    }
    sync->robots.push_back(robot);
    sync->ids.push_back(v);
  }
  sync->left = sync->robots.size();
  sync->synced.assign(sync->robots.size(), false);
  // 3 robots get 3 threads, 40 robots get 16, and each thread takes the next robot when done with
  // one. With no connected robot no thread starts, and the wait below ends at once because `left`
  // is 0.
  const size_t threads = std::min(kSyncThreads, sync->robots.size());
  for (size_t t = 0; t < threads; ++t) {
    startThread([sync, archive] {
      for (;;) {
        size_t i = 0;
        {
          std::lock_guard<std::mutex> lock(sync->mutex);
          if (sync->next == sync->robots.size()) return;
          i = sync->next++;
        }
        // Read without the mutex: ids and robots are filled before the first thread starts and do
        // not change afterwards.
        const std::string& v = sync->ids[i];
        bool synced = false;
        logFailure(v, [&] {
          QLM_LOG(info, v, "updateScene", 1);
          synced = sync->robots[i]->updateScene(archive);
          QLM_LOG(info, v, "updateScene", 0);
        });
        std::lock_guard<std::mutex> lock(sync->mutex);
        // vector<bool> packs its elements into shared words, so marking two different robots at
        // once would be a data race without the mutex.
        sync->synced[i] = synced;
        // Counted down for a failed robot too. The wait then ends as soon as all have been tried,
        // and the unset mark tells the failure.
        --sync->left;
        sync->finished.notify_all();
      }
    });
  }
  // One request time-out for all of them together: a robot that does not
  // answer holds the scene change no longer than that, and goes on alone.
  std::chrono::milliseconds limit;
  {
    std::shared_lock<std::shared_mutex> lock(robotsMutex);
    limit = linkTimings.request;
  }
  {
    std::unique_lock<std::mutex> lock(sync->mutex);
    // The limit covers the whole set, so a robot that no thread has reached in time counts as late
    // as well. If no thread could be started, the wait lasts the full limit and every robot is
    // named.
    sync->finished.wait_for(lock, limit, [&] { return sync->left == 0; });
    for (size_t i = 0; i < sync->ids.size(); ++i)
      if (!sync->synced[i]) behind.push_back(sync->ids[i]);
  }
  if (!behind.empty()) {
    std::string names;
    // With A disconnected, B synchronised and C late, this gives "A,C".
    for (const auto& v : behind) names += (names.empty() ? "" : ",") + v;
    QLM_LOG_RAW(warning, "robots not synchronised with the scene: " + names);
  }
  std::lock_guard<std::mutex> lock(unsyncedMutex);
  // The list shows the state when the wait ended. A robot that finishes later stays in it until
  // the next scene change.
  unsynced.swap(behind);
}

std::vector<std::string> VyrRobotAdapter::unsynchronisedRobots() const {
  std::lock_guard<std::mutex> lock(unsyncedMutex);
  return unsynced;
}

// Two laggards give ["A","C"], none gives [].
std::string VyrRobotAdapter::unsynchronisedRobotList() { return nlohmann::json(unsynchronisedRobots()).dump(); }

// ---- helpers ----

std::map<std::string, VyrRobotAdapter::RobotPtr> VyrRobotAdapter::robots() const {
  // The copy shares the records but not the map, so callers can go through it and talk to robots
  // without holding robotsMutex.
  std::shared_lock<std::shared_mutex> lock(robotsMutex);
  return realRobots;
}

std::vector<std::string> VyrRobotAdapter::simulatedRobotIds() const {
  std::shared_lock<std::shared_mutex> lock(robotsMutex);
  return simRobotIds;
}

VyrRobotAdapter::RobotPtr VyrRobotAdapter::findRobot(const std::string& vehicleId) const {
  std::shared_lock<std::shared_mutex> lock(robotsMutex);
  const auto it = realRobots.find(vehicleId);
  return it == realRobots.end() ? nullptr : it->second;
}

void VyrRobotAdapter::setLinkTimings(const vyr::LinkTimings& timings) {
  std::unique_lock<std::shared_mutex> lock(robotsMutex);
  linkTimings = timings;
  ownTimings = timings;
}

void VyrRobotAdapter::startTask(const char* service, std::string key, std::function<void()> work) {
  ServiceWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (stopping) return;
    auto& slot = services[service];
    // Created on the service's first call; construction starts no thread. Only the pointer is
    // fetched under threadsMutex, and submit() then works under the worker's own mutex.
    if (!slot) slot = std::make_unique<ServiceWorker>(service);
    worker = slot.get();
  }
  // Workers live until shutdown, which stops them only after stopping is
  // set: the pointer stays good here.
  if (!worker->submit(key, std::move(work))) QLM_LOG(info, service, "joins the same call in progress");
}

void VyrRobotAdapter::startThread(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (stopping) return;
    // Counted before the thread exists. Counting inside the thread would let shutdown() see zero
    // and go on while the thread is about to start.
    ++runningTasks;
  }
  try {
    std::thread([this, work = std::move(work)] {
      logFailure("sync", work);
      std::lock_guard<std::mutex> lock(threadsMutex);
      --runningTasks;
      // Notified with the mutex still held. Once shutdown() sees the count at zero the object may
      // be destroyed, so the detached thread must not touch threadsWake after unlocking.
      threadsWake.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    QLM_LOG(error, "sync", std::string(e.what()));
    std::lock_guard<std::mutex> lock(threadsMutex);
    // No thread was made, so its count is taken back here; otherwise shutdown() would wait for it
    // without end.
    --runningTasks;
    threadsWake.notify_all();
  }
}

bool VyrRobotAdapter::waitForRobotChange(const char* warning) {
  while (robotsChanging.load()) {
    QLM_LOG_RAW(warning, warning);
    if (!pause(kWaitStep)) return false;
  }
  return true;
}

bool VyrRobotAdapter::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(threadsMutex);
  // wait_for returns the value of the predicate, so the negation gives false on shutdown and true
  // after the full time. The predicate matters because finished tasks notify the same condition
  // variable, and those wake-ups must not shorten the pause. Once stopping is set it returns at
  // once.
  return !threadsWake.wait_for(lock, duration, [this] { return stopping; });
}

// The steps follow who uses what: first no new work, then the threads that change the map, then
// the records, then the services and chains that talk to them. A second call, as from the
// destructor after a test, finds the containers empty.
void VyrRobotAdapter::shutdown() {
  sceneConnection.disconnect();
  // No worker or sender is started once stopping is set; each one ends at
  // its next pause (a sender after the send in progress).
  std::vector<std::thread> joined;
  {
    std::unique_lock<std::mutex> lock(threadsMutex);
    stopping = true;
    threadsWake.notify_all();
    joined.swap(workers);
  }
  // The watch is joined before the records are taken, because it is the one that adds them: after
  // this line none can appear in realRobots. The join is made without threadsMutex, which the
  // workers need in pause().
  for (auto& t : joined) t.join();
  std::map<std::string, RobotPtr> dropped;
  {
    std::unique_lock<std::shared_mutex> lock(robotsMutex);
    dropped.swap(realRobots);
  }
  // Retiring the records first ends the long waits of running services
  // and the requests of the command chains.
  for (const auto& entry : dropped) entry.second->requestStop();
  std::map<std::string, std::unique_ptr<ServiceWorker>> workersOfServices;
  {
    std::unique_lock<std::mutex> lock(threadsMutex);
    workersOfServices.swap(services);
  }
  // Joins the service threads, which may be inside a call on a robot. That is why requestStop()
  // comes first: it ends the long waits that would hold this join.
  for (auto& entry : workersOfServices) entry.second->stop();
  cutSendingPauses();
  {
    std::unique_lock<std::mutex> lock(threadsMutex);
    // Sync threads are detached and chains run on event loops, so there is nothing to join; the
    // two counts stand in for it.
    threadsWake.wait(lock, [this] { return runningTasks == 0 && sendingChains == 0; });
  }
  dropped.clear();
}
