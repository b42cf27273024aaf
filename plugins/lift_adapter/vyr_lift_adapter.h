// VyrLiftAdapter: drives the site's lifts without the device proxy. For
// every lift of the scene whose "protocolname" is "modbus" it keeps a Hoist
// (Modbus registers, hoist.h), for "tcp" a JBO (lift controller, jbo.h). It
// offers the service "CallLift" in two forms: the dispatcher's (lift, area),
// the area translated through the lift's "areaFloorTable", and the
// driver's own (lift, target, mode). It runs a polling
// worker that keeps every driver connected, asks each lift for its state
// and publishes it on the lifts status topic, one lift per message.
//
// Threads: the host's thread (slots), the polling worker, one call queue
// per driver (calls to one lift run in order, different lifts in
// parallel), and the thread that changes the scene (the scene slot rereads
// the lifts). Drivers are shared: the worker and the service walk copies of
// the lists, so a scene change never frees a driver in use; it swaps the
// lists under `listMutex_` and retires the replaced drivers, closing their
// links. Lock order: listMutex_ is never held while a driver's lock is
// taken; a driver's lock is never held while a status is published.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "core/nplugin.h"
#include "hoist.h"
#include "jbo.h"
#include "lift_timing.h"
#include "polling_worker.h"
#include "vyr/device_status.pb.h"
#include "vyr/scene.pb.h"

class VyrLiftAdapter : public qlm::NPluginInterface {
 public:
  static constexpr const char* kService = "CallLift";

  explicit VyrLiftAdapter(const LiftTiming& timing = LiftTiming());
  // Ends the worker and retires every driver (the host never destroys the
  // plug-in; tests do).
  ~VyrLiftAdapter() override;

  void loadFromConfigFile() override;
  // The status publisher, the service and the scene slot.
  void setSubscriberCallBack() override;
  // Reads the lifts and starts the polling worker, which runs whether or
  // not the scene has lifts.
  void run() override;

  // Reads the scene's lifts into new driver lists that replace the old.
  void get_hoist_info();
  // The service "CallLift": without `mode` (the dispatcher's call) `target`
  // is a scene area or "CLOSEDOOR" (callArea); with it, CallLift.
  void CallLiftService(std::string liftName, std::string target, std::string mode);
  // Queues the call on the lift's driver and returns at once: for a lift
  // controller mode 1 goes to floor `target`, 2 closes the door, 3 asks
  // for the status; for a hoist mode 0 or 1 runs to layer `target`.
  void CallLift(const std::string& liftName, const std::string& target, int mode);
  // The dispatcher's call: a lift controller goes to the floor of `area`
  // (closes its door for "CLOSEDOOR"); a hoist runs to the layer of `area`
  // in run mode 0 ("CLOSEDOOR" asks nothing of a hoist, which has no door).
  // A lift that is not there, or an area its table does not map to a
  // floor (to a decimal layer, for a hoist), is refused with an error line.
  // False when refused.
  bool callArea(const std::string& liftName, const std::string& area);
  void sceneChangeCallback(const qlm::protocol::vyr::Message_Scene_Changes& notice);

  // Copies of the current lists.
  std::vector<std::shared_ptr<Hoist>> hoists() const;
  std::vector<std::shared_ptr<JBO>> jbos() const;

 private:
  void pass();
  void pollController(JBO& jbo);
  void pollHoist(Hoist& hoist);
  void publishUnconnected(const std::string& name);
  void publishLift(const qlm::protocol::vyr::Message_LiftsStatus& status);

  const LiftTiming timing_;
  std::atomic<bool> _sceneChanged{false};

  mutable std::mutex listMutex_;  // guards _hoists and _jbos (the lists, not the drivers)
  std::vector<std::shared_ptr<Hoist>> _hoists;
  std::vector<std::shared_ptr<JBO>> _jbos;

  device_calls::PollingWorker worker_;
  boost::signals2::scoped_connection sceneConnection_;
};
