// tcp_adapter: the process-wide object through which the order interface
// answers the robot protocol on two of a robot's own ports, the status port
// (19204) and the configuration port (19207), so that a client written for a
// robot can read from and configure this process. It owns one framed TCP
// server per port and, per port, a table of named callbacks. Every request
// of a port is handed to every callback of that port, in ascending byte
// order of their names; the adapter itself never answers. Each callback
// reads the header's type and answers, or not, through the server it is
// given.
//
// The ports are those of the order interface's port table (tcp_ports.h);
// both listen on 0.0.0.0 from the first Instance() call on. The class is
// exported from the plug-in library so that code loaded into the same
// process can register further callbacks.
//
// Locks: one per port, each guarding that port's table, taken by
// registration, removal and the request walk. A callback runs with its
// port's lock held, so requests of one port pass one at a time, and a
// callback must not add or remove callbacks of its own port. The two ports
// never block each other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/network/nolt_tcp_server.h"
#include "utils/network/protocol_header.h"
#include "utils/network/tcp_session.h"

#define VYR_TCP_ADAPTER_API __attribute__((visibility("default")))

class VYR_TCP_ADAPTER_API tcp_adapter {
 public:
  using Server = qlm::utils::network::tcp::NoltTCPServer;
  using Session = qlm::utils::network::tcp::TCPSession;
  // body, the connection it came on, its header (host byte order), the
  // server of the port.
  using Callback = std::function<void(const std::vector<uint8_t>&, std::shared_ptr<Session>,
                                      std::shared_ptr<qlm::ProtocolHeader>, std::shared_ptr<Server>)>;

  // The one adapter, made (and its ports opened) on the first call.
  static tcp_adapter& Instance();

  tcp_adapter(const tcp_adapter&) = delete;
  tcp_adapter& operator=(const tcp_adapter&) = delete;

  // Registers a callback under a name; a name already taken keeps its first
  // callback (logged "existed").
  void add_status_callback(std::string name, Callback callback);
  void add_config_callback(std::string name, Callback callback);
  // Removes the callback of that name (an absent name is logged "absent").
  void clear_status_callback(std::string name);
  void clear_config_callback(std::string name);

 private:
  tcp_adapter();
  ~tcp_adapter();

  // The servers' request handlers: every callback of the port, in name
  // order, under the port's lock. A callback that throws ends the walk of
  // that request; the exception goes on to the server.
  void status_callback(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                       std::shared_ptr<qlm::ProtocolHeader> header);
  void config_callback(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                       std::shared_ptr<qlm::ProtocolHeader> header);

  using Handler = void (tcp_adapter::*)(const std::vector<uint8_t>&, std::shared_ptr<Session>,
                                        std::shared_ptr<qlm::ProtocolHeader>);
  // Makes the server of one port into `server`, installs the handler and
  // starts it; a port that cannot be opened is logged and stays closed.
  void openPort(std::shared_ptr<Server>& server, uint16_t port, Handler handler);

  std::shared_ptr<Server> statusServer_;  // port 19204
  std::shared_ptr<Server> configServer_;  // port 19207
  std::map<std::string, Callback> statusCallbacks_;
  std::mutex statusMutex_;  // guards statusCallbacks_
  std::map<std::string, Callback> configCallbacks_;
  std::mutex configMutex_;  // guards configCallbacks_
};
