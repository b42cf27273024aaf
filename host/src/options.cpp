// Option stage of the host (see options.h).
#include "options.h"

#include <fstream>
#include <iostream>
#include <vector>

#include <boost/program_options.hpp>

#include "host_texts.h"
#include "instance_lock.h"
#include "utils/config.h"
#include "utils/filesystem.h"

namespace po = boost::program_options;

namespace qlm {
namespace host {

namespace {

const char kConfigFile[] = "qlm.cfg";
const char kLockFile[] = "./qlm.cfg";
const char kAlreadyRunning[] = "qlm is already running...";
const char kOptionsError[] = "qlm options error: ";
const char kOpenConfigError[] = "Failed to open file 'qlm.cfg': ";
const char kVersionNotice[] = " - Quelmar plug-in framework for fleet management";
const char kDefaultLogConfig[] = "./log.cfg";
constexpr size_t kMaxScriptName = 255;

// commandLine and visible take both groups, while configFile takes config alone. A line script=X
// in qlm.cfg is therefore an unregistered key, which the file parser is told to let pass, and
// script can come only from the command line.
struct Descriptions {
  po::options_description generic{"Generic options"};
  po::options_description config{"Configuration"};
  po::options_description commandLine;
  po::options_description configFile;
  po::options_description visible{"Allowed options"};
  po::positional_options_description positional;

  Descriptions() {
    generic.add_options()
        ("version,v", "print the version of Quelmar")
        ("help,h", "produce help message")
        ("script,x", po::value<std::string>(), "run specific lua script, default is FullFeature");
    config.add_options()
        ("simulation,s", po::value<bool>()->default_value(false), "running as simulation")
        ("logConfig,l", po::value<std::string>()->default_value(kDefaultLogConfig))
        ("useNetProtocol,n", po::value<bool>()->default_value(true), "running with net protocol")
        ("plugin-path,p", po::value<std::vector<std::string>>()->composing(), "additional plugin path")
        // The short form "dd" is kept as declared; Boost takes only the long
        // name from it.
        ("userDataDir,dd",
         po::value<std::string>()->default_value(qlm::utils::filesystem::FileSystem::defaultUserDataDir()),
         "userDataDir");
    // -1 maps every bare word to script, so "qlm Foo" equals "qlm -x Foo". The value is a single
    // string, so a second word makes Boost throw.
    positional.add("script", -1);
    commandLine.add(generic).add(config);
    configFile.add(config);
    visible.add(generic).add(config);
  }
};

// Exit code 1 with a line on standard error.
OptionStageResult fail(const std::string& text) {
  std::cerr << text << std::endl;
  OptionStageResult result;
  result.exitCode = 1;
  return result;
}

}  // namespace

OptionStageResult runOptionStage(int argc, const char* const* argv,
                                 const std::function<void(const std::string&)>& addPluginPath) {
  OptionStageResult result;
  try {
    Descriptions d;
    po::variables_map& map = result.options;
    // Boost keeps the first value stored, defaults aside, so the command line has to go first.
    // With useNetProtocol=false in qlm.cfg the default true gives way to false, but "-n true"
    // stays true.
    po::store(po::command_line_parser(argc, argv).options(d.commandLine).positional(d.positional).run(), map);
    {
      std::ifstream file(kConfigFile);
      if (!file) {
        return fail(std::string(kOpenConfigError) +
                    po::reading_file(kConfigFile).what());
      }
      po::store(po::parse_config_file(file, d.configFile, true), map);
    }
    po::notify(map);

    if (map.count("help")) {
      std::cout << d.visible << std::endl;
      result.exitCode = 1;
      return result;
    }
    if (map.count("version")) {
      std::cout << "Quelmar v" << versionText() << kVersionNotice << std::endl;
      result.exitCode = 1;
      return result;
    }
    // Stands before the folders are handed on and the lock is taken, so a bad name is refused
    // without side effects. The path built here is dropped; runStartScripts builds it again.
    if (map.count("script")) {
      std::string path, error;
      if (!connectionScriptPath(map["script"].as<std::string>(), path, error)) {
        return fail(std::string(kOptionsError) + error);
      }
    }
    if (map.count("plugin-path")) {
      for (const std::string& path : map["plugin-path"].as<std::vector<std::string>>()) addPluginPath(path);
    }

    std::string error;
    // Taken after help and version, so both still answer while another host holds the lock.
    switch (InstanceLock::acquire(kLockFile, error)) {
      case InstanceLock::Result::HeldElsewhere:
        return fail(kAlreadyRunning);
      case InstanceLock::Result::Failed:
        return fail(std::string(kOptionsError) + error);
      case InstanceLock::Result::Acquired:
        break;
    }
    qlm::Config::Instance()->init(map);
    result.proceed = true;
    return result;
  } catch (const po::reading_file& e) {
    // reading_file derives from po::error, so its handler must stand first to keep this text.
    return fail(std::string(kOpenConfigError) + e.what());
  } catch (const po::error& e) {
    return fail(std::string(kOptionsError) + e.what());
  } catch (const std::exception& e) {
    return fail(std::string(kOptionsError) + e.what());
  }
}

bool connectionScriptPath(const std::string& name, std::string& path, std::string& error) {
  if (name.empty() || name.size() > kMaxScriptName) {
    error = "script name must have 1 to 255 characters";
    return false;
  }
  if (name == "." || name == "..") {
    error = "script name '" + name + "' is not a file name";
    return false;
  }
  // As unsigned char, UTF-8 bytes count as 0x80 to 0xFF and pass; as negative signed values they
  // would fall under the test for control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
      error = "script name '" + name + "' must be a plain file name inside lua_scripts/connection/";
      return false;
    }
  }
  path = "./lua_scripts/connection/" + name + ".lua";
  return true;
}

}  // namespace host
}  // namespace qlm
