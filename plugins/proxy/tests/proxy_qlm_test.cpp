// The real qlm with the default start scripts and the VyrProxy plug-in on
// the demo site, in a temporary install tree: the device proxy loads the
// scene the host set at start without any scene upload.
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
  // The default scripts, not the tree's quiet ones, and the plug-in.
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(bin / "lua_scripts" / script, tree.path(std::string("lua_scripts/") + script),
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(bin / "plugins/VyrProxy.so", tree.path("plugins/VyrProxy.so"));

  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  const std::string summary =
      "[VyrProxy::loadConfig] binMonitorSize = 0 doorSize = 1 liftSize = 1 terminalSize = 0 binAreaSize = 0";
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find(summary) != std::string::npos; }))
      << qlm->out() << qlm->err();
  const std::string out = qlm->out();
  EXPECT_NE(out.find("[SelectLogic] started 1 plug-in(s)"), std::string::npos);
  EXPECT_NE(out.find("[VyrProxy][VyrProxy::VyrProxy] VyrProxy::VyrProxy"), std::string::npos);
  EXPECT_EQ(host_test::countOf(out, "VyrProxy::loadconfig"), 1u);
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status();
}

}  // namespace
