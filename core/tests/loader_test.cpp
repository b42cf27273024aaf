// The loader and the provider registry with real plug-in libraries copied
// into a temporary plugins/ folder.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loader.h"
#include "core/nplugin.h"
#include "core/nplugin_interface_provider.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// The key under which the loader keeps its list of plug-in providers; a test has to register it
// before a library can be accepted.
const std::string kType = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;

// Builds the whole record that Loader::load logs for a refusal, without the newline, which the
// comparing test adds.
std::string line(const std::string& text) { return "error|Quelmar|qlm::core::Loader::load|[Text][" + text + "]"; }

class LoaderTest : public ::testing::Test {
 protected:
  // Registers no provider type, because one test needs a loader that lacks it. plugins_ ends in a
  // slash since file names are simply appended to it.
  void SetUp() override {
    plugins_ = dir_.path() + "/plugins/";
    fs::create_directories(plugins_);
    loader_.addLoaderPath(plugins_);
  }

  // subdir must be empty or end in a slash, as in "sub/". copy_file throws when the target exists,
  // so a test can install a name only once per folder.
  void install(const std::string& name, const std::string& subdir = "") {
    fs::create_directories(plugins_ + subdir);
    fs::copy_file(fs::path(QLM_CORE_FIXTURE_DIR) / (name + ".so"), plugins_ + subdir + name + ".so");
  }

  // An unregistered type (null list) and a registered type without providers both give 0; a test
  // that must tell them apart checks getProviders itself.
  size_t providerCount() {
    auto* list = loader_.getProviders(kType);
    return list ? list->size() : 0;
  }

  // The pointer is borrowed from the loader's list and must not be used once its plug-in is
  // unloaded.
  qlm::NPluginInterfaceProvider* provider(const std::string& name) {
    auto* list = loader_.getProviders(kType);
    if (!list) return nullptr;
    for (auto* p : *list) {
      auto* typed = dynamic_cast<qlm::NPluginInterfaceProvider*>(p);
      if (typed && typed->getName() == name) return typed;
    }
    return nullptr;
  }

  core_test::TempDir dir_;
  std::string plugins_;
  // Declared last so that it is destroyed first, while dir_ and the libraries copied there still
  // exist.
  qlm::core::QLM loader_;
};

TEST_F(LoaderTest, CompatiblePluginLoadsAndIsHeldUnderItsName) {
  loader_.registerType(kType, 3, 3);
  install("CoreFixGood");
  qlm_test::LogCapture log;
  ASSERT_TRUE(loader_.load("CoreFixGood"));
  EXPECT_EQ(log.text(), "");  // the miss in ./plugins/ is silent
  EXPECT_TRUE(loader_.isLoaded("CoreFixGood"));
  EXPECT_TRUE(loader_.isLoaded(plugins_ + "CoreFixGood.so"));
  std::vector<const std::string*> held;
  loader_.getLoadedPlugins(held);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(*held[0], "CoreFixGood");

  auto* p = provider("CoreFixGood");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getSelfMajorVersion(), 3u);
  EXPECT_EQ(p->getSelfMinorVersion(), 3u);
  EXPECT_EQ(p->getCompleteVersion(), "1.0.0");
  qlm::NPluginInterface* first = p->create();
  ASSERT_NE(first, nullptr);
  // A provider hands out one instance: the second create returns the same pointer, not a new
  // plug-in.
  EXPECT_EQ(p->create(), first);
}

TEST_F(LoaderTest, RefusedLibrariesLogWhyAndLeaveNothingRegistered) {
  loader_.registerType(kType, 3, 3);
  struct Case {
    std::string plugin;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"CoreFixOld",
       {"error|Quelmar|qlm::core::Provider::isCompatible|[Text][CoreFixOld's Quelmar SDK version is 3.2, which is "
        "incompatible with current Quelmar SDK version 3.3]",
        "error|Quelmar|qlm::core::Host::validateProvider|[Text][Incompatible NPluginInterface provider version]",
        line("Self registry failed on plugin CoreFixOld")}},
      {"CoreFixNoConnect",
       {"error|Quelmar|qlm::core::DLibrary::getSymbol|[Text][Library symbol plugin_connect not found]",
        line("Failed to initialize plugin CoreFixNoConnect: connect function not found")}},
      {"CoreFixRefuse", {line("Self registry failed on plugin CoreFixRefuse")}},
      {"CoreFixEmpty", {line("Nothing registered by plugin CoreFixEmpty")}},
  };
  // All cases share one loader, so anything a refused library left behind would show up in the
  // next case's provider count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    install(c.plugin);
    qlm_test::LogCapture log;
    EXPECT_FALSE(loader_.load(c.plugin));
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    // The whole log is compared, so an extra, missing or reordered record fails the case as well.
    EXPECT_EQ(log.text(), expected);
    EXPECT_FALSE(loader_.isLoaded(c.plugin));
    EXPECT_EQ(providerCount(), 0u);
  }
}

