// vyr::real_robot: the robot link's object for one real robot of the site.
// It holds the robot's identity (vehicle id, IP address), its latest status,
// the measured delay of its status stream, the text of a vehicle-id
// mismatch, one connection per request port and the push connection with
// the background thread that keeps the status stream alive.
//
// The plug-in keeps one record per real robot in its robot map, held by
// boost::shared_ptr; records are never copied. Commands reach the robot
// through sendRobotCMD: one connection per request port, kept open between
// requests and checked without waiting before each one. Failures towards the
// robot are reported, not thrown: a false result, an empty answer, the
// process-wide error 53201 and a log line.
//
// Locks and what they guard:
//   statusMutex                 robotStatus (shared for readers)
//   errorMutex                  errorMsg
//   delayMutex                  networkDelay (shared for readers)
//   mutex19204 ... mutex19210   the matching client slot and every use of the
//                               connection in it
//   stopMutex                   only the wait of the status thread's pauses
// Lock order: errorMutex may be taken while statusMutex is held exclusively
// (the status thread); no other operation holds two of these locks at once.
// No lock is held while code outside the record runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include "asyn_client.h"
#include "link_timings.h"
#include "robot_protocol.h"
#include "vyr/robot_status.pb.h"

namespace vyr {

class real_robot {
 public:
  // Process-wide error raised when a request to a robot fails on the network.
  static constexpr uint16_t kRequestFailedError = 53201;

  // Builds the record (status: uuid = vehicleId, connection_status 0 and the
  // parameter "ip") and starts the status thread. Throws when the thread
  // cannot be started; the record then does not exist.
  real_robot(std::string vehicleId, std::string ip, uint32_t pushInterval, LinkTimings timings = LinkTimings());
  // Stops and joins the status thread, then drops every connection. The
  // owner destroys the record only when no other thread is inside it.
  ~real_robot();
  real_robot(const real_robot&) = delete;
  real_robot& operator=(const real_robot&) = delete;

  // Clears `running`, wakes the status thread's pauses and marks the record
  // retired. Owners call it on every record they drop before releasing any,
  // so the teardowns overlap; the destructor calls it too. Idempotent.
  void requestStop();
  // True once requestStop() has been called: long waits on this robot give up.
  bool retired() const { return !running.load(); }

  // Drops the five request-port connections (the push connection stays).
  // A port whose mutex is held by an exchange in progress is skipped and its
  // line says "busy": that exchange closes its own connection if it fails,
  // and this call never waits behind a robot.
  void clearConnections();

  // One request on the port named in `cmd` and the robot's answer: true
  // when an answer came. A network failure gives false, `answer` = {},
  // error 53201 and a log line; an unknown port gives false and leaves
  // `answer` alone. Never raises.
  bool sendRobotCMD(qlm::protocol::vyr::Message_RobotCMD cmd, nlohmann::json& answer);
  // Requests 4100, 4101 and 4102 on port 19207 with `json` as body, sent as
  // given; the answer shows only in the log.
  void setParams(std::string json);
  void saveParams(std::string json);
  void reloadParams(std::string json);

  // Copies the status parameter `key` into target[key]: its text parsed as
  // JSON, or the text itself as a JSON string when it is not JSON. False,
  // and target unchanged, when the status has no such parameter.
  static bool statusParamToJson(const qlm::protocol::vyr::Message_RobotStatus& status, const std::string& key,
                                nlohmann::json& target);

  qlm::protocol::vyr::Message_RobotStatus getRobotStatus() const;
  int32_t getNetworkDelay() const;
  std::string getIP() const { return ip; }
  std::string getErrorMsg() const;

  // Writes header and body as one buffer in one write; the header's
  // `length` becomes the body's byte count. A failed write is the client's
  // system error (the client is then closed).
  static void sendJson(const boost::shared_ptr<network::asyn_client>& client, const ProtocolHeader& header,
                       const std::string& body, std::chrono::milliseconds timeout);

  // Reads one message and returns its body parsed as JSON. The header and
  // the body are each read under their own deadline, so a message may take
  // twice the time-out; no header field but `length` is looked at.
  // Raises:
  //  - the client's system error when a read fails or times out (the client
  //    is closed; nothing of the message is returned);
  //  - a system error "vyr core --> qlm frame too long" (message_size) when
  //    `length` exceeds kMaxFrameBody, after closing the client and before
  //    allocating anything;
  //  - BadFrameError when the body is empty or not JSON; the frame has been
  //    read whole, so the connection stays open and the next message reads.
  static nlohmann::json receiveJson(const boost::shared_ptr<network::asyn_client>& client,
                                    std::chrono::milliseconds timeout);

 private:
  // One request port: its connection slot, the slot's mutex and the base of
  // its log numbers ((port - 19200) * 10).
  struct PortSlot {
    uint16_t port;
    boost::shared_ptr<network::asyn_client>* client;
    boost::mutex* mutex;
    int logNumber;
  };
  // The slot of a request port; nullptr for any other port.
  PortSlot* slotOf(uint16_t port);

  // The status thread's body: keeps the push stream alive until stopped.
  void updateRobotStatus();
  // Runs updateRobotStatus and logs whatever escapes it.
  void runStatusThread();
  // Waits `duration`, or less when the record is stopped; true while the
  // record still runs.
  bool pauseWhileRunning(std::chrono::milliseconds duration);
  void requestParams(uint32_t code, std::string json);

  nlohmann::json includedFields;  // push recipe fields; written before the thread starts
  qlm::protocol::vyr::Message_RobotStatus robotStatus;
  mutable boost::shared_mutex statusMutex;
  boost::shared_ptr<network::asyn_client> pushClient;  // status thread only (destructor after the join)
  boost::shared_ptr<network::asyn_client> client19204;
  boost::mutex mutex19204;
  boost::shared_ptr<network::asyn_client> client19205;
  boost::mutex mutex19205;
  boost::shared_ptr<network::asyn_client> client19206;
  boost::mutex mutex19206;
  boost::shared_ptr<network::asyn_client> client19207;
  boost::mutex mutex19207;
  boost::shared_ptr<network::asyn_client> client19210;
  boost::mutex mutex19210;
  std::string errorMsg;
  mutable boost::mutex errorMutex;
  int32_t networkDelay = 0;
  mutable boost::shared_mutex delayMutex;
  const std::string vehicleId;
  const std::string ip;
  const uint32_t pushInterval;
  const LinkTimings timings;
  std::atomic<bool> running{true};
  std::mutex stopMutex;
  std::condition_variable stopped;  // signalled by requestStop()
  PortSlot slots[5];
  boost::thread statusThread;  // last: started when everything else exists

  friend struct RealRobotTestAccess;
};

}  // namespace vyr
