// The host's start-up sequence (see startup.h). The steps run in a fixed
// order on the main thread; their log lines carry the Function name "main".
#include "startup.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <list>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/common.h>
#include <nlohmann/json.hpp>

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "chasis/object.h"
#include "console_signals.h"
#include "core/params_server.h"
#include "crash/crash_report.h"
#include "device_manager.h"
#include "exit_routine.h"
#include "host_log.h"
#include "host_texts.h"
#include "lua_module.h"
#include "options.h"
#include "proto_importer.h"
#include "scene/scene.h"
#include "system_figures.h"
#include "utils/assets.h"
#include "utils/code.h"
#include "utils/config.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"
#include "utils/machine.h"

namespace fs = qlm::utils::filesystem;

namespace qlm {
namespace host {

namespace {

// Brings the host from a bare process to a running heartbeat. runHost first sets up signals, crash
// reports, options and logging, then moves to the program folder, loads the definitions and the
// user's data, and runs the start scripts. The steps share little directly: they pass results on
// through singletons such as qlm::Config and through ud, the user-data folder. Their order
// matters, because later steps open files by paths relative to the program folder and read
// defaults that prepareUserData has copied. Most load failures end the process through exitQLM.
const char kFn[] = "main";
constexpr int kHighPriority = -10;  // nice value standing for "high priority"

void info(const std::string& text) { QLM_HOST_TEXT(info, kFn, text); }

[[noreturn]] void fatalExit(const std::string& text) {
  QLM_HOST_TEXT(fatal, kFn, text);
  exitQLM(kStartFailed);
}

// Creates a folder when missing; a failure ends the process (the folder
// function has said why).
void requireDir(const std::string& dir) {
  if (!fs::checkAndInitDir(dir)) {
    QLM_HOST_TEXT(error, kFn, "can not create folder " + dir);
    exitQLM(kStartFailed);
  }
}

// False means the file could not be opened. An empty file gives true with no bytes, so callers
// that parse JSON meet it as a parse error. assign drops whatever the vector held before.
bool readAll(const std::string& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A negative nice value needs a privilege, so failure is only reported, on standard error because
// logging is not up yet. On Linux the nice value belongs to a thread and is inherited by those it
// starts, so this has to come before the threads that should have it.
void raisePriority() {
  if (setpriority(PRIO_PROCESS, 0, kHighPriority) != 0) {
    std::cerr << "setpriority failed: " << std::strerror(errno) << std::endl;
  }
}

// Step 7: logging from the option logConfig (default ./log.cfg).
bool setUpLogging() {
  std::string logConfig;
  if (!qlm::Config::Instance()->get("logConfig", logConfig)) logConfig = "./log.cfg";
  try {
    // Runs before the working directory moves, so a relative logConfig is meant from the folder
    // where the host was started.
    qlm::Logger::initFromConfig(logConfig);
  } catch (const std::exception& e) {
    std::cerr << "QUELMAR: LOG INIT ERROR: " << "Caught exception initializing boost logging: " << e.what()
              << std::endl;
    return false;
  }
  return true;
}

// Step 8: the program folder becomes the working directory.
void moveToProgramDir() {
  info("Quelmar version: " + versionText());
  char cwd[4096];
  std::string current = getcwd(cwd, sizeof(cwd)) ? cwd : "";
  info("Current working directory is : " + current);
  const std::string exeDir = qlm::utils::machine::programDir();
  // An unknown program folder leaves the process where it is. Otherwise the move decides what
  // later relative paths mean: started in /home/a with the program in /opt/qlm, "./proto" becomes
  // /opt/qlm/proto.
  if (exeDir.empty() || exeDir == current) return;
  info("EXE file path is : " + exeDir);
  if (chdir(exeDir.c_str()) != 0) fatalExit("Can not change to the program folder " + exeDir + ": " + std::strerror(errno));
  current = getcwd(cwd, sizeof(cwd)) ? cwd : "";
  info("Current working directory is not equal to exe file path");
  info("Set current working directory to : " + current);
}

// Step 9: what the machine is.
void reportEnvironment() {
  const std::string os = qlm::utils::machine::osRelease();
  info("Operating system: " + (os.empty() ? std::string("unknown") : os));
  // gethostname need not end a truncated name with a null. The zeroed array and the size of 255
  // passed below keep the last byte zero, so strlen stays in bounds.
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) == 0) {
    info("ComputerName: " + std::string(host) + ", len = " + std::to_string(std::strlen(host)));
  } else {
    QLM_HOST_TEXT(error, kFn, "gethostname fail: " + std::to_string(errno));
  }
  const auto memory = qlm::utils::machine::readMemory();
  info("System memory      : " + gigabytes(memory.totalKB) + " GB");
  info("Used system memory : " + gigabytes(memory.usedKB()) + " GB");
  info("Free system memory : " + gigabytes(memory.availableKB) + " GB");
  // hardware_concurrency may return 0 when the number is not known.
  info("Number CPU of cores: " + std::to_string(std::thread::hardware_concurrency()));
}

// Step 13: the error definitions.
void readErrorDefinitions() {
  std::ifstream in("./qlm.error", std::ios::binary);
  if (!in) fatalExit("Can't open ./qlm.error");
  try {
    // parse throws on malformed text, on an empty file and on anything left after the document;
    // the handler below turns that into a fatal exit.
    const nlohmann::json document = nlohmann::json::parse(in);
    std::string error;
    if (!qlm::ErrorCodes::Instance()->init(document, error)) {
      QLM_HOST_LOG(fatal, kFn, "Read ./qlm.error error: " + error);
      exitQLM(kStartFailed);
    }
  } catch (const std::exception& e) {
    fatalExit(std::string("Read ./qlm.error error: ") + e.what());
  }
  info("Read qlm.error success");
}

// Step 14: the message schemas.
void importSchemas() {
  std::vector<std::string> files;
  std::error_code ec;
  fs::listFilesInDirectory(files, "./proto", "proto", false, true, ec);
  if (ec) fatalExit("Error to list file in ./proto, " + ec.message());
  // The result is dropped on purpose of the flow: a schema that fails has been reported on
  // standard error by importFile, and the start goes on with the next one. Only a failed listing
  // ends the process.
  for (const std::string& file : files) NProtoImporter::instance()->importFile(file);
}

// Copies a default file when the target is missing; never replaces one.
void copyDefaultWhenMissing(const std::string& target, const std::string& source, const std::string& name) {
  if (fs::pathExists(target)) return;
  info(name + " is not exists, copy " + source + " as " + name);
  std::error_code ec;
  fs::copyFile(source, target, true, ec);
  if (ec) fatalExit("copy " + name + " error: " + ec.message());
}

// Steps 15 to 18: the user-data folders and the default files.
void prepareUserData(const std::string& ud) {
  // Parents stand before their children, so keep that order when adding a folder: each entry is
  // created by its own call.
  for (const char* dir : {"/diagnosis", "/resources", "/resources/models", "/resources/scene", "/resources/models/bak",
                          "/resources/calibrations", "/resources/scripts", "/resources/scripts/module",
                          "/resources/scripts/module/syspy", "/resources/scripts/taskchain"}) {
    requireDir(ud + dir);
  }
  crash::setReportDir(ud + "/diagnosis/crashes");
  copyDefaultWhenMissing(ud + "/resources/models/robot.model", "./assets/robot.model.default", "robot.model");
  copyDefaultWhenMissing(ud + "/resources/models/robot.cp", "./assets/robot.cp.default", "robot.cp");

  // The result is not checked. A missing source folder is created empty, so the copy finds nothing
  // to do; a sound that fails to copy is logged and does not stop the start.
  fs::checkAndInitDir("./assets/sounds/");
  requireDir(ud + "/resources/sounds");
  std::error_code ec;
  fs::copyDirectorysWithFiles("./assets/sounds/", ud + "/resources/sounds/", false, ec);
  if (ec) {
    QLM_HOST_LOG(error, kFn, std::string("sound files copy error: ") + ec.category().name() + ":" +
                                 std::to_string(ec.value()));
  }
  // Drops a sound error that was only logged, so the check after the object copy cannot take it
  // for its own and end the process.
  ec.clear();
  // An installation without shipped objects has nothing to copy.
  fs::checkAndInitDir("./assets/objects/");
  fs::copyDirectorysWithFiles("./assets/objects/", ud + "/resources/objects/", false, ec);
  if (ec) fatalExit("copy objects error: " + ec.message());
  qlm::chasis::Object::Instance()->checkOldObjects();
}

// Step 19: the robot model.
void loadModel(const std::string& ud) {
  std::vector<char> bytes;
  if (!readAll(ud + "/resources/models/robot.model", bytes)) fatalExit("Can't open robot.model");
  try {
    const std::string text(bytes.begin(), bytes.end());
    // The MD5, the parsed document and the raw bytes handed to set all come from one read, so they
    // describe the same content even if the file changes meanwhile.
    const std::string md5 = qlm::utils::code::md5(text);
    const nlohmann::json document = nlohmann::json::parse(text);
    std::string error;
    if (!qlm::chasis::Model::Instance()->set(document, md5, bytes, error, false)) {
      fatalExit("Read robot.model error: " + error);
    }
    qlm::chasis::Model::Instance()->print();
  } catch (const std::exception& e) {
    fatalExit(std::string("Read robot.model error: ") + e.what());
  }
}

// Step 20: the scene; no failure here stops the start-up.
void loadScene(const std::string& ud) {
  // No slash is put between the two parts, so ud has to end with one. Where other steps add
  // "/resources", the doubled slash counts as one on POSIX systems.
  const std::string sceneDir = ud + "resources/scene/";
  copyDefaultWhenMissing(sceneDir + "scene.zip", "./assets/scene.zip.default", "scene.zip");
  std::vector<char> bytes;
  // Logs and goes on: bytes is then empty and is still passed to set, whose refusal is logged too.
  // The host starts without a scene in that case, unlike with the model or the calibration.
  if (!readAll(sceneDir + "scene.zip", bytes)) QLM_HOST_TEXT(fatal, kFn, "Can't open scene.zip");
  try {
    std::string error;
    if (qlm::scene::Scene::Instance()->set(bytes, error, false)) {
      QLM_HOST_LOG(warning, kFn, "scene ok");
      QLM_HOST_LOG(debug, kFn, "size: " + std::to_string(bytes.size()));
    } else {
      QLM_HOST_TEXT(fatal, kFn, "Read scene.zip error: " + error);
    }
  } catch (const std::exception& e) {
    QLM_HOST_TEXT(fatal, kFn, std::string("Read scene.zip error: ") + e.what());
  }
}

// Step 21: the calibration.
void loadCalibration(const std::string& ud) {
  std::vector<char> bytes;
  // prepareUserData has put a default in place if the file was missing, so failing to open it here
  // is fatal. An empty robot.cp opens, but parse throws and the handler ends the process.
  if (!readAll(ud + "/resources/models/robot.cp", bytes)) fatalExit("Can't open robot.cp");
  try {
    const std::string text(bytes.begin(), bytes.end());
    const std::string md5 = qlm::utils::code::md5(text);
    const nlohmann::json document = nlohmann::json::parse(text);
    std::string error;
    if (!qlm::chasis::Calibration::Instance()->set(document, md5, bytes, error, false, false, true)) {
      fatalExit("Read robot.cp error: " + error);
    }
    qlm::chasis::Calibration::Instance()->print();
  } catch (const std::exception& e) {
    fatalExit(std::string("Read robot.cp error: ") + e.what());
  }
}

// Step 22: the parameter store.
void openParameterStore(const std::string& ud) {
  requireDir(ud + "/resources/params");
  const int mode = sqlite3_threadsafe();
  // SQLite reports how it was compiled: 0 is single-thread, 1 serialized, 2 multi-thread. Only 1
  // lets threads use one connection at the same time without locking of their own. A build with 2
  // stops here, before the store is opened.
  if (mode != 1) fatalExit("SQLITE_THREADSAFE is " + std::to_string(mode) + ", should be 1");
  if (!qlm::ParamsServer::Instance()->init(ud + "/resources/params", "robot.param")) {
    fatalExit("ParamsServer init failed, exit");
  }
}

// Step 24: the start scripts.
void runStartScripts() {
  NLuaModule* lua = NLuaModule::Instance();
  if (!lua->RunScript("./lua_scripts/StartQLM.lua")) exitQLM(kStartFailed);
  std::string script;
  // A named script replaces the standard pair: "-x FullFeature" runs StartQLM.lua and then
  // connection/FullFeature.lua, and skips Config.lua and SelectLogic.lua. The name is read back
  // from the configuration, so it is checked again before it becomes a path.
  if (qlm::Config::Instance()->get("script", script)) {
    std::string path, error;
    if (!connectionScriptPath(script, path, error)) fatalExit("Refused option script: " + error);
    info("Run Script: " + path);
    if (!lua->RunScript(path.c_str())) exitQLM(kStartFailed);
  } else {
    if (!lua->RunScript("./lua_scripts/Config.lua")) exitQLM(kStartFailed);
    if (!lua->RunScript("./lua_scripts/SelectLogic.lua")) exitQLM(kStartFailed);
  }
}

}  // namespace

int runHost(int argc, char** argv) {
  ignoreBrokenPipes();
  installTerminationHandlers();
  crash::install();
  std::cout.setf(std::ios::fixed);
  std::cout.precision(6);
  raisePriority();
  startSignalThread();

  const OptionStageResult options =
      runOptionStage(argc, argv, [](const std::string& path) { NDeviceManager::instance()->addLoaderPath(path); });
  // A plain return is still possible here and after a logging failure, because the start scripts
  // that load the plug-ins have not run.
  if (!options.proceed) return options.exitCode;
  if (!setUpLogging()) return 1;

  // A relative userDataDir names a folder below where the user started the
  // host, so it is resolved before the working directory moves.
  std::string ud;
  if (qlm::Config::Instance()->get("userDataDir", ud) && !ud.empty()) {
    // Started in /home/a, "../data" becomes "/home/data". The normalising works on the text alone
    // and does not resolve symbolic links.
    fs::FileSystem::instance()->setUserDataDir(std::filesystem::absolute(ud).lexically_normal().string());
  }
  ud = fs::FileSystem::instance()->qlmUserDataDir();
  // Set this early so that the steps before prepareUserData already have a report folder.
  crash::setReportDir(ud + "diagnosis/crashes");

  moveToProgramDir();
  reportEnvironment();
  qlm::Assets::Instance()->init();
  info("User Data Dir     : " + ud);
  // Has to precede runStartScripts, so that the scripts find the options in place.
  NLuaModule::Instance()->InitQLMConfigTable(qlm::Config::Instance()->getConfigMap());
  readErrorDefinitions();
  importSchemas();
  prepareUserData(ud);
  loadModel(ud);
  loadScene(ud);
  loadCalibration(ud);
  openParameterStore(ud);
  // Created before the start scripts run, so code started from them finds these folders.
  for (const char* dir : {"/resources/runtimes", "/resources/maps", "/resources/rawmaps", "/resources/tasks"}) {
    requireDir(ud + dir);
  }
  runStartScripts();

  std::list<std::future<void>> tasks;
  tasks.push_back(std::async(std::launch::async, [] { NDeviceManager::instance()->runScript(); }));
  // The heartbeat never ends by itself. Should it fail to start, the process
  // ends through the exit routine rather than by returning from main, which
  // would run static destructors under the running plug-in threads.
  try {
    // Blocks the main thread for as long as the heartbeat runs on its own thread. get also
    // rethrows here what runScript threw there, which the handlers log before the shared exit
    // below.
    tasks.front().get();
    QLM_HOST_TEXT(fatal, kFn, "heartbeat ended");
  } catch (const std::exception& e) {
    QLM_HOST_TEXT(fatal, kFn, std::string("heartbeat ended: ") + e.what());
  } catch (...) {
    QLM_HOST_TEXT(fatal, kFn, "heartbeat ended");
  }
  exitQLM(kStartFailed);
}

}  // namespace host
}  // namespace qlm