TEST_F(LoaderTest, UnregisteredProviderTypeIsRefused) {
  install("CoreFixGood");
  qlm_test::LogCapture log;
  EXPECT_FALSE(loader_.load("CoreFixGood"));
  EXPECT_NE(log.text().find("[Text][NPluginInterface provider type isn't registered]"), std::string::npos);
  // Still null: a refused load must not create the type as a side effect.
  EXPECT_EQ(loader_.getProviders(kType), nullptr);
}

TEST_F(LoaderTest, FirstRegistrationOfATypeStays) {
  loader_.registerType(kType, 3, 3);
  loader_.registerType(kType, 4, 0);
  install("CoreFixGood");
  // The library reports version 3.3, so its acceptance shows that 3, 3 is still in force and was
  // not replaced by 4, 0.
  EXPECT_TRUE(loader_.load("CoreFixGood"));
}

// Repeats the load by name and then by full path. Both must report success yet keep the same
// provider object, because callers may still hold a pointer to it.
TEST_F(LoaderTest, LoadingAHeldPluginAgainChangesNothing) {
  loader_.registerType(kType, 3, 3);
  install("CoreFixGood");
  ASSERT_TRUE(loader_.load("CoreFixGood"));
  auto* before = provider("CoreFixGood");
  EXPECT_TRUE(loader_.load("CoreFixGood"));
  EXPECT_TRUE(loader_.load(plugins_ + "CoreFixGood.so"));
  EXPECT_EQ(providerCount(), 1u);
  EXPECT_EQ(provider("CoreFixGood"), before);
}

// The order matters because a provider's destructor is code inside its library: with the library
// freed first, the delete would jump into unmapped memory.
TEST_F(LoaderTest, UnloadDeletesTheProvidersBeforeFreeingTheLibrary) {
  loader_.registerType(kType, 3, 3);
  install("CoreFixGood");
  install("CoreFixDep");
  fs::create_directories(plugins_ + "CoreFixDep");
  fs::copy_file(fs::path(QLM_CORE_FIXTURE_DIR) / "CoreFixDep" / "libcorefixdep.so",
                plugins_ + "CoreFixDep/libcorefixdep.so");
  ASSERT_TRUE(loader_.load("CoreFixGood"));
  ASSERT_TRUE(loader_.load("CoreFixDep"));
  EXPECT_TRUE(loader_.unload("CoreFixGood"));
  EXPECT_FALSE(loader_.unload("CoreFixGood"));
  EXPECT_FALSE(loader_.isLoaded("CoreFixGood"));
  EXPECT_EQ(provider("CoreFixGood"), nullptr);
  EXPECT_NE(provider("CoreFixDep"), nullptr);

  loader_.unloadAll();
  // Checked apart from the count, since providerCount would also return 0 if unloadAll had dropped
  // the type.
  ASSERT_NE(loader_.getProviders(kType), nullptr);
  EXPECT_EQ(providerCount(), 0u);
  // The types stay registered: the plug-in loads again.
  EXPECT_TRUE(loader_.load("CoreFixGood"));
}

