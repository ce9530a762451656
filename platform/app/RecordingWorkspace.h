// A scripted AppWorkspace for tests: the test says which applications run and whether a launch
// fails; every call is recorded in order. A launch that succeeds adds the bundle's application to
// the running ones when the test set its identifier with setBundleIdentifier (so "launched once,
// then running" can be observed).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/app/AppWorkspace.h"

namespace platform::app {

class RecordingWorkspace final : public AppWorkspace {
 public:
  struct Launch {
    std::string bundlePath;
    LaunchConfiguration configuration;
  };
  struct Open {
    std::string kind;    // "url", "file", "select"
    std::string target;  // the address or path
    std::string extra;   // the application, or the folder of "select"
  };

  void setRunning(const std::string& bundleId, bool running);
  void setBundleIdentifier(const std::string& bundlePath, const std::string& bundleId);
  // The next launches of bundlePath fail with error (none: they succeed again).
  void setLaunchError(const std::string& bundlePath, std::optional<Error> error);
  // The next openURL calls fail with error (none: they succeed again); they are recorded either way.
  void setOpenURLError(std::optional<Error> error);

  std::vector<Launch> launches() const;
  std::vector<Open> opens() const;
  // How often runningApplicationsWithBundleIdentifier was asked for bundleId.
  size_t runningQueries(const std::string& bundleId) const;

  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleId) override;
  Result<pid_t> launchApplicationAtPath(const std::string& bundlePath, const LaunchConfiguration& configuration) override;
  Status openURL(const std::string& url) override;
  Status openFile(const std::string& path, const std::string& application) override;
  Status selectFile(const std::string& path, const std::string& rootedAt) override;

 private:
  mutable std::mutex mu_;
  std::set<std::string> running_;
  std::map<std::string, std::string> identifiers_;
  std::map<std::string, Error> launchErrors_;
  std::optional<Error> openURLError_;
  std::vector<Launch> launches_;
  std::vector<Open> opens_;
  std::map<std::string, size_t> queries_;
  pid_t nextPid_ = 4000;
};

}  // namespace platform::app
