// What the daemon knows of the console user's programs: the user's home folder (set from the
// application's message 620 or install mode's argument; none until then), and whether the
// application and the monitor run.
//
// A program runs when some process's executable is the one inside its bundle under the root:
// "<R>/Applications/Aegiron.app/Contents/MacOS/Aegiron" and the monitor's
// "<R>/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Processes.h"

inline constexpr const char* kAGAppBundlePath = "/Applications/Aegiron.app";
inline constexpr const char* kAGMonitorBundlePath = "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app";

class AGAppRunningUtil {
 public:
  static AGAppRunningUtil& sharedInstance();
  explicit AGAppRunningUtil(std::shared_ptr<platform::proc::Processes> processes = nullptr);

  std::optional<std::string> userHomeDir() const;
  void setUserHomeDir(std::string home);

  bool isAppRunning() const;
  bool isMonitorAppRunning() const;
  // Starts the monitor (detached, in a session of its own, as the owner of the home folder when
  // the daemon runs as root); false when it could not be started.
  bool launchMonitorApp();

  // The client programs' side (agcommon_client): launches the bundle at path with the arguments
  // unless an application with bundleId already runs; false when the launch failed.
  bool launchAppWithBundleId(const std::string& bundleId, const std::string& path,
                             const std::vector<std::string>& configuration);

  // The executable of a bundle: <bundle>/Contents/MacOS/<name of the bundle without ".app">.
  static std::string executableOfBundle(const std::string& bundlePath);

 private:
  bool isRunning(const std::string& executable) const;
  std::shared_ptr<platform::proc::Processes> processes_;
  mutable std::mutex mu_;
  std::optional<std::string> home_;
};

// Starts the bundle's executable with args, detached in a new session; when this process runs as
// root and asUserOfHome names a folder owned by another user, the program runs as that user.
platform::Result<std::shared_ptr<platform::proc::Child>> AGLaunchBundle(
    const std::string& bundlePath, const std::vector<std::string>& args,
    const std::optional<std::string>& asUserOfHome = std::nullopt);
