// The plug-in's side of the status push: the WebSocket thread that owns the
// server and its worker, and the on-subscribe hook that starts a push of the
// robots-status document for each new subscriber.
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/logger/logger.h"
#include "vyr_order_adapter.h"
#include "ws/ws_server.h"

// Publishes the server under the mutex so that stopWsServer() and wsPort() can reach it, serves on
// this thread until the server ends, then withdraws the pointer. Exceptions are logged here
// because one leaving a thread's function would end the process.
void VyrOrderAdapter::wsServerThread(VyrOrderAdapter* plugin) {
  try {
    auto server = std::make_shared<vyr::ws_server>();
    {
      std::lock_guard<std::mutex> lock(plugin->wsServerMutex_);
      // Flag and pointer share one lock: either the stop came first and nothing starts, or
      // stopWsServer() finds the pointer.
      if (plugin->wsStopping_) return;
      plugin->wsServer_ = server;
    }
    std::thread worker([plugin, server] {
      try {
        server->process_messages([plugin](vyr::ws_server::connection_hdl connection, vyr::ws_server* s) {
          plugin->onRobotsStatusSubscribe(std::move(connection), s);
        });
      } catch (const std::exception& e) {
        QLM_LOG(error, "ws_server process_messages error", e.what());
      } catch (...) {
        QLM_LOG(error, "ws_server process_messages error", "unknown exception");
      }
    });
    // The worker ends with the server, however run() ends.
    struct WindDown {
      std::shared_ptr<vyr::ws_server>& server;
      std::thread& worker;
      ~WindDown() {
        // Stopping must precede the join, since the worker may be asleep on its queue. This also
        // covers run() throwing when it cannot listen.
        server->stop();
        worker.join();
      }
    } windDown{server, worker};
    const int port = plugin->httpSettings_.webSocketPort;
    // A negative setting selects the parameter's port; 0 is passed on and takes a free port.
    server->run(port >= 0 ? static_cast<uint16_t>(port) : plugin->VyrWebSocketServerPort.get());
  } catch (const std::exception& e) {
    QLM_LOG(error, "initial ws server error", e.what());
  } catch (...) {
    QLM_LOG(error, "initial ws server error", "unknown exception");
  }
  std::lock_guard<std::mutex> lock(plugin->wsServerMutex_);
  plugin->wsServer_.reset();
}

void VyrOrderAdapter::onRobotsStatusSubscribe(std::weak_ptr<void> connection, vyr::ws_server* server) {
  server->push_every(
      std::move(connection), [this] { return std::chrono::milliseconds(VyrWSProcessingDataFreq.get()); },
      [this] { return robotsStatusText(); });
}

uint16_t VyrOrderAdapter::wsPort() const {
  std::lock_guard<std::mutex> lock(wsServerMutex_);
  return wsServer_ ? wsServer_->port() : 0;
}

void VyrOrderAdapter::stopWsServer() {
  std::shared_ptr<vyr::ws_server> server;
  {
    std::lock_guard<std::mutex> lock(wsServerMutex_);
    wsStopping_ = true;
    server = wsServer_;
  }
  // Called outside the lock; the local copy keeps the server alive even if its thread resets
  // wsServer_ meanwhile.
  if (server) server->stop();
}
