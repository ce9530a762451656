/*
 * Answers questions about running applications and turns launch and open requests into child
 * processes. Callers reach it through shared(), which returns the installed workspace or else one
 * lazily built system instance. Queries and launches go to the workspace member, while addresses,
 * files and folders all end in runOpener().
 */
#include "platform/app/AppWorkspace.h"

#include <atomic>

#include "platform/root/Root.h"

namespace platform::app {

AppWorkspace::~AppWorkspace() = default;

namespace {

std::atomic<AppWorkspace*>& installed() {
  static std::atomic<AppWorkspace*> w{nullptr};
  return w;
}

}  // namespace

AppWorkspace& AppWorkspace::shared() {
  // A null pointer means nothing is installed, so setShared(nullptr) brings the system instance
  // back without any further state.
  if (AppWorkspace* w = installed().load()) return *w;
  // Never deleted, so references handed out stay valid even while other statics are being
  // destroyed at exit.
  static SystemAppWorkspace* system = new SystemAppWorkspace();
  return *system;
}

AppWorkspace* AppWorkspace::setShared(AppWorkspace* workspace) { return installed().exchange(workspace); }

// workspace_ is built from the member processes_, not from the moved-from parameter. This relies
// on processes_ being declared first in the class.
SystemAppWorkspace::SystemAppWorkspace(std::shared_ptr<proc::Processes> processes)
    : processes_(processes ? std::move(processes) : std::make_shared<proc::SystemProcesses>()), workspace_(processes_) {}

std::vector<RunningApplication> SystemAppWorkspace::runningApplicationsWithBundleIdentifier(const std::string& bundleId) {
  // Only the applications of this root: another installation on the machine (another root) runs
  // programs with the same identifiers.
  std::string root = root::directory();
  std::vector<RunningApplication> out;
  // The added slash stops a sibling from matching: root "/srv/a" accepts "/srv/a/X.app" but not
  // "/srv/ab/X.app". Root "/" needs its own case, because the prefix would become "//".
  for (auto& app : workspace_.runningApplicationsWithBundleIdentifier(bundleId))
    if (root == "/" || app.bundlePath.rfind(root + "/", 0) == 0) out.push_back(app);
  return out;
}

Result<pid_t> SystemAppWorkspace::launchApplicationAtPath(const std::string& bundlePath,
                                                          const LaunchConfiguration& configuration) {
  workspace::LaunchOptions options;
  options.arguments = configuration.arguments;
  return workspace_.launchApplication(bundlePath, options);
}

Status SystemAppWorkspace::runOpener(const std::string& target) {
  // The opener runs detached; its own failures are the desktop's to report.
  proc::SpawnOptions so;
  so.path = "xdg-open";
  // The target is a single argument and no shell parses it, so spaces or quotes in a path need no
  // escaping.
  so.argv = {"xdg-open", target};
  so.stdinMode = so.stdoutMode = so.stderrMode = proc::Stdio::Null;
  so.newSession = true;
  auto child = processes_->spawn(std::move(so));
  if (!child) return child.error();
  return {};
}

Status SystemAppWorkspace::openURL(const std::string& url) { return runOpener(url); }

Status SystemAppWorkspace::openFile(const std::string& path, const std::string& application) {
  (void)application;  // the desktop's file manager stands for every application named here
  return runOpener(path);
}

Status SystemAppWorkspace::selectFile(const std::string& path, const std::string& rootedAt) {
  std::string folder = rootedAt;
  if (folder.empty()) {
    auto slash = path.find_last_of('/');
    // "/a/b.txt" gives "/a" and "b.txt" gives ".". For "/b.txt" the slash is at 0, so length 1 is
    // used to keep "/" rather than an empty string.
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
  }
  return runOpener(folder);
}

}  // namespace platform::app
