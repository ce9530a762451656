/*
 * Runs launchctl as a child process and reduces its end to an int, with a separate bash path for
 * fixed commands. The plist and job functions only build an argument list; execlaunchctlCmd picks
 * the program, sets its environment, waits and logs. Its result is launchctl's own exit status, or
 * -1 when there was none, and restartJob branches on that status.
 */
#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"

#include <unistd.h>

#include <string_view>

#include "platform/log/Log.h"
#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/root/Root.h"

extern char** environ;

namespace {

// For log lines only: arguments are not quoted, so one holding a space looks like two.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// This process's environment, naming the root this process works on for launchctl (which reaches
// the supervisor of that root).
std::vector<std::string> launchctlEnvironment() {
  std::vector<std::string> env;
  // An inherited AEGIRON_ROOT entry is left out so that the list holds just the one added below;
  // with two, the value seen would depend on how the child searches.
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind("AEGIRON_ROOT=", 0) != 0) env.emplace_back(*e);
  env.push_back("AEGIRON_ROOT=" + platform::root::directory());
  return env;
}

// The raw status as waitpid(2) reports it.
int waitStatusOf(const platform::proc::Termination& t) { return t.exited() ? (t.status & 0xff) << 8 : t.status & 0x7f; }

}  // namespace

std::string AGLaunchctlPath() {
  std::string ours = platform::root::path("/bin/launchctl");
  return ::access(ours.c_str(), X_OK) == 0 ? ours : std::string("launchctl");
}

int execlaunchctlCmd(const std::vector<std::string>& arguments) {
  // argv[0] stays the plain name whichever program path is chosen, so the logged command does not
  // vary with the root.
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::string command = joined(argv);

  platform::proc::SpawnOptions options;
  options.path = AGLaunchctlPath();
  options.argv = argv;
  options.environment = launchctlEnvironment();
  options.stdinMode = platform::proc::Stdio::Null;
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) {
    AG_LOG_PLAIN("%s: %@ status:0x%x", __func__, command, -1);
    AG_LOG_PLAIN("%s: %@, system error: 0x%x", __func__, command, int(child.error().code));
    return -1;
  }
  auto ended = child.value()->waitForExit(std::chrono::steady_clock::now() + kAGLaunchctlTimeout);
  if (!ended) {
    // The timed wait gave no result, so the child is killed; the second wait has no deadline and
    // collects its end, giving ended the value read below.
    child.value()->kill();
    ended = child.value()->waitForExit();
  }
  // Exit status 3 is logged as 0x300, an end by signal 9 as 0x9.
  AG_LOG_PLAIN("%s: %@ status:0x%x", __func__, command, waitStatusOf(*ended));
  if (!ended->exited()) {
    AG_LOG_PLAIN("%s: %@, run error", __func__, command);
    return -1;
  }
  int code = ended->status;
  AG_LOG_PLAIN("%s: %@, run successfully and exit with return value:%d, %@", __func__, command, code,
               getErrorStr(code));
  return code;
}

std::string getErrorStr(int code) {
  switch (code) {
    case 0: return "successed";
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 3: return "No such process";
    default: return "unknown error number";
  }
}

int loadPlist(const std::string& path) { return execlaunchctlCmd({"load", "-w", path}); }

int unloadPlist(const std::string& path) { return execlaunchctlCmd({"unload", path}); }

int unloadPlistByLable(const std::string& label) { return execlaunchctlCmd({"remove", label}); }

int restartJob(const std::string& path, const std::string& label) {
  // Any failure other than 3, -1 included, goes back to the caller without a load being tried.
  int status = execlaunchctlCmd({"kickstart", "-k", "system/" + label});
  // 3: no such job is loaded.
  return status == 3 ? loadPlist(path) : status;
}

int unloadAgentPlist(const std::string& path, uid_t uid) {
  return execlaunchctlCmd({"asuser", std::to_string(uid), "launchctl", "unload", path});
}

int unloadAgentPlistByLabel(const std::string& label, uid_t uid) {
  return execlaunchctlCmd({"asuser", std::to_string(uid), "launchctl", "remove", label});
}

std::string executeCmdAndGetResult(const std::string& command) {
  auto result = platform::proc::runCommand({"/bin/bash", "-c", command});
  if (result && result->succeeded()) {
    AG_LOG_PLAIN("%s, Task succeeded.", __func__);
  } else {
    AG_LOG_PLAIN("%s, Task failed.", __func__);
  }
  // Output is returned even when the command failed, so an empty string may mean no output or a
  // command that could not be run.
  return result ? result->standardOutput : std::string();
}
