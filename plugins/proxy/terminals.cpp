// The terminal record's step of the status pass (see terminals.h).
#include "terminals.h"

#include "device.h"
#include "status_json.h"
#include "utils/sleep.h"
#include "vyr/device_status.pb.h"
#include "vyr_proxy.h"

namespace {
// Paces the terminal messages: each bound terminal adds it to a pass.
constexpr uint64_t kTerminalPauseMs = 200;
}  // namespace

void terminals::terminalsInfo(VyrProxy& plugin, device& dev) {
  qlm::protocol::vyr::Message_TerminalsStatus status;
  qlm::protocol::vyr::Message_TerminalStatus* entry = status.add_terminals();
  entry->set_name(name);
  const bool connected = dev.connected.load();
  entry->set_connected(connected);
  entry->set_reachable(connected);
  qlm::utils::sleep(kTerminalPauseMs);
  plugin.statusOutbox().publish(status);
  QLM_LOG_RAW(info, "terminals publishInfo = " + proxy::statusJson(status));
}
