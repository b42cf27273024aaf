// The real qlm for the order interface's tests and benchmarks: an install
// tree with the default start scripts and the order interface, more
// plug-ins beside it, the order interface's parameters in robot.param, and
// its ports moved to free ones before qlm starts.
#pragma once

#include <stdlib.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include "support/free_ports.h"
#include "support/host_process.h"
#include "tcp/tcp_ports.h"

namespace order_test {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::string>;

// The default start scripts and the order interface as the only plug-in.
inline void installDefaults(const host_test::InstallTree& tree) {
  const fs::path bin = QLM_TEST_BIN_DIR;
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(bin / "lua_scripts" / script, tree.path("lua_scripts/") + script,
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(bin / "plugins/VyrOrderAdapter.so", tree.path("plugins/VyrOrderAdapter.so"));
}

// Adds built plug-ins beside the order interface.
inline void addPlugins(const host_test::InstallTree& tree, std::initializer_list<const char*> plugins) {
  for (const char* plugin : plugins) {
    const std::string file = std::string(plugin) + ".so";
    fs::copy_file(fs::path(QLM_TEST_BIN_DIR) / "plugins" / file, tree.path("plugins/") + file);
  }
}

// The order interface's rows of robot.param (none while it has no table).
inline Rows storedParams(const std::string& path) {
  Rows rows;
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "SELECT Key, Value FROM VyrOrderAdapter");
    while (select.executeStep()) rows[select.getColumn(0).getString()] = select.getColumn(1).getString();
  } catch (const std::exception&) {
    rows.clear();
  }
  return rows;
}

// Stores parameter values of the order interface in robot.param before
// qlm first opens it, in the store's table format.
inline void storeParams(const std::string& path, const Rows& rows) {
  fs::create_directories(fs::path(path).parent_path());
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE IF NOT EXISTS \"VyrOrderAdapter\" (Key TEXT NOT NULL UNIQUE, Type TEXT NOT NULL, "
          "Value TEXT NOT NULL, Mutable BOOLEAN NOT NULL)");
  for (const auto& row : rows) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO \"VyrOrderAdapter\" VALUES (?, 'uint32', ?, 1)");
    insert.bind(1, row.first);
    insert.bind(2, row.second);
    insert.exec();
  }
}

// Free ports for the order interface's HTTP and WebSocket servers and its
// TCP ports, set before qlm starts.
inline Rows movePorts(const host_test::InstallTree& tree) {
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
  const auto ports = order_test::freePorts(2);
  const Rows moved{{"VyrHTTPServerPort", std::to_string(ports[0])},
                   {"VyrWebSocketServerPort", std::to_string(ports[1])}};
  storeParams(tree.userData("resources/params/robot.param"), moved);
  return moved;
}

}  // namespace order_test
