// What the application asks of the desktop: which applications run, launching a bundle with
// arguments, opening an address or a folder, revealing a file.
//
// AppWorkspace is the facade the application's code calls; SystemAppWorkspace is the real one
// (running applications from the process table through platform/workspace, only those whose bundle
// lies below the root directory, so installations under other roots are not seen; launches detached in
// a session of their own, addresses and folders handed to the desktop's opener "xdg-open" with an
// argument vector), RecordingWorkspace (RecordingWorkspace.h) the scripted one of tests.
// shared() is the one the composition root installed (the system one by default).
//
// Launch options: the platform's option bits are accepted and recorded; a launch here never adds
// to a recent-items list, and every launch returns at once (the asynchronous option changes
// nothing).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "platform/workspace/Workspace.h"

namespace platform::app {

// Launch option bits (the platform's values).
inline constexpr uint64_t kLaunchAsync = 0x00010000;
inline constexpr uint64_t kLaunchWithoutAddingToRecents = 0x00000100;  // 256

struct LaunchConfiguration {
  std::vector<std::string> arguments;  // after the program's path
  uint64_t options = 0;
  bool activates = true;
};

using RunningApplication = workspace::RunningApplication;

class AppWorkspace {
 public:
  virtual ~AppWorkspace();

  static AppWorkspace& shared();
  // Installs workspace as shared() (null restores the system one); returns the previous one. The
  // caller keeps ownership and uninstalls it before destroying it.
  static AppWorkspace* setShared(AppWorkspace* workspace);

  virtual std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleId) = 0;
  bool isRunning(const std::string& bundleId) { return !runningApplicationsWithBundleIdentifier(bundleId).empty(); }

  // Starts the bundle's executable with the configuration's arguments; its pid, or the error.
  virtual Result<pid_t> launchApplicationAtPath(const std::string& bundlePath, const LaunchConfiguration& configuration) = 0;
  // Opens an address ("https://...", a settings pane) with the handler the desktop has for it.
  virtual Status openURL(const std::string& url) = 0;
  // Opens a file or folder with the named application ("Finder": the desktop's file manager).
  virtual Status openFile(const std::string& path, const std::string& application) = 0;
  // Shows the file selected in the file manager, in a window of rootedAt (its folder when empty).
  virtual Status selectFile(const std::string& path, const std::string& rootedAt) = 0;
};

class SystemAppWorkspace final : public AppWorkspace {
 public:
  explicit SystemAppWorkspace(std::shared_ptr<proc::Processes> processes = nullptr);

  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleId) override;
  Result<pid_t> launchApplicationAtPath(const std::string& bundlePath, const LaunchConfiguration& configuration) override;
  Status openURL(const std::string& url) override;
  Status openFile(const std::string& path, const std::string& application) override;
  Status selectFile(const std::string& path, const std::string& rootedAt) override;

 private:
  Status runOpener(const std::string& target);
  std::shared_ptr<proc::Processes> processes_;
  workspace::Workspace workspace_;
};

}  // namespace platform::app
