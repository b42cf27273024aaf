// Test support for the host: a temporary install tree with a real copy of
// qlm (so its program folder is the tree) and child processes of qlm with
// their output in files. Temporary folders, whole text files and polling
// come from the shared test support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_file.h"
#include "support/wait_until.h"

namespace host_test {

namespace fs = std::filesystem;

using qlm_test::readText;
using qlm_test::TempDir;
using qlm_test::writeText;

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polling with a deadline; a started qlm gets longer than the shared
// default to come up.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return qlm_test::waitUntil(condition, timeout);
}

// Logging of the test trees: everything from debug up on the console, so a
// test reads every line from the child's standard output.
constexpr const char* kTestLogConfig =
    "[Core]\nFilter=\"%Severity% >= debug\"\n"
    "[Sinks.Console]\nDestination=ColorConsole\nFilter=\"%Severity% >= debug\"\n"
    "Format=\"[%Severity%][%Plugin%][%Function%] %Message%\"\nAutoFlush=true\n";

// An install tree: a copy of qlm, links to the shared libraries, copies of
// the run-time files a test may change, and a user-data directory "ud".
class InstallTree {
 public:
  InstallTree() {
    const fs::path bin = QLM_TEST_BIN_DIR;
    const fs::path root = dir_.path();
    fs::copy_file(bin / "qlm", root / "qlm");
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (entry.path().extension() == ".so") fs::create_symlink(entry.path(), root / entry.path().filename());
    }
    for (const char* name : {"qlm.cfg", "qlm.error", "lua_scripts", "proto", "assets"}) {
      if (fs::exists(bin / name)) fs::copy(bin / name, root / name, fs::copy_options::recursive);
    }
    fs::create_directories(root / "plugins");
    fs::create_directories(root / "assets");
    writeText(path("log.cfg"), kTestLogConfig);
    // Defaults the build may not have laid out yet.
    if (!fs::exists(root / "assets/robot.model.default")) {
      fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/demo/robot.model", root / "assets/robot.model.default");
    }
    if (!fs::exists(root / "assets/robot.cp.default")) writeText(path("assets/robot.cp.default"), "{\"deviceTypes\":[]}\n");
    // Quiet start scripts that say when they ran.
    writeText(path("lua_scripts/StartQLM.lua"), "print('script StartQLM') io.stdout:flush()\n");
    writeText(path("lua_scripts/Config.lua"), "print('script Config') io.stdout:flush()\n");
    writeText(path("lua_scripts/SelectLogic.lua"), "print('script SelectLogic ready') io.stdout:flush()\n");
  }

  std::string path(const std::string& relative = "") const {
    return relative.empty() ? dir_.path() : dir_.path() + "/" + relative;
  }
  std::string userData(const std::string& relative = "") const {
    return relative.empty() ? path("ud") : path("ud/" + relative);
  }
  std::string userDataOption() const { return "--userDataDir=" + userData(); }

 private:
  TempDir dir_;
};

// One child process with standard output and error in files; standard
// error can instead be a pipe nobody reads from (its reading end closed).
class Child {
 public:
  enum class Errors { ToFile, ToBrokenPipe };

  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::string& outputStem, Errors errors = Errors::ToFile)
      : out_(outputStem + ".out"), err_(outputStem + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = -1;
      if (errors == Errors::ToBrokenPipe) {
        int ends[2];
        if (pipe(ends) != 0) _exit(125);
        close(ends[0]);
        err = ends[1];
      } else {
        err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, STDIN_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readText(out_); }
  std::string err() const { return readText(err_); }
  void signal(int sig) const { kill(pid_, sig); }

  // Waits for the end; false when it did not end in time.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (exited_) return true;
    return waitUntil(
        [this] {
          int status = 0;
          const pid_t r = waitpid(pid_, &status, WNOHANG);
          if (r == pid_) {
            exited_ = true;
            status_ = status;
          }
          return exited_;
        },
        timeout);
  }
  bool exitedWith(int code) const { return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
  bool killedBy(int sig) const { return exited_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
  int status() const { return status_; }
  bool running() {
    if (exited_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Runs qlm of a tree from the tree's folder.
inline std::unique_ptr<Child> startQlm(const InstallTree& tree, const std::vector<std::string>& args,
                                       const std::string& name = "qlm") {
  return std::make_unique<Child>(tree.path("qlm"), args, tree.path(), tree.path(name));
}

}  // namespace host_test
