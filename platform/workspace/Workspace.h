// Bundles and running applications.
//
// A bundle is a folder "<Name>.app" (or any folder) with "Contents/Info.plist"; its executable is
// "Contents/MacOS/<CFBundleExecutable>". A running application is a process whose executable lies
// in a bundle's "Contents/MacOS" folder; it is known by that bundle's identifier.
//
// Workspace works through the Processes facade, so tests can hand it a fake process table.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/proc/Processes.h"
#include "platform/value/Value.h"

namespace platform::workspace {

class Bundle {
 public:
  // Reads "<path>/Contents/Info.plist". Fails when the folder is not a bundle.
  static Result<Bundle> atPath(const std::string& path);
  // The bundle holding an executable ".../X.app/Contents/MacOS/exe", if it is one.
  static std::optional<std::string> bundlePathOfExecutable(const std::string& executablePath);

  const std::string& path() const { return path_; }
  const Dictionary& infoDictionary() const { return info_; }
  std::string bundleIdentifier() const;
  std::string executableName() const;
  std::string executablePath() const;  // empty when the plist names no executable
  std::string shortVersion() const;    // CFBundleShortVersionString

 private:
  std::string path_;
  Dictionary info_;
};

struct RunningApplication {
  pid_t pid = 0;
  std::string bundleIdentifier;
  std::string bundlePath;
  std::string executablePath;
};

struct LaunchOptions {
  std::vector<std::string> arguments{};        // after argv[0]
  std::optional<std::vector<std::string>> environment{};
  std::optional<uid_t> uid{};                  // run as this user (when we are root)
  std::optional<gid_t> gid{};
};

class Workspace {
 public:
  explicit Workspace(std::shared_ptr<proc::Processes> processes);
  // The process-wide workspace over the system's processes.
  static Workspace& shared();

  std::vector<RunningApplication> runningApplications() const;
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleId) const;

  // Starts the bundle's executable with the arguments, detached: in a session of its own, standard
  // streams on /dev/null, not waited for. Returns its pid.
  Result<pid_t> launchApplication(const std::string& bundlePath, const LaunchOptions& options = {});
  // SIGTERM / SIGKILL to the application's process.
  Status terminate(pid_t pid);
  Status forceTerminate(pid_t pid);

 private:
  std::optional<std::string> identifierOfBundle(const std::string& bundlePath) const;
  std::shared_ptr<proc::Processes> processes_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> identifiers_;  // bundle path -> identifier
};

}  // namespace platform::workspace
