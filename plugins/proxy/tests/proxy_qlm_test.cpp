// The real qlm with the default start scripts and the VyrProxy plug-in on
// the demo site, in a temporary install tree: the device proxy loads the
// scene the host set at start without any scene upload, and the scripts
// wire its door and lift status to the dispatcher when that is loaded too
// (here a stand-in listening to them), and to nothing that is not loaded.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/host_process.h"

namespace {

namespace fs = std::filesystem;
using host_test::InstallTree;

TEST(ProxyInQlm, LoadsTheDemoSiteAtStart) {
  InstallTree tree;
  const fs::path bin = QLM_TEST_BIN_DIR;
  // The default scripts, not the tree's quiet ones, the plug-in, and the
  // stand-in dispatcher loaded after what Config.lua loads.
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(bin / "lua_scripts" / script, tree.path(std::string("lua_scripts/") + script),
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(bin / "plugins/VyrProxy.so", tree.path("plugins/VyrProxy.so"));
  fs::copy_file(PROXY_FIXTURE_DISPATCHER, tree.path("plugins/VyrDispatcher.so"));
  const std::string config = qlm_test::readText(tree.path("lua_scripts/Config.lua"));
  if (config.find("\"VyrDispatcher\"") == std::string::npos) {
    qlm_test::writeText(tree.path("lua_scripts/Config.lua"), config + "\nQLM.loadOptional(\"VyrDispatcher\")\n");
  }

  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  const std::string summary =
      "[VyrProxy::loadConfig] binMonitorSize = 0 doorSize = 1 liftSize = 1 terminalSize = 0 binAreaSize = 0";
  const std::string started = "[SelectLogic] started 2 plug-in(s)";
  ASSERT_TRUE(host_test::waitUntil([&] {
    const std::string out = qlm->out();
    return out.find(summary) != std::string::npos && out.find(started) != std::string::npos;
  })) << qlm->out() << qlm->err();
  const std::string out = qlm->out();
  for (const char* topic : {"LiftsStatus", "DoorsStatus"}) {
    EXPECT_EQ(host_test::countOf(out, std::string("[PubSub][qlm.protocol.vyr.Message_") + topic +
                                          "|VyrProxy|VyrDispatcher|connect]"),
              1u)
        << topic;
  }
  // The dispatcher reads no terminal status: the scripts do not offer it,
  // even to a stand-in that would take it.
  EXPECT_EQ(out.find("[PubSub][qlm.protocol.vyr.Message_TerminalsStatus|VyrProxy|VyrDispatcher|"), std::string::npos);
  EXPECT_EQ(out.find("|VyrProxy|VyrOrderAdapter|connect]"), std::string::npos);
  EXPECT_NE(out.find("[VyrProxy][VyrProxy::VyrProxy] VyrProxy::VyrProxy"), std::string::npos);
  EXPECT_EQ(host_test::countOf(out, "VyrProxy::loadconfig"), 1u);
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status();
}

}  // namespace
