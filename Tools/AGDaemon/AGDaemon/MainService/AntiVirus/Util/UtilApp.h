// Starting, hiding and activating the applications of the maker's desktop suite, installed as
// "<R>/Applications/Halvera/<name>.app".
//
// - launchMainApp() logs "is server running" and answers NO, so launchAndHideMainApp() and
//   launchAndActiveMainApp() answer NO as well.
// - hideApp() / activeApp(): NO when no application with that bundle identifier runs; otherwise the
//   first one is hidden or activated (this desktop has neither: the running application is left as
//   it is) and the answer is YES.
// - launchApp(name, hide): the bundle "<R>/Applications/Halvera/<name>.app" (a name that is not one
//   plain path component is refused) is started detached, with no arguments, as the console user
//   (AGConsoleUser.h; a root daemon with none known starts nothing). There is no hidden start here:
//   hide is logged and otherwise ignored.
// - executeCommand(argv): runs the program with its argument vector and waits (no shell, so no
//   argument is ever read as shell text). The daemon already runs with the administrator's
//   rights; the command runs with them.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGConsoleUser.h"
#include "platform/proc/Processes.h"
#include "platform/workspace/Workspace.h"

inline constexpr const char* kAGSuiteFolder = "/Applications/Halvera";
inline constexpr const char* kAGSuiteMainAppId = "com.veltrano.Halvera";

// workspace, processes and consoleUser are required: UtilApp refuses an environment that lacks one
// (std::invalid_argument naming it). runningAsRoot is a fact, not a collaborator.
struct UtilAppEnvironment {
  std::shared_ptr<platform::workspace::Workspace> workspace;
  std::shared_ptr<platform::proc::Processes> processes;
  std::function<std::optional<AGConsoleUser>()> consoleUser;
  bool runningAsRoot = false;
};

// The environment comes from the daemon's composition root (or a test): the workspace, the
// processes, the console user of the stored home folder, whether the daemon runs as root.
class UtilApp {
 public:
  explicit UtilApp(UtilAppEnvironment environment);

  bool launchMainApp(bool hide);
  bool launchAndHideMainApp();
  bool launchAndActiveMainApp();
  bool hideApp(const std::string& bundleId);
  bool activeApp(const std::string& bundleId);
  bool launchApp(const std::string& name, bool isHide);
  bool executeCommand(const std::vector<std::string>& argv);

 private:
  std::optional<platform::workspace::RunningApplication> firstRunning(const std::string& bundleId);
  const UtilAppEnvironment env_;
};
