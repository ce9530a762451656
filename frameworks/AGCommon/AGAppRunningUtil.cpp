#include "frameworks/AGCommon/AGAppRunningUtil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/Log.h"
#include "platform/root/Root.h"

extern char** environ;

AGAppRunningUtil& AGAppRunningUtil::sharedInstance() {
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
  return true;
}

platform::Result<std::shared_ptr<platform::proc::Child>> AGLaunchBundle(const std::string& bundlePath,
                                                                       const std::vector<std::string>& args,
                                                                       const std::optional<std::string>& asUserOfHome) {
  platform::proc::SpawnOptions options;
  options.path = AGAppRunningUtil::executableOfBundle(bundlePath);
  options.argv.push_back(options.path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinMode = platform::proc::Stdio::Null;
  options.newSession = true;
  // A root daemon never starts the user's programs as root: they run as the owner of the home.
  struct stat st{};
  if (::geteuid() == 0 && asUserOfHome && ::stat(asUserOfHome->c_str(), &st) == 0 && st.st_uid != 0) {
    options.uid = st.st_uid;
    options.gid = st.st_gid;
    options.supplementaryGroups = std::vector<gid_t>{};
    // The user's own environment for the home, not root's.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("USER=") && !entry.starts_with("LOGNAME=")) env.emplace_back(entry);
    }
    std::string user = std::to_string(st.st_uid);
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) user = found->pw_name;
    env.push_back("HOME=" + *asUserOfHome);
    env.push_back("USER=" + user);
    env.push_back("LOGNAME=" + user);
    options.environment = std::move(env);
  }
  return platform::proc::Child::spawn(std::move(options));
}
