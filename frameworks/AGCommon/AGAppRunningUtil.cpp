/*
 * Tells whether the main application and its monitor are running, and starts bundles. Both jobs
 * derive the program's path from the bundle path with executableOfBundle(), so the running check
 * looks for the same path that a launch uses. The stored home directory is guarded by a mutex and
 * passed to AGLaunchBundle(), which uses it to choose the user when the caller is root.
 */
#include "frameworks/AGCommon/AGAppRunningUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include "frameworks/AGCommon/AGConsoleUser.h"

#include "platform/log/Log.h"
#include "platform/root/Root.h"

AGAppRunningUtil& AGAppRunningUtil::sharedInstance() {
  // Never deleted, so it remains usable while other static objects are destroyed at exit.
  static AGAppRunningUtil* instance = new AGAppRunningUtil();
  return *instance;
}

AGAppRunningUtil::AGAppRunningUtil(std::shared_ptr<platform::proc::Processes> processes)
    : processes_(processes ? std::move(processes) : std::make_shared<platform::proc::SystemProcesses>()) {}

std::optional<std::string> AGAppRunningUtil::userHomeDir() const {
  std::lock_guard lock(mu_);
  return home_;
}

void AGAppRunningUtil::setUserHomeDir(std::string home) {
  std::lock_guard lock(mu_);
  home_ = std::move(home);
}

std::string AGAppRunningUtil::executableOfBundle(const std::string& bundlePath) {
  std::string name = bundlePath;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.find_last_of('/') + 1);
  // "/Applications/Foo.app" gives "/Applications/Foo.app/Contents/MacOS/Foo". A name that is
  // nothing but ".app" is left alone, as cutting it would leave it empty.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  return bundlePath + "/Contents/MacOS/" + name;
}

bool AGAppRunningUtil::isRunning(const std::string& executable) const {
  for (const auto& p : processes_->list())
    if (p.path == executable) return true;
  return false;
}

bool AGAppRunningUtil::isAppRunning() const {
  return isRunning(executableOfBundle(platform::root::path(kAGAppBundlePath)));
}

bool AGAppRunningUtil::isMonitorAppRunning() const {
  return isRunning(executableOfBundle(platform::root::path(kAGMonitorBundlePath)));
}

bool AGAppRunningUtil::launchMonitorApp() {
  auto child = AGLaunchBundle(platform::root::path(kAGMonitorBundlePath), {}, userHomeDir());
  if (!child) {
    AG_LOG("launch monitor error = %@", child.error());
    return false;
  }
  // True means that the process was started; nothing here waits for it or checks that it keeps
  // running.
  return true;
}

platform::Result<std::shared_ptr<platform::proc::Child>> AGLaunchBundle(const std::string& bundlePath,
                                                                       const std::vector<std::string>& args,
                                                                       const std::optional<std::string>& asUserOfHome) {
  platform::proc::SpawnOptions options;
  options.path = AGAppRunningUtil::executableOfBundle(bundlePath);
  // By convention the first argument is the program itself, so the caller's arguments follow it.
  options.argv.push_back(options.path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinMode = platform::proc::Stdio::Null;
  options.newSession = true;
  // A root daemon never starts the user's programs as root: they run as the owner of the home,
  // with the user's own environment for it.
  if (::geteuid() == 0) {
    if (auto user = AGConsoleUserOfHome(asUserOfHome)) {
      options.uid = user->uid;
      options.gid = user->gid;
      // Requests an empty group list, so that the user's program is not given root's supplementary
      // groups.
      options.supplementaryGroups = std::vector<gid_t>{};
      options.environment = AGEnvironmentForUser(*user);
    }
  }
  return platform::proc::Child::spawn(std::move(options));
}
