// VyrDoorAdapter: drives the site's automatic doors through a small digital
// I/O module per door over Modbus TCP (door_info.h). A polling worker keeps
// every door connected, reads each door's input and publishes the whole
// doors status after each door; the service "CallDoor" (door, mode) switches
// a door's output on (1) or off (0).
//
// Threads: the host's thread (slots), the polling worker, the call queue
// that carries out "CallDoor" calls in order, and the thread that changes
// the scene (the scene slot rereads the doors). `mutex_` guards the door
// list, every door's exchanges and `dst`; it is never held while the status
// is published nor across the worker's waits. Doors are shared: the worker
// walks a copy of the list, and a door replaced by a scene change is
// retired and its socket closed under the lock, so it is never used again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "call_queue.h"
#include "core/nplugin.h"
#include "door_info.h"
#include "door_timing.h"
#include "polling_worker.h"
#include "vyr/device_status.pb.h"
#include "vyr/scene.pb.h"

class VyrDoorAdapter : public qlm::NPluginInterface {
 public:
  static constexpr const char* kService = "CallDoor";

  explicit VyrDoorAdapter(const DoorTiming& timing = DoorTiming());
  // Ends the worker and the calls and closes every door (the host never
  // destroys the plug-in; tests do).
  ~VyrDoorAdapter() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  // Reads the doors and starts the polling worker, which runs whether or
  // not the scene has doors.
  void run() override;

  // The service: queues the switching of the door's output and returns.
  void CallDoor(const std::string& doorName, int mode);
  void sceneChangeCallback(const qlm::protocol::vyr::Message_Scene_Changes& notice);
  // Reads the scene's doors into a new list that replaces the old one.
  void get_door_info();

  // A copy of the current list.
  std::vector<std::shared_ptr<door_info>> doors() const;

 private:
  // mutex_ held for the next four.
  bool modbus_connect(door_info& door);
  void modbus_close();
  void DoorInfo(door_info& door);
  // Runs one Modbus exchange of `door` under the adapter's one transaction
  // counter: every door's requests are numbered in a single sequence.
  template <typename Exchange>
  int numbered(door_info& door, Exchange exchange);

  // Logs the head of a reply (`length` bytes of it came) after a failed
  // read: the bytes that did come tell a wrong peer from a silent one.
  void message_debug(const uint8_t* reply, size_t length);

  void switchDoor(const std::string& doorName, int mode);
  void pass();
  void pollDoor(const std::shared_ptr<door_info>& door);
  void publishCopy(const qlm::protocol::vyr::Message_DoorsStatus& status);

  const DoorTiming timing_;
  std::atomic<int> door_number{0};
  std::atomic<bool> _sceneChanged{false};

  mutable std::mutex mutex_;  // guards _doors, dst, transaction_id_ and every door (fields and client)
  std::vector<std::shared_ptr<door_info>> _doors;
  qlm::protocol::vyr::Message_DoorsStatus dst;
  uint32_t transaction_id_ = 1;  // low 16 bits: identifier of the next request of any door

  device_calls::PollingWorker worker_;
  boost::signals2::scoped_connection sceneConnection_;
  device_calls::CallQueue calls_;
};
