// The option stage of start-up: the command line first, then "qlm.cfg" of
// the folder the host is started in, answered --help and --version, extra
// plug-in folders handed to the device manager, the single-instance lock on
// "./qlm.cfg" taken (and kept for the life of the process), and the option
// map handed to the configuration store (qlm::Config).
//
// Nothing is logged here (logging is set up afterwards): texts go to the
// standard streams, and every failure ends the stage with exit code 1.
#pragma once

#include <functional>
#include <string>

#include <boost/program_options/variables_map.hpp>

namespace qlm {
namespace host {

struct OptionStageResult {
  bool proceed = false;  // false: end the process with exitCode
  int exitCode = 0;
  boost::program_options::variables_map options;
};

// Runs the option stage. `addPluginPath` receives each plug-in folder in the
// combined order (command line first, then qlm.cfg).
OptionStageResult runOptionStage(int argc, const char* const* argv,
                                 const std::function<void(const std::string&)>& addPluginPath);

// The text option `script` checked as a plain file name: true and the
// script's path "./lua_scripts/connection/<name>.lua" in `path`, or false
// and the reason in `error` (names with a folder part, "..", control
// characters or empty names are refused).
bool connectionScriptPath(const std::string& name, std::string& path, std::string& error);

}  // namespace host
}  // namespace qlm
