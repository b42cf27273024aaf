// The real qlm with the bin monitor and the Modbus slave installed and
// loaded by the start scripts: the slave's Port parameter lands in
// robot.param and, once changed there, is the port the next start listens
// on; a libmodbus master reads the holding registers through it; the bin
// monitor starts its table in the user-data directory's bin-monitor.sqlite
// and answers inquiries from the scripts.
#include <modbus/modbus.h>
#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_process.h"
#include "support/test_ports.h"

namespace {

namespace fs = std::filesystem;

void stop(host_test::Child& qlm) {
  qlm.signal(SIGINT);
  ASSERT_TRUE(qlm.wait()) << qlm.out();
  EXPECT_TRUE(qlm.exitedWith(0)) << qlm.out() << qlm.err();
}

TEST(FieldPluginsQlmTest, ScriptsLoadTheSlaveOnItsStoredPortAndTheBinMonitor) {
  host_test::InstallTree tree;
  const fs::path bin = QLM_TEST_BIN_DIR;
  for (const char* script : {"StartQLM.lua", "SelectLogic.lua"}) {
    fs::copy_file(bin / "lua_scripts" / script, tree.path("lua_scripts/") + script, fs::copy_options::overwrite_existing);
  }
  for (const char* plugin : {"VyrBinmonitor.so", "VyrModbusSlave.so"}) {
    fs::copy_file(bin / "plugins" / plugin, tree.path("plugins/") + plugin);
  }
  host_test::writeText(tree.path("lua_scripts/Config.lua"),
                       "QLM.binMonitor = QLM.loadOptional('VyrBinmonitor')\n"
                       "QLM.modbusSlave = QLM.loadOptional('VyrModbusSlave')\n"
                       "print('bins: ' .. tostring(QLM.binMonitor.BinInquire('{\"is_all\":true}')))\n"
                       "io.stdout:flush()\n");
  // A first start only loads the slave, so that its parameters are stored
  // without it listening on 502.
  fs::create_directories(tree.path("lua_scripts/connection"));
  host_test::writeText(tree.path("lua_scripts/connection/LoadSlave.lua"),
                       "qlm.getPlugin('VyrModbusSlave') print('slave loaded') io.stdout:flush()\n");
  {
    auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "-x", "LoadSlave"}, "first");
    ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find("slave loaded") != std::string::npos; }))
        << qlm->out() << qlm->err();
    stop(*qlm);
  }
  const uint16_t port = qlm_test::freePorts(1)[0];
  {
    SQLite::Database params(tree.userData("resources/params/robot.param"), SQLite::OPEN_READWRITE);
    SQLite::Statement stored(params, "SELECT Value FROM VyrModbusSlave WHERE Key = 'Port'");
    ASSERT_TRUE(stored.executeStep());
    EXPECT_EQ(stored.getColumn(0).getString(), "502");
    params.exec("UPDATE VyrModbusSlave SET Value = '" + std::to_string(port) + "' WHERE Key = 'Port'");
  }

  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  const std::string listening = "initModbus ok, listening on 0.0.0.0:" + std::to_string(port);
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find(listening) != std::string::npos; }))
      << qlm->out() << qlm->err();
  EXPECT_NE(qlm->out().find("bins: null"), std::string::npos);  // the demo site has no bin monitor

  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(master, nullptr);
  ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
  std::vector<uint16_t> registers(10, 0xEEEE);
  EXPECT_EQ(modbus_read_registers(master, 0, 10, registers.data()), 10) << modbus_strerror(errno);
  EXPECT_EQ(registers, std::vector<uint16_t>(10, 0));
  modbus_close(master);
  modbus_free(master);

  {
    SQLite::Database db(tree.userData("resources/db/bin-monitor.sqlite"), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'binonmonitor'").getInt(), 1);
  }
  stop(*qlm);
}

}  // namespace