TEST_F(LoaderTest, DependencyInThePluginsOwnFolderIsFound) {
  loader_.registerType(kType, 3, 3);
  install("CoreFixDep");
  fs::create_directories(plugins_ + "CoreFixDep");
  EXPECT_FALSE(loader_.load("CoreFixDep"));  // its library is not there yet
  fs::copy_file(fs::path(QLM_CORE_FIXTURE_DIR) / "CoreFixDep" / "libcorefixdep.so",
                plugins_ + "CoreFixDep/libcorefixdep.so");
  // The same name loads once the dependency is in place, so the failed attempt above must leave no
  // trace that blocks a retry.
  ASSERT_TRUE(loader_.load("CoreFixDep"));
  qlm::NPluginInterface* plugin = provider("CoreFixDep")->create();
  // Has to precede findService, because plug-ins register their services in this call.
  plugin->setSubscriberCallBack();
  qlm::core::BaseService* echo = plugin->findService("echo");
  ASSERT_NE(echo, nullptr);
  const qlm::core::ServiceValue result = echo->invoke({qlm::core::ServiceValue::fromText("x")});
  EXPECT_EQ(result.text, "x42");
}

TEST_F(LoaderTest, DirectoryIsTakenRelativeToEachLoaderPath) {
  loader_.registerType(kType, 3, 3);
  install("CoreFixGood", "sub/");
  // An empty directory means plugins/ itself, and the file is in plugins/sub/, so the search does
  // not descend into subfolders.
  EXPECT_FALSE(loader_.load("", "CoreFixGood"));
  EXPECT_TRUE(loader_.load("sub", "CoreFixGood"));
  EXPECT_TRUE(loader_.isLoaded("sub/CoreFixGood"));
  EXPECT_TRUE(loader_.isLoaded("CoreFixGood"));
}

// Only a dot after the last slash starts an extension: "a.b/c" still gets ".so", while "c.lib"
// keeps the one it has.
TEST(LoaderNames, ExtensionAndPluginNameOfAPath) {
  using qlm::core::Loader;
  EXPECT_EQ(Loader::resolvePathExtension("a.b/c"), "a.b/c.so");
  EXPECT_EQ(Loader::resolvePathExtension("c.lib"), "c.lib");
  EXPECT_EQ(Loader::resolvePathExtension("./plugins/x"), "./plugins/x.so");
  EXPECT_EQ(Loader::getPluginName("./plugins/VyrDispatcher.so"), "VyrDispatcher");
  EXPECT_EQ(Loader::getPluginName("VyrDispatcher"), "VyrDispatcher");
  EXPECT_EQ(Loader::getPluginName("a.b/c"), "c");
}

// A provider without a library behind it, so a test can choose the minor version. create may
// return null because no test here calls it.
class InProcessProvider : public qlm::NPluginInterfaceProvider {
 public:
  explicit InProcessProvider(uint32_t minor) : NPluginInterfaceProvider("InProcess", "1.0.0") {
    selfMinorVersion_ = minor;
  }
  qlm::NPluginInterface* create() override { return nullptr; }
};

TEST(LoaderProviders, AddProviderAcceptsAValidProviderAtOnce) {
  qlm::core::QLM loader;
  loader.registerType(kType, 3, 3);
  qlm_test::LogCapture log;
  EXPECT_FALSE(loader.addProvider(nullptr));
  EXPECT_NE(log.text().find("[Text][Trying to add null provider]"), std::string::npos);
  // Minor version 2 is below the registered 3 and is refused, which is why the list below holds
  // one provider, not two.
  EXPECT_FALSE(loader.addProvider(new InProcessProvider(2)));
  EXPECT_TRUE(loader.addProvider(new InProcessProvider(3)));
  ASSERT_EQ(loader.getProviders(kType)->size(), 1u);
  EXPECT_EQ(loader.getProviders("other"), nullptr);
}

// Reads the library's dynamic symbol table with nm. Any further exported name could clash with the
// same name in another plug-in loaded into the process.
TEST(PluginLibrary, ExportsOnlyItsEntryPoint) {
  const std::string command = std::string("nm -D --defined-only ") + QLM_CORE_FIXTURE_DIR + "/CoreFixGood.so";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string text(buffer);
    const size_t space = text.find_last_of(' ');
    // The name runs from after the last space to the last character before the newline. For "00 T
    // ab\n" the space is at 4 and the last character at 6, so the length is 2 and the result "ab".
    symbols.push_back(text.substr(space + 1, text.find_last_not_of("\n") - space));
  }
  // popen succeeds even when the shell cannot find nm; only the exit status shows that the command
  // really ran.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(symbols, std::vector<std::string>{"plugin_connect"});
}

}  // namespace
