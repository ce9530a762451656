/*
 * Looks up and starts the suite's applications and runs commands, all through the workspace and
 * process runner handed in with the environment. Each public operation reduces its outcome to a
 * bool, so the reason for a failure is found only in the log. Lookups by bundle identifier share
 * firstRunning(), while launchApp() works from a folder name and settles the user to run as before
 * it starts anything. The object changes no state of its own after construction.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/UtilApp.h"

#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

// For log lines only: arguments are not quoted, so {"a b", "c"} and {"a", "b c"} both read "a b
// c".
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

}  // namespace

UtilApp::UtilApp(UtilAppEnvironment environment) : env_(std::move(environment)) {
  const auto require = AGRequiredCollaborators("UtilAppEnvironment");
  require(bool(env_.workspace), "workspace");
  require(bool(env_.processes), "processes");
  require(bool(env_.consoleUser), "consoleUser");
}

// With several instances running, the first in the workspace's order is taken; the empty check
// matters because front() on an empty vector is undefined.
std::optional<platform::workspace::RunningApplication> UtilApp::firstRunning(const std::string& bundleId) {
  auto apps = env_.workspace->runningApplicationsWithBundleIdentifier(bundleId);
  if (apps.empty()) return std::nullopt;
  return apps.front();
}

bool UtilApp::launchMainApp(bool hide) {
  (void)hide;
  AG_LOG("is server running");
  return false;
}

bool UtilApp::launchAndHideMainApp() {
  if (!launchMainApp(true)) return false;
  return activeApp(kAGSuiteMainAppId);
}

bool UtilApp::launchAndActiveMainApp() {
  if (!launchMainApp(false)) return false;
  return activeApp(kAGSuiteMainAppId);
}

bool UtilApp::hideApp(const std::string& bundleId) {
  auto app = firstRunning(bundleId);
  if (!app) return false;
  AG_LOG("hide app %@ (pid %d)", bundleId, int(app->pid));
  return true;
}

bool UtilApp::activeApp(const std::string& bundleId) {
  auto app = firstRunning(bundleId);
  if (!app) return false;
  AG_LOG("activate app %@ (pid %d)", bundleId, int(app->pid));
  return true;
}

bool UtilApp::launchApp(const std::string& name, bool isHide) {
  // Built before the name is checked so that a refusal can log the full path; the file system is
  // not consulted until the check has passed.
  std::string bundle = platform::root::path(kAGSuiteFolder) + "/" + name + ".app";
  AG_LOG("run app %@", bundle);
  // One plain component: a name with a slash or a step up would reach outside the suite's folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    AG_LOG("app %@ not exsit", bundle);
    return false;
  }
  if (!platform::fs::isDir(bundle)) {
    AG_LOG("app %@ not exsit", bundle);
    return false;
  }
  platform::workspace::LaunchOptions options;
  // Only a root daemon has to switch user. Otherwise the options keep their defaults and no
  // console user is looked up.
  if (env_.runningAsRoot) {
    auto user = env_.consoleUser();
    if (!user) {
      AG_LOG("no console user is known: %@ is not started as root", bundle);
      AG_LOG("run app %@ ret %d", bundle, 0);
      return false;
    }
    // User, group and environment all come from the same console user, so the application does not
    // run under one account with settings taken from another.
    options.uid = user->uid;
    options.gid = user->gid;
    options.environment = AGEnvironmentForUser(*user);
  }
  if (isHide) AG_LOG("%@ is started without hiding: applications cannot start hidden here", bundle);
  auto pid = env_.workspace->launchApplication(bundle, options);
  if (!pid) AG_LOG("error = %@", pid.error());
  AG_LOG("run app %@ ret %d", bundle, pid.ok() ? 1 : 0);
  return pid.ok();
}

bool UtilApp::executeCommand(const std::vector<std::string>& argv) {
  AG_LOG("exec script %@", joined(argv));
  if (argv.empty()) {
    AG_LOG("exec script result err %@", std::string("empty command"));
    return false;
  }
  // Two kinds of failure follow: no result at all, described by error(), or a command that ran but
  // did not succeed, described by its standard error and termination status.
  auto result = env_.processes->run(argv);
  if (result && result->succeeded()) {
    AG_LOG("exec script success");
    return true;
  }
  std::string message = result ? result->standardError : result.error().localizedDescription();
  int64_t number = result ? int64_t(result->termination.status) : result.error().code;
  // Keeps the first line: "denied\nretry" gives "denied". Without a line break find() returns npos
  // and substr() takes the whole message.
  std::string brief = message.substr(0, message.find('\n'));
  AG_LOG("exec script result err %@", result ? message : result.error().description());
  AG_LOG("errorNum:%ld \n errorMessage:%@ \n brief msg:%@", number, message, brief);
  return false;
}
